/*
 * Exercises the Logger from outside: how lines are worded, which levels pass the threshold, how
 * settings and options combine, and how timers report. Output is read back in two ways. A Capture
 * collects what goes to the platform log, and the LoggerSink fixture installs a callback that
 * stores each level and text it receives. The two paths word their lines differently and only the
 * platform log obeys the threshold, so a change to one needs its own expectations checked.
 */
#include "updater/Logger.h"

#include "updater/testing/TestSupport.h"

#include <platform/Dispatch.h>
#include <platform/Log.h>

#include <gtest/gtest.h>

#include <mutex>
#include <vector>

using namespace updater;
using platform::log::Capture;
using platform::log::Destination;
using platform::log::Priority;

namespace {


// An empty label map leaves the built-in labels in force, and syslog stays off unless a test asks
// for it.
Logger::Options options(LogLevel level, std::map<std::string, std::string> labels = {}, bool syslog = false) {
  return Logger::Options{level, std::move(labels), syslog};
}

}  // namespace

TEST(Logger, WritesOneOfThreeLineFormsByLabel) {
  struct Case {
    std::map<std::string, std::string> labels;
    const char* expected;
  };
  // A level missing from the map keeps its built-in symbol, placed before the tag. A custom label
  // moves behind the tag, and an empty one disappears together with its space.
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
  // "loud" is no level name, so it is dropped and the size stays at five: silent, error, warn,
  // info and debug.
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
  // With the info label emptied, the brackets are all that stands before the message, which shows
  // that the constructor accepts the empty tag that setTag refuses.
  Logger untagged("", nullptr, options(LogLevel::info, {{"info", ""}}));
  untagged.info("m");
  EXPECT_EQ(capture.messages(), std::vector<std::string>{"[]: m"});
}

TEST(Logger, LevelNamesAreExact) {
  Logger logger("t");
  // The name differs only in case, yet it is refused and the default level, info, stays.
  logger.setLevelName("Debug");
  EXPECT_EQ(logger.level(), LogLevel::info);
  logger.setLevelName("debug");
  EXPECT_EQ(logger.levelName(), "debug");
  // Raw values start at 0 for silent, and 5 is already past the last level.
  EXPECT_EQ(logLevelFromRawValue(5), std::nullopt);
  EXPECT_EQ(logLevelFromRawValue(0), LogLevel::silent);
}

TEST(Logger, ConfigurationIsReadAndOptionsWin) {
  auto config = [](const char* logger) {
    return nlohmann::json::parse(logger);
  };
  {
    // Settings are judged one by one: the bad level and the text in place of a Bool fall back to
    // defaults while the label beside them still applies.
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
    // The configuration says debug and true, so both expectations below hold only if the options
    // win, even with an explicit false.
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
  // The debug threshold lets all four levels through, so each one leaves a record.
  Logger logger("t", nullptr, options(LogLevel::debug, {}, true));
  logger.error("e");
  logger.warn("w");
  logger.info("i");
  logger.debug("d");
  const auto records = capture.records();
  // Stops the test here on a wrong count, because the loop indexes four records.
  ASSERT_EQ(records.size(), 4u);
  // Listed in the order of the calls above. Note that warn maps to Notice.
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
  // Without a name the timer is called "default". timeEnd reports and removes it, so the timeLog
  // after it can only warn, as it does for "lap", which was never started.
  logger.time();
  logger.timeEnd();
  logger.timeLog();
  logger.timeLog("lap");
  const auto lines = capture.messages();
  ASSERT_EQ(lines.size(), 3u);
  // The elapsed time varies between runs, so only the text around it is compared.
  EXPECT_TRUE(lines[0].starts_with("\U0001F7E2 [t]: default: ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("ms")) << lines[0];
  EXPECT_EQ(lines[1], "\U0001F7E0 [t]: timer default does not exist");
  EXPECT_EQ(lines[2], "\U0001F7E0 [t]: timer lap does not exist");
}

TEST(Logger, ElapsedTimeFormsRiseWithTheDuration) {
  using std::chrono::milliseconds;
  // One case or more for each form: 125,120 ms is 2 min 5.120 s, and 3,723,000 ms is 3600 + 120 +
  // 3 seconds, where the milliseconds are no longer shown.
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

// Every message reaches the console sink, whatever the threshold, as "<label> <tag> : <message>".
class LoggerSink : public ::testing::Test {
 protected:
  struct Line {
    LogLevel level;
    std::string text;
  };
  // Returns a copy made under the lock, so a test can inspect it without holding the mutex.
  std::vector<Line> lines() {
    std::lock_guard lock(mutex);
    return received;
  }
  // The callback holds a pointer to the fixture, which must outlive the logger. It does, as the
  // loggers are locals of the test bodies.
  Logger::ConsoleSink sink() {
    return [this](LogLevel level, const std::string& text) {
      std::lock_guard lock(mutex);
      received.push_back({level, text});
    };
  }
  Capture capture;
  std::mutex mutex;
  std::vector<Line> received;
};

TEST_F(LoggerSink, MessagesReachTheSinkUnchanged) {
  Logger logger("✨  DrovikUpdater");
  logger.setConsoleSink(sink());
  // Quotes, a backslash, a newline and U+2028 (bytes E2 80 A8) would all change if the text were
  // escaped on its way to the sink.
  const std::string message = "a \"quote\", a \\ and\na break\xE2\x80\xA8 done";
  logger.error(message);
  logger.debug("below the threshold");  // given to the sink anyway
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].level, LogLevel::error);
  EXPECT_EQ(got[0].text, "\U0001F534 ✨  DrovikUpdater : " + message);
  EXPECT_EQ(got[1].level, LogLevel::debug);
  EXPECT_EQ(consoleMethod(got[1].level), "debug");
}

TEST_F(LoggerSink, ThresholdSuppressedLineStillReachesTheSink) {
  Logger logger("t", nullptr, options(LogLevel::warn));
  logger.setConsoleSink(sink());
  logger.info("quiet");
  EXPECT_TRUE(capture.messages().empty());
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].text, "\U0001F7E2 t : quiet");
  EXPECT_EQ(consoleMethod(lines()[0].level), "info");
}

TEST_F(LoggerSink, SilentLevelWithItsEmptyLabelKeepsTheLeadingSpace) {
  Logger logger("t");
  logger.setConsoleSink(sink());
  // The silent label is empty but its separating space remains, and consoleMethod maps this level
  // to "info".
  logger.log(LogLevel::silent, "s");
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_EQ(lines()[0].text, " t : s");
  EXPECT_EQ(consoleMethod(lines()[0].level), "info");
}

TEST_F(LoggerSink, LabelledLinesAndRemovedSinksGetNothing) {
  Logger logger("t");
  logger.setConsoleSink(sink());
  // Two separate reasons for silence: logLabelled bypasses the sink while it is installed, and the
  // later info call comes after a null sink has removed it.
  logger.logLabelled(LogLevel::info, "L", "t", "not mirrored");
  logger.setConsoleSink(nullptr);
  EXPECT_FALSE(logger.hasConsoleSink());
  logger.info("after");
  EXPECT_TRUE(lines().empty());
}
