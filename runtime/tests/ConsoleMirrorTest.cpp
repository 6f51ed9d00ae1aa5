/*
 * Checks that text survives being written as a JavaScript string literal, and that a console
 * mirror turns a level and a text into a console call run on the main thread. unquoteJavaScript
 * undoes the escaping, so literals are judged by what they mean rather than by one fixed spelling.
 * ConsoleView takes the place of the page and records each script it is given. A mirror only
 * queues its work, so a test drains the main loop before it looks at what arrived.
 */
#include "runtime/ConsoleMirror.h"

#include <platform/Dispatch.h>
#include <platform/testing/MainQueueBlocker.h>

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace {

using platform::testing::MainQueueBlocker;

// Reads a JavaScript string literal back into its text (the escapes the logger writes and JSON's).
std::optional<std::string> unquoteJavaScript(const std::string& literal) {
  // No value means that the text is not one well-formed literal. The size is checked first because
  // front() and back() need a character, and because a lone quote would otherwise pass as both
  // ends.
  if (literal.size() < 2 || literal.front() != '"' || literal.back() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i + 1 < literal.size(); ++i) {
    char c = literal[i];
    if (c == '"' || c == '\n' || c == '\r') return std::nullopt;  // would end the literal or the line
    // These bytes are U+2028 and U+2029 in UTF-8. JavaScript counts them as line ends, and engines
    // before ES2019 refuse them raw inside a literal, so they have to arrive escaped.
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
        // Here i stands on the "u". Adding 4 moves it to the last hex digit, and the loop's own
        // step then reaches the next character.
        unsigned code = std::stoul(literal.substr(i + 1, 4), nullptr, 16);
        i += 4;
        if (code >= 0xD800 && code <= 0xDBFF && literal.compare(i + 1, 2, "\\u") == 0) {
          unsigned low = std::stoul(literal.substr(i + 3, 4), nullptr, 16);
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        // Writes the code point as UTF-8 in one to four bytes, six bits in each byte after the
        // first. U+2028 takes the three-byte branch and becomes E2 80 A8.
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

// Records each evaluation and whether it ran on main.
class ConsoleView : public runtime::WebView {
 public:
  struct Evaluation {
    std::string script;
    bool onMain;
  };
  void loadURL(const std::string&) override {}
  std::string url() const override { return ""; }
  void reload() override {}
  void addUserScript(const std::string&) override {}
  void evaluateJavaScript(const std::string& script, JavaScriptCompletion) override {
    // Scripts arrive on the main thread while the test reads from its own, so both sides take the
    // lock.
    std::lock_guard lock(mutex_);
    evaluations_.push_back({script, platform::dispatch::isMainThread()});
  }
  // Gives a copy made under the lock, so the caller can go through it while main adds more.
  std::vector<Evaluation> evaluations() const {
    std::lock_guard lock(mutex_);
    return evaluations_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Evaluation> evaluations_;
};

}  // namespace

TEST(ConsoleMirror, JavaScriptLiteralKeepsEveryTextIntact) {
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
    const std::string literal = runtime::javaScriptStringLiteral(text);
    EXPECT_EQ(unquoteJavaScript(literal), text) << literal;
  }
}

class ConsoleMirrorTest : public ::testing::Test {
 protected:
  // Declared before the view, so it is made first and destroyed last.
  platform::dispatch::MainLoopThread mainLoop;
  std::shared_ptr<ConsoleView> view = std::make_shared<ConsoleView>();
};

TEST_F(ConsoleMirrorTest, LinesReachTheConsoleUnchangedOnMain) {
  auto mirror = runtime::makeConsoleMirror(view);
  const std::string text = "\U0001F534 tag : a \"quote\", a \\ and\na break\xE2\x80\xA8 done";
  mirror("error", text);
  mirror("debug", "second");
  mainLoop.drain();
  const auto evaluations = view->evaluations();
  // An ASSERT, because the lines below index into the list.
  ASSERT_EQ(evaluations.size(), 2u);
  EXPECT_TRUE(evaluations[0].onMain);
  const std::string& script = evaluations[0].script;
  ASSERT_TRUE(script.starts_with("console.error(") && script.ends_with(")")) << script;
  // "console.error(" is 14 characters long. Leaving those out, and the closing parenthesis too,
  // takes 15 off the length and leaves the bare literal.
  EXPECT_EQ(unquoteJavaScript(script.substr(14, script.size() - 15)), text);
  EXPECT_EQ(evaluations[1].script, "console.debug(\"second\")");
}

// While the blocker lives, main runs nothing, so a mirror that waited for it would hang here. The
// empty list also shows that the script was not run on the calling thread instead.
TEST_F(ConsoleMirrorTest, MirroringNeverWaitsForMain) {
  auto mirror = runtime::makeConsoleMirror(view);
  {
    MainQueueBlocker blocked;
    mirror("info", "while main is busy");  // returns although main cannot run the script
    EXPECT_TRUE(view->evaluations().empty());
  }
  mainLoop.drain();
  EXPECT_EQ(view->evaluations().size(), 1u);
}

// The line must still be queued when the last owner lets go, so the reset happens while main is
// blocked. The mirror is alive to the end of the test, so the expired pointer proves that neither
// it nor its queued work keeps the view alive.
TEST_F(ConsoleMirrorTest, LineForAViewThatIsGoneIsDropped) {
  auto mirror = runtime::makeConsoleMirror(view);
  std::weak_ptr<ConsoleView> watched = view;
  {
    MainQueueBlocker blocked;
    mirror("info", "late");
    view.reset();
  }
  mainLoop.drain();  // the queued script finds no view and does nothing
  EXPECT_TRUE(watched.expired());
}
