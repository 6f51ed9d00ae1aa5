// The native side of web-view error reports: actions, URL sanitising, cuts by user-perceived
// characters, control characters, and what the update service receives through the page method.
#include "updater/plugin/testing/PluginTestSupport.h"

namespace updater::plugin::test {
namespace {

using R = WebViewStatsReporter;

TEST(WebViewReporterTextTest, TypesBecomeActions) {
  const std::pair<const char*, const char*> cases[] = {
      {"javascript_error", "webview_javascript_error"},
      {"resource_error", "webview_resource_error"},
      {"unhandled_rejection", "webview_unhandled_rejection"},
      {"security_policy_violation", "webview_security_policy_violation"},
      {"render_process_gone", "webview_render_process_gone"},
      {"web_content_process_terminated", "webview_content_process_terminated"},
      {"webview_unclean_restart", "webview_unclean_restart"},
      {"webview_dom_content_loaded", "webview_dom_content_loaded"},
      {"webview_page_loaded", "webview_page_loaded"},
      {"Resource_Error", "webview_javascript_error"},
      {"", "webview_javascript_error"},
      {"made_up", "webview_javascript_error"},
  };
  for (auto [type, action] : cases) EXPECT_EQ(R::webViewErrorStatsAction(type), action) << type;
}

TEST(WebViewReporterTextTest, UrlsLoseCredentialsQueriesFragmentsAndIdentifiers) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"", ""},
      {"https://user:secret@example.test:8443/a/123e4567-e89b-12d3-a456-426614174000/b?token=x#frag",
       "https://example.test:8443/a/redacted/b"},
      {"app://localhost/index.html?x=1", "app://localhost/index.html"},
      {"https://example.test/users/12345/orders/123456", "https://example.test/users/12345/orders/redacted"},
      {"https://example.test/k/abcdef0123456789/DEADBEEFdeadbeef00/abcdef012345678",
       "https://example.test/k/redacted/redacted/abcdef012345678"},
      {"https://example.test//double//1234567/", "https://example.test//double//redacted/"},
      {"https://example.test", "https://example.test"},
      {"relative/path.js?q=1#top", "relative/path.js"},
      {"/only/a/path#x?y", "/only/a/path"},
      {"data:text/plain,abc?d", "data:text/plain,abc"},
      {"no query at all", "no query at all"},
  };
  for (const auto& c : cases) EXPECT_EQ(R::sanitizeUrlForStats(c.in), c.out) << c.in.value_or("<none>");
  EXPECT_EQ(R::redactIdPathSegments(""), "");
  EXPECT_EQ(R::redactIdPathSegments("/a/99999/999999/"), "/a/99999/redacted/");
  EXPECT_EQ(R::stripQueryAndFragment("a#b?c"), "a");
}

// A stack names the URLs of its scripts: each is sanitised as the URL fields are, and the line and
// column after it stay.
TEST(WebViewReporterTextTest, StackTracesLoseWhatTheUrlFieldsLose) {
  const std::pair<const char*, const char*> cases[] = {
      {"f@https://u:p@cdn.test/app.js?token=abc#x:10:5\ng@app://localhost/main.js?v=2:3:4",
       "f@https://cdn.test/app.js:10:5\ng@app://localhost/main.js:3:4"},
      {"    at load (https://example.test/u/123456/app.js?sig=1:7:9)", "    at load (https://example.test/u/redacted/app.js:7:9)"},
      {"global code@app://localhost/index.html?x=1#y:12", "global code@app://localhost/index.html:12"},
      {"h@https://example.test/a.js?t=1:2:3:4", "h@https://example.test/a.js:3:4"},
      {"i@https://example.test:8443/a.js?q#f", "i@https://example.test:8443/a.js"},
      {"f@app.js:1:2 g@app.js:3:4", "f@app.js:1:2 g@app.js:3:4"},
      {"nothing :// here, 9://x", "nothing :// here, 9://x"},
      {"", ""},
  };
  for (auto [in, out] : cases) EXPECT_EQ(R::sanitizeStackForStats(in), out) << in;
  const R::Report metadata =
      R::buildWebViewErrorMetadata({{"stack", "f@https://example.test/app.js?session=secret:1:2"}});
  EXPECT_EQ(metadata.at("stack"), "f@https://example.test/app.js:1:2");
}

TEST(WebViewReporterTextTest, CutsCountUserPerceivedCharacters) {
  const std::string combining = "e\u0301";                           // é as two code points
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one emoji of five
  EXPECT_EQ(R::prefixCharacters("abcdef", 3), "abc");
  EXPECT_EQ(R::prefixCharacters("ab", 3), "ab");
  EXPECT_EQ(R::prefixCharacters(combining + combining + "x", 2), combining + combining);
  EXPECT_EQ(R::prefixCharacters(family + "ab", 2), family + "a");
  EXPECT_EQ(R::prefixCharacters("\u00e9\u00e9\u00e9", 1), "\u00e9");
}

