/*
 * Checks how failures of a web page become log lines: what each line says, how often it is said,
 * and what is kept out of it. The first test follows one PageFailures through two loads, because
 * the limit and the memory of what was said last from one beginLoad to the next. The second gives
 * each case an object of its own and compares the single line it logs. The capture is made before
 * any failure is reported, so that no line is missed.
 */
#include "runtime/PageFailures.h"

#include <platform/Log.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using runtime::PageFailures;

TEST(PageFailuresTest, EachFailureIsSaidOnceALoadAndAFewALoadThenThatTheRestAreNotShown) {
  platform::log::Capture capture;
  PageFailures failures;
  EXPECT_EQ(failures.last(), std::nullopt);
  failures.missingFile("app://localhost/js/util.js");
  failures.missingFile("app://localhost/js/util.js");  // asked for again: said once
  failures.uncaughtError("Error: boom", {"app://localhost/js/a.js", "3"});
  failures.uncaughtError("Error: boom", {"app://localhost/js/a.js", "3"});
  const std::vector<std::string> shown = {"The page asked for app://localhost/js/util.js, which is not in the bundle",
                                          "The page threw an uncaught error at app://localhost/js/a.js:3: Error: boom"};
  EXPECT_EQ(capture.messages(), shown);
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.category, "Halvio");
    EXPECT_EQ(record.priority, platform::log::Priority::Error);
  }
  // The same words as in the log but without "The page", so a caller can fit them into a sentence
  // of its own.
  EXPECT_EQ(failures.last(), "threw an uncaught error at app://localhost/js/a.js:3: Error: boom");

  // Two lines are already used, so the images shown run from 0 to kLinesPerLoad - 3; with a limit
  // of 6 that would be 0 to 3. The extra line is the notice that the rest are left out, given once
  // however many follow. The ten images are enough only while the limit stays below twelve.
  for (int i = 0; i < 10; ++i) failures.missingFile("app://localhost/img/" + std::to_string(i) + ".png");
  const auto lines = capture.messages();
  ASSERT_EQ(lines.size(), PageFailures::kLinesPerLoad + 1);
  EXPECT_EQ(lines[PageFailures::kLinesPerLoad - 1],
            "The page asked for app://localhost/img/" + std::to_string(PageFailures::kLinesPerLoad - 3) +
                ".png, which is not in the bundle");
  EXPECT_EQ(lines.back(), "The page failed in more ways; the rest are not shown until it loads again");
  // The last one counts, said or not.
  EXPECT_EQ(failures.last(), "asked for app://localhost/img/9.png, which is not in the bundle");

  // The next load starts afresh: nothing failed yet, and what fails again is said again.
  failures.beginLoad();
  EXPECT_EQ(failures.last(), std::nullopt);
  capture.clear();
  // The very URL that was reported in the first load, so a line here shows that beginLoad forgot
  // it.
  failures.missingFile("app://localhost/js/util.js");
  EXPECT_EQ(capture.messages(), std::vector<std::string>{shown[0]});
}

// Reported texts come from the page and can hold anything, so each case checks one way they are
// cut down before they are logged.
TEST(PageFailuresTest, ALineIsOneLineWithoutTheQueriesCredentialsAndSecretsOfItsTexts) {
  const std::string longMessage(1000, 'x');
  // Each case reports one failure through its function and gives the whole line expected for it.
  struct Case {
    const char* name;
    std::function<void(PageFailures&)> fail;
    std::string line;
  };
  // Escapes in a URL stay as they are. A query is cut, but a position behind it is kept:
  // "?t=1:3:4" leaves ":3:4". A source line of "0" is not shown. A line break, a tab and an escape
  // character each become one blank, hence the two blanks before "[31mred". A thousand characters
  // are cut to 300 and an ellipsis, and an empty message leaves no colon behind.
  const Case cases[] = {
      {"a file name with an escape", [](PageFailures& f) { f.missingFile("app://localhost/my%20notes.js"); },
       "The page asked for app://localhost/my%20notes.js, which is not in the bundle"},
      {"media that is not there", [](PageFailures& f) { f.missingMedia("app://localhost/intro.webm", false); },
       "The page asked for app://localhost/intro.webm as audio or video, which is not in the bundle"},
      {"media that is neither", [](PageFailures& f) { f.missingMedia("app://localhost/notes.txt", true); },
       "The page asked for app://localhost/notes.txt as audio or video, which it is not"},
      {"URLs in the message and the file",
       [](PageFailures& f) {
         // The user and password, the query and the fragment all go from the URL inside the
         // message, while its host and path stay. The file's own URL is cut in the same way before
         // the line number is added.
         f.uncaughtError("TypeError: https://user:pw@api.example.com/v1/items?key=abc#top did not answer",
                         {"app://localhost/js/a.js?v=3#x", "12"});
       },
       "The page threw an uncaught error at app://localhost/js/a.js:12: TypeError: https://api.example.com/v1/items "
       "did not answer"},
      {"a position after a query", [](PageFailures& f) { f.unhandledRejection("at app://localhost/m.js?t=1:3:4", {}); },
       "The page left a promise rejection unhandled: at app://localhost/m.js:3:4"},
      {"line breaks and control characters",
       [](PageFailures& f) { f.unhandledRejection("first\nsecond\t\x1b[31mred", {"app://localhost/", "0"}); },
       "The page left a promise rejection unhandled at app://localhost/: first second  [31mred"},
      {"a secret the host keeps out",
       [](PageFailures& f) {
         // The secret has to be known before the failure is reported. Only the secret itself is
         // replaced, so the rest of the URL still tells which clip it was.
         f.keepOut("T0KEN");
         f.uncaughtError("cannot play http://127.0.0.1:4000/T0KEN/k1/clip.webm", {});
       },
       "The page threw an uncaught error: cannot play http://127.0.0.1:4000/…/k1/clip.webm"},
      {"a long message", [&](PageFailures& f) { f.uncaughtError(longMessage, {}); },
       "The page threw an uncaught error: " + std::string(300, 'x') + "…"},
      {"nothing said of it", [](PageFailures& f) { f.uncaughtError("", {}); }, "The page threw an uncaught error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both are new in each pass, so neither the limit, the lines already said nor a text kept out
    // carries over into the next case.
    platform::log::Capture capture;
    PageFailures failures;
    c.fail(failures);
    EXPECT_EQ(capture.messages(), std::vector<std::string>{c.line});
  }
}

}  // namespace
