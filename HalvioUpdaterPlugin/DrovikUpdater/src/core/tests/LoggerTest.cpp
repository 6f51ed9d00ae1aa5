#include "updater/Logger.h"

#include "updater/testing/TestSupport.h"

#include <platform/Dispatch.h>
#include <platform/Log.h>

#include <gtest/gtest.h>

using namespace updater;
using updater::test::MainQueueBlocker;
using updater::test::RecordingWebView;
using platform::log::Capture;
using platform::log::Destination;
using platform::log::Priority;

namespace {

// Reads a JavaScript string literal back into its text (the escapes the logger writes and JSON's).
std::optional<std::string> unquoteJavaScript(const std::string& literal) {
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
    char c = literal[i];
    if (c == '"' || c == '\n' || c == '\r') return std::nullopt;  // would end the literal or the line
    if (literal.compare(i, 3, "\xE2\x80\xA8") == 0 || literal.compare(i, 3, "\xE2\x80\xA9") == 0) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    char e = literal[++i];
    switch (e) {
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'u': {
        unsigned code = std::stoul(literal.substr(i + 1, 4), nullptr, 16);
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF && literal.compare(i + 1, 2, "\\u") == 0) {
          unsigned low = std::stoul(literal.substr(i + 3, 4), nullptr, 16);
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        if (code < 0x80) {
          out += static_cast<char>(code);
        } else if (code < 0x800) {
          out += static_cast<char>(0xC0 | (code >> 6));
          out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
          out += static_cast<char>(0xE0 | (code >> 12));
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
          out += static_cast<char>(0xF0 | (code >> 18));
          out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
          out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
          out += static_cast<char>(0x80 | (code & 0x3F));
        }
        break;
      }
      default: out += e;  // \\ \" \' \/
    }
  }
  return out;
}

Logger::Options options(LogLevel level, std::map<std::string, std::string> labels = {}, bool syslog = false) {
  return Logger::Options{level, std::move(labels), syslog};
}

}  // namespace

TEST(Logger, WritesOneOfThreeLineFormsByLabel) {
  struct Case {
    std::map<std::string, std::string> labels;
    const char* expected;
  };
  const Case cases[] = {
      {{}, "\U0001F534 [tag]: broke"},
      {{{"error", "ERR"}}, "[tag] ERR: broke"},
      {{{"error", ""}}, "[tag]: broke"},
  };
  for (const auto& c : cases) {
    Capture capture;
    Logger logger("tag", nullptr, options(LogLevel::info, c.labels));
    logger.error("broke");
    EXPECT_EQ(capture.messages(), std::vector<std::string>{c.expected});
  }
}

TEST(Logger, ThresholdDropsLinesOfHigherLevels) {
  Capture capture;
  Logger logger("t", nullptr, options(LogLevel::warn));
  logger.debug("d");
  logger.info("i");
  logger.warn("w");
  logger.error("e");
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{"\U0001F7E0 [t]: w", "\U0001F534 [t]: e"}));
}

TEST(Logger, LabelsMapChangesOnlyTheLevelsItNames) {
  Logger logger("t");
  logger.setLabels({{"warn", "W"}, {"loud", "X"}});
  auto labels = logger.labels();
  EXPECT_EQ(labels.size(), 5u);
  EXPECT_EQ(labels["warn"], "W");
  EXPECT_EQ(labels["error"], "\U0001F534");
  EXPECT_EQ(labels["silent"], "");
  EXPECT_FALSE(labels.contains("loud"));
}

TEST(Logger, EmptyTagIsIgnoredButAnEmptyStartWritesEmptyBrackets) {
  Capture capture;
  Logger logger("first");
  logger.setTag("");
  EXPECT_EQ(logger.tag(), "first");
  Logger untagged("", nullptr, options(LogLevel::info, {{"info", ""}}));
  untagged.info("m");
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"[]: m"});
}

TEST(Logger, LevelNamesAreExact) {
  Logger logger("t");
  logger.setLevelName("Debug");
  EXPECT_EQ(logger.level(), LogLevel::info);
  logger.setLevelName("debug");
  EXPECT_EQ(logger.levelName(), "debug");
  EXPECT_EQ(logLevelFromRawValue(5), std::nullopt);
  EXPECT_EQ(logLevelFromRawValue(0), LogLevel::silent);
}

TEST(Logger, ConfigurationIsReadAndOptionsWin) {
  auto config = [](const char* logger) {
    return runtime::InstanceConfiguration(
        nlohmann::json::parse(std::string(R"({"plugins": {"Logger": )") + logger + "}}"));
  };
  {
    auto c = config(R"({"level": "verbose", "labels": {"info": "I"}, "useSyslog": "yes"})");
    Logger logger("t", &c);
    EXPECT_EQ(logger.level(), LogLevel::info);  // not a level name
    EXPECT_EQ(logger.labels()["info"], "I");
    EXPECT_FALSE(logger.useSyslog());  // not a Bool
  }
  {
    auto c = config(R"({"level": "debug", "labels": {"info": "I", "warn": 3}, "useSyslog": true})");
    Logger logger("t", &c);
    EXPECT_EQ(logger.level(), LogLevel::debug);
    EXPECT_EQ(logger.labels()["info"], "\U0001F7E2");  // a map with a non-text value is not a label map
    EXPECT_TRUE(logger.useSyslog());
    Logger overridden("t", &c, options(LogLevel::error, {{"warn", "W"}}, false));
    EXPECT_EQ(overridden.level(), LogLevel::error);
    EXPECT_FALSE(overridden.useSyslog());
  }
  {
    auto c = config(R"({"labels": {"debug": "D"}})");
    Logger logger("t", &c, options(LogLevel::info, {{"warn", "W"}}));
    EXPECT_EQ(logger.labels()["debug"], "D");  // options merge into the labels, they do not replace them
    EXPECT_EQ(logger.labels()["warn"], "W");
  }
}