TEST(WebViewReporterTextTest, MetadataIsCutAndFreeOfControlCharacters) {
  R::Report fields = {
      {"type", "javascript_error"},
      {"message", std::string(5000, 'm')},
      {"stack", "f@app.js:1:2\ng@app.js:3:4\r\n\x01\x7f" + std::string(3000, 's')},
      {"source", "https://u:p@example.test/app.js?v=1"},
      {"line", "12\n"},
      {"column", ""},
      {"tag_name", "IMG\x1b[31m"},
      {"href", "app://localhost/index.html#secret"},
      {"user_agent", std::string(300, 'u')},
      {"previous_href", "https://example.test/p/1234567890"},
  };
  const R::Report metadata = R::buildWebViewErrorMetadata(fields);
  EXPECT_EQ(metadata.at("error_type"), "javascript_error");
  EXPECT_EQ(metadata.at("message"), std::string(1024, 'm'));
  EXPECT_EQ(metadata.at("stack").size(), 2048u);
  EXPECT_EQ(metadata.at("stack").rfind("f@app.js:1:2 g@app.js:3:4 ss", 0), 0u) << metadata.at("stack").substr(0, 40);
  EXPECT_EQ(metadata.at("source"), "https://example.test/app.js");
  EXPECT_EQ(metadata.at("line"), "12 ");
  EXPECT_FALSE(metadata.contains("column")) << "an empty value is left out";
  EXPECT_EQ(metadata.at("tag_name"), "IMG[31m");
  EXPECT_EQ(metadata.at("href"), "app://localhost/index.html");
  EXPECT_EQ(metadata.at("user_agent").size(), 256u);
  EXPECT_EQ(metadata.at("previous_href"), "https://example.test/p/redacted");
  EXPECT_FALSE(metadata.contains("session_id"));
  for (const auto& [key, value] : metadata)
    for (unsigned char c : value) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << key;
}

class WebViewReporterTest : public PluginTest {};

TEST_F(WebViewReporterTest, TheServiceReceivesOneEventPerReport) {
  start();
  ASSERT_TRUE(parts().diagnostics.webViewStatsReporter());
  // Installed at start-up: a document-start script, run once in the page that is there.
  auto scripts = host->webView()->userScripts();
  EXPECT_EQ(std::count(scripts.begin(), scripts.end(), WebViewStatsReporter::pageScript()), 1);
  auto evaluated = host->webView()->evaluatedScripts();
  EXPECT_EQ(std::count(evaluated.begin(), evaluated.end(), WebViewStatsReporter::pageScript()), 1);

  ASSERT_TRUE(call("reportWebViewError", {{"type", "resource_error"}, {"message", "Resource failed to load"},
                                          {"source", "app://localhost/img/123456/a.png?x"}, {"tag_name", "IMG"},
                                          {"lineno", "3"}, {"colno", "4"}, {"session_id", "17-abc"}})
                  .success);
  ASSERT_TRUE(call("reportWebViewError", {{"message", "no type"}, {"line", 9}, {"lineno", "8"}}).success);
  ASSERT_TRUE(eventuallySent("webview_resource_error"));
  ASSERT_TRUE(eventuallySent("webview_javascript_error"));
  for (const auto& e : service.events()) {
    const std::string action = e.value("action", "");
    if (action == "webview_resource_error") {
      EXPECT_EQ(e["metadata"], (json{{"error_type", "resource_error"}, {"message", "Resource failed to load"},
                                     {"source", "app://localhost/img/redacted/a.png"}, {"tag_name", "IMG"}, {"line", "3"},
                                     {"column", "4"}, {"session_id", "17-abc"}}));
      EXPECT_EQ(e["version_name"], core().getCurrentBundle().getVersion());
      EXPECT_EQ(e.value("old_version_name", ""), "");
    } else if (action == "webview_javascript_error") {
      EXPECT_EQ(e["metadata"]["error_type"], "javascript_error");
      EXPECT_EQ(e["metadata"]["line"], "8") << "a number is no line; lineno stands in";
    }
  }
}

TEST_F(WebViewReporterTest, AFloodIsAnsweredAndTheQueueStaysBounded) {
  start();
  std::vector<std::thread> pages;
  std::atomic<int> answered{0};
  for (int t = 0; t < 4; ++t)
    pages.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i)
        if (call("reportWebViewError", {{"type", "javascript_error"}, {"message", std::string(10000, 'x') + std::to_string(t * 1000 + i)}})
                .success)
          ++answered;
    });
  for (auto& p : pages) p.join();
  EXPECT_EQ(answered.load(), 2000);
  EXPECT_LE(core().queuedStats().size(), StatisticsQueue::kMaxQueuedStats);
}

}  // namespace
}  // namespace updater::plugin::test
