/*
 * Exercises small helpers one at a time: strict Base64 decoding, the building of URL requests, a
 * cookie jar sorted by host, and the log functions. Requests are built but not sent, and URLs
 * serve only as text to be taken apart. The cookie tests use a jar of their own, except the one
 * about process exit: it works on the shared jar in a child process, so what it stores there does
 * not reach the other tests.
 */
#include <runtime/CookieJar.h>
#include <runtime/DataHelper.h>
#include <runtime/RuntimeLog.h>
#include <runtime/UrlRequest.h>

#include <platform/Log.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace runtime {
namespace {

using nlohmann::json;

std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// No value means refused, which differs from an empty result: "" and a data URL with nothing after
// its comma both decode to zero bytes. Blanks and line breaks between the symbols are skipped.
TEST(Base64Test, DecodesPlainTextAndDataUrlsStrictly) {
  struct Case {
    std::string input;
    std::optional<std::vector<std::uint8_t>> expected;
  };
  // Four symbols carry six bits each and make three bytes: "//79" is 63, 63, 59, 61, which
  // regroups to FF FE FD. Each "=" takes one byte off the last group, so "TWE=" gives two. The
  // padding is required, even where the length alone would tell, and may only end the text, so
  // "TWE" and "TQ==TQ==" are both refused.
  const std::vector<Case> cases = {
      {"", bytes("")},
      {"TWFu", bytes("Man")},
      {"TWE=", bytes("Ma")},
      {"TQ==", bytes("M")},
      {"SGVs\nbG8g\r\nd29y bGQ=", bytes("Hello world")},
      {"//79", std::vector<std::uint8_t>{0xFF, 0xFE, 0xFD}},
      {"AAEC", std::vector<std::uint8_t>{0x00, 0x01, 0x02}},
      {"data:text/plain;base64,SGk=", bytes("Hi")},
      {"data:;base64,SGk=", bytes("Hi")},
      {"data:text/plain;charset=utf-8;base64,SGk=", bytes("Hi")},
      {"data:image/png;base64,", bytes("")},
      // bad characters
      {"TW!u", std::nullopt},
      {"TWFu-_==", std::nullopt},
      {"data:text/plain;base64,SG*k", std::nullopt},
      // bad padding
      {"TWE", std::nullopt},
      {"TQ=", std::nullopt},
      {"T===", std::nullopt},
      {"TQ=A", std::nullopt},
      {"=TWE", std::nullopt},
      {"TQ==TQ==", std::nullopt},
      // data URLs that are not Base64
      {"data:text/plain,Hello", std::nullopt},
      {"data:text/plain;base64", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(dataFromBase64OrDataUrl(c.input), c.expected) << '"' << c.input << '"';
}

TEST(UrlRequestTest, BuildsTheFullUrlWithEncodedParameters) {
  auto request = UrlRequestBuilder("https://example.com/lookup?x=1#top")
                     .setMethod("POST")
                     .addUrlParam("bundle Id", "a&b=c/d")
                     .setUrlParams({{"country", "dé"}, {"n", 3}, {"flag", true}, {"skip", nullptr}, {"tag", {"a", "b"}}})
                     .setHeader("X-One", "1")
                     .setHeaders({{"x-one", "2"}, {"Accept", "application/json"}, {"Bad", 5}})
                     .setTimeout(std::chrono::seconds(20))
                     .setBody({{"k", "v"}})
                     .build();
  // Parameters join the query already there and go before the fragment. Those given as JSON come
  // in key order, since the JSON object sorts its keys, and after the one added earlier. Null is
  // left out, an array repeats its key for each element, and é becomes its two UTF-8 bytes,
  // %C3%A9.
  EXPECT_EQ(request.url(),
            "https://example.com/lookup?x=1&bundle%20Id=a%26b%3Dc%2Fd&country=d%C3%A9&flag=true&n=3&tag=a&tag=b#top");
  EXPECT_EQ(request.method(), "POST");
  // Header names ignore case, so "x-one" replaced the value of "X-One" instead of adding a second
  // header.
  EXPECT_EQ(request.header("X-ONE"), "2");
  EXPECT_EQ(request.header("Bad"), std::nullopt);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  // X-One, Accept and the Content-Type that came with the JSON body; "Bad" was dropped because its
  // value is not a text.
  EXPECT_EQ(request.headers().size(), 3u);
  EXPECT_EQ(request.timeout(), std::chrono::seconds(20));
  EXPECT_EQ(request.body(), R"({"k":"v"})");
}

TEST(UrlRequestTest, PlainRequestKeepsItsUrlAndSetContentType) {
  auto plain = UrlRequestBuilder("http://127.0.0.1:8080/updates").build();
  EXPECT_EQ(plain.url(), "http://127.0.0.1:8080/updates");
  EXPECT_EQ(plain.method(), "GET");
  EXPECT_FALSE(plain.body().has_value());

  // The bare "?" already opens the query, so the parameter follows it directly. A Content-Type set
  // by the caller is kept when a body is added.
  auto typed = UrlRequestBuilder("http://h/p?").setHeader("content-type", "text/json").setBody(json::array()).addUrlParam("a", "1").build();
  EXPECT_EQ(typed.url(), "http://h/p?a=1");
  EXPECT_EQ(typed.header("Content-Type"), "text/json");
}

TEST(CookieJarTest, StoresCookiesByHostAndGivesTheHeader) {
  CookieJar jar;
  // Of each line only the name and value before the first ";" go into the header. "broken" has no
  // "=" and "=novalue" has no name, so both are skipped.
  jar.storeResponseCookies("https://API.example.com:8443/login",
                           {"session=abc123; Path=/; HttpOnly", "theme=dark", "broken", "=novalue"});
  EXPECT_EQ(jar.cookieHeader("https://api.example.com/other"), "session=abc123; theme=dark");
  // Cookies belong to the exact host: the parent domain gets none, whereas port, path and letter
  // case make no difference.
  EXPECT_EQ(jar.cookieHeader("https://example.com/"), std::nullopt);

  // The same name replaces the old value, and Max-Age=0 removes the cookie, so only the theme is
  // left.
  jar.storeResponseCookies("https://api.example.com/", {"theme=light", "session=gone; Max-Age=0"});
  EXPECT_EQ(jar.cookies("http://user@api.example.com/x"), (std::map<std::string, std::string>{{"theme", "light"}}));

  jar.clear();
  EXPECT_EQ(jar.cookieHeader("https://api.example.com/"), std::nullopt);
}

// The port goes and the case is lowered, but an IPv6 address keeps its brackets. Text without a
// host gives an empty string.
TEST(CookieJarTest, HostOfUrl) {
  EXPECT_EQ(hostOfUrl("https://A.B.com:1/x?y#z"), "a.b.com");
  EXPECT_EQ(hostOfUrl("http://[::1]:8080/"), "[::1]");
  EXPECT_EQ(hostOfUrl("not a url"), "");
}

// A transfer on a pool thread may store its cookies and log while the process exits: the shared
// jar and the log outlive the static destructors.
TEST(CookieJarTest, TheSharedJarAndTheLogStayUsableWhileTheProcessExits) {
  // In this style the child runs the test program anew instead of going on from a fork of the
  // current process, which suits a test that starts threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Whether the thread is inside the jar or the log at the moment of exit is a matter of timing,
  // so ten tries give more chances to hit it.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EXIT(
        {
          std::thread([] {
            // The loop has no end and the thread is detached, so it is still working while exit()
            // runs the static destructors. A crash there would change the exit code the test
            // expects to be 0.
            for (unsigned n = 0;; ++n) {
              const std::string url = "http://host" + std::to_string(n % 16) + "/";
              CookieJar::shared().storeResponseCookies(url, {"c" + std::to_string(n % 64) + "=v"});
              // Clearing every 64 rounds keeps the jar small and makes the thread free entries as
              // well as add them.
              if (n % 64 == 0) CookieJar::shared().clear();
              platform::log::Capture capture(true);
              logInfo("a transfer ended");
            }
          }).detach();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST(RuntimeLogTest, WritesToTheSystemLogUnderItsCategory) {
  platform::log::Capture capture;
  logInfo("ready");
  logError("broken");
  auto records = capture.records();
  // Stops the test here if a line is missing, since the checks below index both records.
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].destination, platform::log::Destination::System);
  EXPECT_EQ(records[0].category, "Halvio");
  EXPECT_EQ(records[0].priority, platform::log::Priority::Info);
  EXPECT_EQ(records[1].message, "broken");
  EXPECT_EQ(records[1].priority, platform::log::Priority::Error);
}

}  // namespace
}  // namespace runtime