TEST(Logger, SystemLogGetsTheLevelsType) {
  Capture capture;
  Logger logger("t", nullptr, options(LogLevel::debug, {}, true));
  logger.error("e");
  logger.warn("w");
  logger.info("i");
  logger.debug("d");
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 4u);
  const Priority expected[] = {Priority::Error, Priority::Notice, Priority::Info, Priority::Debug};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(records[i].destination, Destination::System);
    EXPECT_EQ(records[i].priority, expected[i]);
  }
  EXPECT_EQ(records[0].message, "\U0001F534 [t]: e");
}

TEST(Logger, TimersReportAndEnd) {
  Capture capture;
  Logger logger("t");
  logger.time();
  logger.timeEnd();
  logger.timeLog();
  logger.timeLog("lap");
  const auto lines = capture.messages();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("\U0001F7E2 [t]: default: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("ms")) << lines[0];
  EXPECT_EQ(lines[1], "\U0001F7E0 [t]: timer default does not exist");
  EXPECT_EQ(lines[2], "\U0001F7E0 [t]: timer lap does not exist");
}

TEST(Logger, ElapsedTimeFormsRiseWithTheDuration) {
  using std::chrono::milliseconds;
  const std::pair<long long, const char*> cases[] = {
      {0, "0ms"},
      {999, "999ms"},
      {1234, "1.234s"},
      {59'999, "59.999s"},
      {125'120, "2:05.120 (min:sec.ms)"},
      {3'723'000, "1:02:03 (hr:min:sec)"},
  };
  for (const auto& [ms, expected] : cases) EXPECT_EQ(Logger::formatElapsed(milliseconds(ms)), expected);
}

TEST(Logger, JavaScriptLiteralKeepsEveryTextIntact) {
  const std::string texts[] = {
      "plain",
      "say \"hi\"",
      "back\\slash",
      "two\nlines\r\n",
      "separator\xE2\x80\xA8here and \xE2\x80\xA9there",
      "</script> and 'single'",
      "emoji \U0001F534 and \x01 control",
      "not utf-8 \xFF\xFE with \"quote\" and\nbreak",  // takes the hand-escaped path
  };
  for (const auto& text : texts) {
    const std::string literal = Logger::javaScriptStringLiteral(text);
    EXPECT_EQ(unquoteJavaScript(literal), text) << literal;
  }
}

class LoggerMirror : public ::testing::Test {
 protected:
  platform::dispatch::MainLoopThread mainLoop;
  std::shared_ptr<RecordingWebView> view = std::make_shared<RecordingWebView>();
  Capture capture;
};

TEST_F(LoggerMirror, MessagesReachTheConsoleUnchangedOnMain) {
  Logger logger("✨  DrovikUpdater");
  logger.setWebView(view);
  const std::string message = "a \"quote\", a \\ and\na break\xE2\x80\xA8 done";
  logger.error(message);
  logger.debug("below the threshold");  // mirrored anyway
  mainLoop.drain();
  const auto evaluations = view->evaluations();
  ASSERT_EQ(evaluations.size(), 2u);
  EXPECT_TRUE(evaluations[0].onMain);
  const std::string& script = evaluations[0].script;
  ASSERT_TRUE(script.starts_with("console.error(") && script.ends_with(")")) << script;
  EXPECT_EQ(unquoteJavaScript(script.substr(14, script.size() - 15)),
            "\U0001F534 ✨  DrovikUpdater : " + message);
  EXPECT_TRUE(evaluations[1].script.starts_with("console.debug(")) << evaluations[1].script;
}

TEST_F(LoggerMirror, ThresholdSuppressedLineIsStillMirrored) {
  Logger logger("t", nullptr, options(LogLevel::warn));
  logger.setWebView(view);
  logger.info("quiet");
  mainLoop.drain();
  EXPECT_TRUE(capture.messages().empty());
  ASSERT_EQ(view->evaluations().size(), 1u);
  EXPECT_EQ(view->evaluations()[0].script, "console.info(\"\U0001F7E2 t : quiet\")");
}

TEST_F(LoggerMirror, SilentLevelWithItsEmptyLabelKeepsTheLeadingSpace) {
  Logger logger("t");
  logger.setWebView(view);
  logger.log(LogLevel::silent, "s");
  mainLoop.drain();
  ASSERT_EQ(view->evaluations().size(), 1u);
  EXPECT_EQ(view->evaluations()[0].script, "console.info(\" t : s\")");
}

TEST_F(LoggerMirror, LoggingNeverWaitsForMain) {
  Logger logger("t");
  logger.setWebView(view);
  {
    MainQueueBlocker blocked;
    logger.info("while main is busy");  // returns although main cannot run the mirror
    EXPECT_TRUE(view->evaluations().empty());
  }
  mainLoop.drain();
  EXPECT_EQ(view->evaluations().size(), 1u);
}

TEST_F(LoggerMirror, MirrorForAViewThatIsGoneIsDropped) {
  Logger logger("t");
  logger.setWebView(view);
  {
    MainQueueBlocker blocked;
    logger.info("late");
    view.reset();
  }
  mainLoop.drain();
  EXPECT_EQ(logger.webView(), nullptr);
}
