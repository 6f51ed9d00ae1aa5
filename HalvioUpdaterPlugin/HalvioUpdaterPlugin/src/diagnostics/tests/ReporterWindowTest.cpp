// The web-view error reporter in the real window: a page that throws, rejects a promise, fails to
// load an image and breaks its content security policy; repeated and numerous errors; and a page
// process that is killed, reported at the next load.
#include "updater/plugin/testing/WindowTestSupport.h"

#include <webkit2/webkit2.h>

namespace updater::plugin::test {
namespace {

class ReporterWindowTest : public PluginWindowTest {
 protected:
  // The service's events of that action, once `count` of them arrived.
  std::vector<json> eventsOf(const std::string& action, std::size_t count) {
    std::vector<json> found;
    pumpUntil([&] {
      found.clear();
      for (const auto& e : service.events())
        if (e.value("action", "") == action) found.push_back(e);
      return found.size() >= count;
    }, std::chrono::seconds(20));
    return found;
  }
  std::size_t countOf(const std::string& action) {
    std::size_t n = 0;
    for (const auto& e : service.events()) n += e.value("action", "") == action;
    return n;
  }
  // Statistics go out in batches once a second; this waits until the page's load was sent.
  void waitForPageLoaded(std::size_t loads) { ASSERT_EQ(eventsOf("webview_page_loaded", loads).size(), loads); }
};

TEST_F(ReporterWindowTest, EachKindOfFailureIsReportedOnceWithItsFields) {
  writeFile(resources / "public" / "index.html", R"(<!doctype html><html><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'self' 'unsafe-inline'; img-src 'self'">
</head><body><p id="which">failing</p>
<img id="missing" src="img/123456/missing.png?cache=1">
<script>
Halvio.Plugins.HalvioUpdater.notifyAppReady();
setTimeout(function () {
  for (var i = 0; i < 10; i++) setTimeout(function () { throw new TypeError('same failure'); }, 0);
  Promise.reject(new Error('nobody waits for me'));
  var blocked = new Image(); blocked.src = 'https://blocked.invalid/pixel.png?secret=1';
}, 50);
</script></body></html>)");
  openWindow();
  ASSERT_EQ(shown(), "failing");
  waitForPageLoaded(1);

  auto thrown = eventsOf("webview_javascript_error", 1);
  ASSERT_EQ(thrown.size(), 1u);
  const json& error = thrown[0]["metadata"];
  EXPECT_EQ(error["error_type"], "javascript_error");
  EXPECT_NE(error["message"].get<std::string>().find("same failure"), std::string::npos) << error;
  EXPECT_EQ(error["source"], "app://localhost/");
  EXPECT_TRUE(error.contains("line") && error.contains("column")) << error;
  EXPECT_EQ(error["href"], "app://localhost/");
  EXPECT_FALSE(error["user_agent"].get<std::string>().empty());
  const std::string session = error["session_id"];
  EXPECT_NE(session.find('-'), std::string::npos);

  auto rejected = eventsOf("webview_unhandled_rejection", 1);
  ASSERT_EQ(rejected.size(), 1u);
  EXPECT_EQ(rejected[0]["metadata"]["message"], "nobody waits for me");
  EXPECT_NE(rejected[0]["metadata"]["stack"].get<std::string>().find("app://localhost/"), std::string::npos);

  auto resource = eventsOf("webview_resource_error", 1);
  ASSERT_EQ(resource.size(), 1u);
  EXPECT_EQ(resource[0]["metadata"]["tag_name"], "IMG");
  EXPECT_EQ(resource[0]["metadata"]["source"], "app://localhost/img/redacted/missing.png");
  EXPECT_EQ(resource[0]["metadata"]["message"], "Resource failed to load");

  auto violation = eventsOf("webview_security_policy_violation", 1);
  ASSERT_EQ(violation.size(), 1u);
  EXPECT_EQ(violation[0]["metadata"]["message"], "img-src");
  EXPECT_EQ(violation[0]["metadata"]["source"], "https://blocked.invalid/pixel.png");

  auto dom = eventsOf("webview_dom_content_loaded", 1);
  ASSERT_EQ(dom.size(), 1u);
  EXPECT_EQ(dom[0]["metadata"]["message"], "WebView DOM content loaded");
  EXPECT_GE(std::stoll(dom[0]["metadata"]["duration_ms"].get<std::string>()), 0);
  EXPECT_EQ(dom[0]["metadata"]["page_started_at"].get<std::string>().size(), 13u);

  // The same error ten times: one report.
  EXPECT_EQ(countOf("webview_javascript_error"), 1u);
  EXPECT_EQ(countOf("webview_unhandled_rejection"), 1u);
  EXPECT_EQ(countOf("webview_unclean_restart"), 0u) << "the first page of a clean start";
}

TEST_F(ReporterWindowTest, AtMostTwentyReportsAPage) {
  writeFile(resources / "public" / "index.html", R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body><p id="which">flood</p><script>
Halvio.Plugins.HalvioUpdater.notifyAppReady();
window.addEventListener('load', function () {
  var n = 0;
  var timer = setInterval(function () {
    for (var i = 0; i < 500; i++) setTimeout((function (k) { return function () { throw new Error('error ' + k); }; })(n++), 0);
    if (n >= 5000) { clearInterval(timer); window.flooded = true; }
  }, 10);
});
</script></body></html>)");
  openWindow();
  ASSERT_EQ(shown(), "flood");
  waitFor("window.flooded === true ? 1 : null");
  // The DOM and load reports count among the twenty.
  auto thrown = eventsOf("webview_javascript_error", 18);
  EXPECT_EQ(thrown.size(), 18u);
  eval("null");
  EXPECT_EQ(countOf("webview_javascript_error"), 18u);
  EXPECT_NE(thrown.front()["metadata"]["message"].get<std::string>().find("error "), std::string::npos);
}

TEST_F(ReporterWindowTest, AKilledPageProcessIsReportedAtTheNextLoad) {
  open();
  waitForPageLoaded(1);
  const std::string firstSession = eventsOf("webview_page_loaded", 1)[0]["metadata"]["session_id"];

  // A clean reload: the old page unloads and says so.
  controller->webView()->reload();
  ASSERT_EQ(shown(), "builtin");
  waitForPageLoaded(2);
  EXPECT_EQ(countOf("webview_unclean_restart"), 0u);
  const std::string secondSession = eventsOf("webview_page_loaded", 2)[1]["metadata"]["session_id"];
  EXPECT_NE(secondSession, firstSession);

  // The page process dies without unloading; the next load finds its record still active.
  webkit_web_view_terminate_web_process(controller->webKitView());
  platform::ui::gtk::testing::pumpFor(std::chrono::milliseconds(100));
  controller->webView()->loadURL("app://localhost/");
  ASSERT_EQ(shown(), "builtin");
  auto restarts = eventsOf("webview_unclean_restart", 1);
  ASSERT_EQ(restarts.size(), 1u);
  const json& metadata = restarts[0]["metadata"];
  EXPECT_EQ(metadata["message"], "WebView restarted without a clean page unload");
  EXPECT_EQ(metadata["previous_session_id"], secondSession);
  EXPECT_EQ(metadata["previous_href"], "app://localhost/");
  EXPECT_TRUE(metadata.contains("previous_started_at") && metadata.contains("previous_updated_at"));
}

}  // namespace
}  // namespace updater::plugin::test
