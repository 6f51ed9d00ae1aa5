// "Share" driven as the page drives it, through the headless host, with a scripted presenter in
// place of the window's sheet (the GTK sheet itself is tested in a real window).
#include "share/SharePlugin.h"

#include <runtime/Bridge.h>
#include <runtime/HeadlessHost.h>

#include <platform/Container.h>
#include <platform/Dispatch.h>
#include <platform/testing/TempDir.h>
#include <platform/ui/ScriptedPresenter.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>

namespace share {
namespace {

using nlohmann::json;
using platform::ui::ShareItem;
using platform::ui::ShareOutcome;
using Kind = ShareItem::Kind;
using namespace std::chrono_literals;
namespace dispatch = platform::dispatch;
namespace fs = std::filesystem;

// Runs f on main and blocks for its result; an exception thrown by f comes out of get(). The
// queued lambda may refer to the local task because this function waits for the result. Called
// from main itself it would wait for work that can't start.
template <typename F>
auto onMain(F f) -> decltype(f()) {
  std::packaged_task<decltype(f())()> task(f);
  auto result = task.get_future();
  dispatch::mainQueue().async([&task] { task(); });
  return result.get();
}

class SharePluginTest : public ::testing::Test {
 protected:
  SharePluginTest() {
    host.registerPlugin(plugin);
    host.viewController()->setPresenter(presenter);
    host.start();
  }

  // host.call waits for the answer, which for a shown sheet comes only after finish(), so it runs
  // on a thread of its own. The options are copied for that thread. The future comes from
  // std::async, so its destructor waits as well: a test that never finishes its sheet hangs there.
  std::future<runtime::CallResult> share(const json& options) {
    return std::async(std::launch::async, [this, options] { return host.call("Share", "share", options); });
  }

  // Waits until the presenter has shown `count` sheets in all; the last one's request.
  platform::ui::ShareRequest waitForSheet(std::size_t count) {
    // Up to 1000 polls 5 ms apart, so roughly five seconds before giving up. The presenter is read
    // on main, where the plugin uses it. On failure an empty request is returned, so the test goes
    // on to its own expectations.
    for (int i = 0; i < 1000; ++i) {
      if (onMain([&] { return presenter->shown().size() >= count; })) return onMain([&] { return presenter->shown().back(); });
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no sheet came up";
    return {};
  }

  // Ends the sheet on main, which runs the plugin's callback and so releases the thread waiting in
  // share().
  void finish(const ShareOutcome& outcome) { onMain([&] { presenter->finish(outcome); return 0; }); }

  // Members are built in this order and destroyed in reverse, so the main loop is there before
  // anything that queues work to it and goes last.
  platform::dispatch::MainLoopThread mainLoop;
  platform::testing::TempDir tmp{"halvio-share"};
  // A lambda, because Info.json has to be on disk before the container is constructed over its
  // directory. It uses `tmp`, which must stay declared above.
  std::unique_ptr<platform::Container> container = [this] {
    fs::create_directories(tmp / "resources");
    std::ofstream(tmp / "resources" / "Info.json") << R"({"CFBundleIdentifier": "org.halvio.sharetest"})";
    return std::make_unique<platform::Container>(platform::Container::Options{tmp / "resources", tmp / "root"});
  }();
  std::string docs = "file://" + container->documents().string();
  // The provider reads this fixture's container instead of the shared one, each time a share asks,
  // so the container has to outlive the plugin's last call.
  std::shared_ptr<SharePlugin> plugin = std::make_shared<SharePlugin>(
      [this] { return std::optional<OpenableFiles>(OpenableFiles{container->root(), container->enginePlaces()}); });
  std::shared_ptr<platform::ui::ScriptedPresenter> presenter = std::make_shared<platform::ui::ScriptedPresenter>();
  // Declared last and so destroyed first, while the plugin, presenter and container it works with
  // still exist.
  runtime::HeadlessHost host;
};

TEST_F(SharePluginTest, CanShareAlwaysAndTheTableHasTwoPromises) {
  EXPECT_EQ(host.call("Share", "canShare").data, json({{"value", true}}));
  // The whole table is compared, order included, so adding, renaming or moving a method fails
  // here.
  EXPECT_EQ(plugin->pluginMethods(), (std::vector<runtime::PluginMethod>{{"canShare", runtime::ReturnType::Promise},
                                                                         {"share", runtime::ReturnType::Promise}}));
  EXPECT_EQ(plugin->identifier(), "SharePlugin");
}

TEST_F(SharePluginTest, ItemsAreTextThenURLThenFilesWithTheTitleAsSubject) {
  struct Case {
    const char* name;
    json options;
    std::vector<ShareItem> items;
    std::optional<std::string> subject;
  };
  // The first case names url before text, yet text comes out first because share() reads it first.
  // Of the six entries in the files case, 7, null and the object fail the string test and "not a
  // url" fails parsesAsURL, which leaves two.
  const Case cases[] = {
      {"text and url", {{"url", "https://example.com/a"}, {"text", "look"}},
       {{Kind::Text, "look"}, {Kind::Url, "https://example.com/a"}}, std::nullopt},
      {"an empty text still opens the sheet", {{"text", ""}, {"title", "T"}}, {{Kind::Text, ""}}, "T"},
      {"files skip what is not a URL text",
       {{"files", {docs + "/a.txt", 7, nullptr, "not a url", {{"x", 1}}, docs + "/b%20c.png"}}},
       {{Kind::Url, docs + "/a.txt"}, {Kind::Url, docs + "/b%20c.png"}}, std::nullopt},
      {"an unparsable url is skipped", {{"text", "t"}, {"url", "http://a b"}}, {{Kind::Text, "t"}}, std::nullopt},
      {"a title that is not a text is no subject", {{"text", "t"}, {"title", 3}}, {{Kind::Text, "t"}}, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto answer = share(cases[i].options);
    // The presenter keeps the sheets of earlier cases, so case 0 waits for one sheet in all, case
    // 1 for two, and so on.
    auto request = waitForSheet(i + 1);
    EXPECT_EQ(request.items, cases[i].items) << cases[i].name;
    EXPECT_EQ(request.subject, cases[i].subject) << cases[i].name;
    // Has to come before answer.get(), which would otherwise block, and before the next case,
    // which would otherwise be rejected as busy.
    finish(ShareOutcome::done("x"));
    EXPECT_TRUE(answer.get().success) << cases[i].name;
  }
}

// Open hands the desktop only web pages and the application's own files; every other URI is still
// shared, as text, so Copy and e-mail offer it.
TEST_F(SharePluginTest, OpenTakesOnlyWebURLsAndFilesInsideTheContainer) {
  const std::string root = "file://" + container->root().string();
  fs::create_directories(tmp / "decoy");
  // The link lies in the container's documents but leads to a directory beside the root.
  // "out/secret.txt" is therefore inside as written and outside once followed, and only the second
  // comparison in mayOpen refuses it.
  fs::create_symlink(tmp / "decoy", container->documents() / "out");
  // The file cases need no file on disk: none is created, and report.pdf still opens. The two
  // refused places under Library are inside the root, so what turns them down is the engine-places
  // test, not the root comparison.
  struct Case {
    std::string uri;
    bool opens;
  } cases[] = {
      {"https://example.com/a?b#c", true},
      {"HTTP://EXAMPLE.COM", true},
      {"http://127.0.0.1:8080/", true},
      {docs + "/report.pdf", true},
      {"file://localhost" + container->documents().string() + "/report%20final.pdf", true},
      {root + "/Library/Caches/mine.png", true},
      {"javascript:alert(document.cookie)", false},
      {"JavaScript:alert(1)", false},
      {"data:text/html;base64,PHNjcmlwdD4=", false},
      {"file:///etc/passwd", false},
      {docs + "/../../../etc/passwd", false},
      {docs + "/%2e%2e/%2e%2e/x", false},
      {docs + "/out/secret.txt", false},
      {root + "/Library/NoCloud/zephra_built_snapshots/ABCDEFGHIJ/index.html", false},
      {root + "/Library/Preferences/org.halvio.sharetest.engine.json", false},
      {"file://example.com" + container->documents().string() + "/a.txt", false},
      {"drovik://preview/abc", false},
      {"ftp://127.0.0.1/file", false},
      {"mailto:someone@example.com", false},
      {"http:///no-host", false},
  };
  // Every URI here must satisfy parsesAsURL, refused ones too. One that didn't would be dropped by
  // share() instead of becoming text, and the lists would no longer match.
  std::vector<ShareItem> expected;
  json files = json::array();
  for (const auto& c : cases) {
    files.push_back(c.uri);
    expected.push_back({c.opens ? Kind::Url : Kind::Text, c.uri});
    EXPECT_EQ(mayOpen(c.uri, OpenableFiles{container->root(), container->enginePlaces()}), c.opens) << c.uri;
  }
  auto answer = share({{"url", "javascript:void(0)"}, {"files", files}});
  auto request = waitForSheet(1);
  // Goes in front because share() adds the url before the files, although the expected list was
  // built from the files first.
  expected.insert(expected.begin(), {Kind::Text, "javascript:void(0)"});
  EXPECT_EQ(request.items, expected);
  std::vector<std::string> opened;
  for (const auto& c : cases)
    if (c.opens) opened.push_back(c.uri);
  EXPECT_EQ(platform::ui::shareURIs(request), opened) << "what Open and Open With hand over";
  EXPECT_NE(platform::ui::shareText(request).find("file:///etc/passwd"), std::string::npos) << "Copy offers it all";
  finish(ShareOutcome::done("x"));
  EXPECT_TRUE(answer.get().success);
  // Without a container no file may be opened.
  EXPECT_FALSE(mayOpen(docs + "/report.pdf", std::nullopt));
  // The web branch returns before the container is consulted, so its absence makes no difference
  // here.
  EXPECT_TRUE(mayOpen("https://example.com", std::nullopt));
}

TEST_F(SharePluginTest, NothingToShareRejectsWithoutShowingASheet) {
  // Each case fails at a different step. "relative/path" has no scheme. The number and the boolean
  // are not strings, and a files value that is a string rather than an array is ignored although
  // its text would parse. In the last case the entries fail for being no string, for lacking a
  // scheme, for a space and for non-ASCII bytes.
  const json cases[] = {
      json::object(),
      {{"title", "only a title"}},
      {{"url", "not a url"}},
      {{"url", "relative/path"}, {"files", json::array()}},
      {{"text", 12}, {"url", true}, {"files", "file:///tmp/a.txt"}},
      {{"files", {1, "", "https://exa mple.com", "https://例え.jp/"}}},
  };
  for (const auto& options : cases) {
    // Called straight from the test thread: the rejection comes before any sheet, so nobody has to
    // finish one.
    auto result = host.call("Share", "share", options);
    EXPECT_FALSE(result.success) << options;
    EXPECT_EQ(result.errorMessage, kNoItemsMessage) << options;
    EXPECT_EQ(result.code, std::nullopt) << options;
  }
  EXPECT_TRUE(onMain([&] { return presenter->shown().empty(); }));
}

TEST_F(SharePluginTest, TheSheetsOutcomeIsTheAnswer) {
  struct Case {
    const char* name;
    ShareOutcome outcome;
    bool success;
    json data;
    std::string message;
    std::optional<std::string> underlying;
  };
  // The second case sets completed but no activity type, which must arrive as an empty string and
  // not as a missing key. The dismissed case has neither completion nor error and so reaches
  // finishShare's last branch. In the failed case the plugin's fixed message is the answer and "no
  // mail client" travels as the underlying error.
  const Case cases[] = {
      {"completed", ShareOutcome::done(platform::ui::kActivityCopyToClipboard), true,
       {{"activityType", "copyToClipboard"}}, "", std::nullopt},
      {"completed without an activity type", {true, std::nullopt, std::nullopt}, true, {{"activityType", ""}}, "",
       std::nullopt},
      {"dismissed", ShareOutcome::cancelled(), false, nullptr, kCanceledMessage, std::nullopt},
      {"failed", ShareOutcome::failed("no mail client"), false, nullptr, kErrorMessage, "no mail client"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    auto answer = share({{"text", "hello"}});
    waitForSheet(i + 1);
    finish(c.outcome);
    auto result = answer.get();
    EXPECT_EQ(result.success, c.success) << c.name;
    // Data is compared only for a success and the message only for a failure; the code is expected
    // to be absent either way.
    if (c.success) EXPECT_EQ(result.data, c.data) << c.name;
    else EXPECT_EQ(result.errorMessage, c.message) << c.name;
    EXPECT_EQ(result.code, std::nullopt) << c.name;
    EXPECT_EQ(result.underlyingError, c.underlying) << c.name;
  }
}

TEST_F(SharePluginTest, ASecondShareWhileASheetIsUpIsBusyAndTheFirstStillAnswers) {
  auto first = share({{"text", "first"}});
  // Without this wait the second call could reach main first, take the sheet itself and then
  // block, since nothing would finish it.
  waitForSheet(1);
  auto second = host.call("Share", "share", {{"text", "second"}});
  EXPECT_FALSE(second.success);
  EXPECT_EQ(second.errorMessage, kBusyMessage);
  EXPECT_EQ(second.code, std::nullopt);
  // Still one sheet: the busy call was rejected before it reached the presenter's show method.
  EXPECT_EQ(onMain([&] { return presenter->shown().size(); }), 1u);
  finish(ShareOutcome::done("a"));
  EXPECT_EQ(first.get().data, json({{"activityType", "a"}}));

  // Once it has closed, sharing works again.
  auto third = share({{"text", "third"}});
  // Two and not three, because the rejected call added no sheet to the count.
  waitForSheet(2);
  finish(ShareOutcome::cancelled());
  EXPECT_EQ(third.get().errorMessage, kCanceledMessage);
}

// The call is answered even when what would show the sheet is gone by the time main runs it.
TEST(SharePluginGoneTest, AShareWithNoWindowLeftIsRejectedNotLeftUnanswered) {
  // The fixture isn't used here because each case must be able to release its own plugin and host
  // halfway through.
  platform::dispatch::MainLoopThread mainLoop;
  struct Case {
    const char* name;
    // Takes the owning pointers by reference, so that a case can reset the loop's own ones.
    std::function<void(std::shared_ptr<SharePlugin>&, std::unique_ptr<runtime::HeadlessHost>&)> whileQueued;
    bool withPresenter;
  };
  // The cases break presentShareSheet's chain at different links: the weak pointer no longer
  // locks, the plugin lives but has no bridge, or the controller has no presenter. All three must
  // end in the same message.
  const Case cases[] = {
      {"the plugin is released", [](auto& plugin, auto& host) { host.reset(); plugin.reset(); }, true},
      {"the bridge is gone", [](auto&, auto& host) { host.reset(); }, true},
      {"the window has no presenter", [](auto&, auto&) {}, false},
  };
  for (const auto& c : cases) {
    auto plugin = std::make_shared<SharePlugin>();
    auto host = std::make_unique<runtime::HeadlessHost>();
    auto presenter = std::make_shared<platform::ui::ScriptedPresenter>();
    host->registerPlugin(plugin);
    if (c.withPresenter) host->viewController()->setPresenter(presenter);
    host->start();

    // A promise takes one value and set_value throws on a second, so a call rejected twice would
    // not pass silently.
    std::promise<runtime::CallError> rejected;
    // Built by hand with its own callbacks, so the answer doesn't depend on a host that the case
    // may already have destroyed.
    auto call = runtime::PluginCall::make(
        "1", "share", {{"text", "t"}}, [&](const json&) { ADD_FAILURE() << c.name << ": resolved"; },
        [&](const runtime::CallError& e) { rejected.set_value(e); });
    // Hold main until the plugin has queued the sheet and what it needs has gone.
    dispatch::Semaphore gate;
    // Main stops in this wait, so a sheet task queued behind it can't start until the signal
    // below.
    dispatch::mainQueue().async([&] { gate.wait(); });
    plugin->invoke(call);
    c.whileQueued(plugin, host);
    gate.signal();
    auto answer = rejected.get_future();
    // The time limit turns a call that is left unanswered into a failure instead of a hang.
    ASSERT_EQ(answer.wait_for(5s), std::future_status::ready) << c.name;
    EXPECT_EQ(answer.get().message, kNoWindowMessage) << c.name;
    mainLoop.drain();
    EXPECT_TRUE(presenter->shown().empty()) << c.name;
    // Does nothing for a pointer the case has already reset. For the others it releases plugin and
    // host before the presenter, which as the later local would otherwise be destroyed first.
    plugin.reset();
    host.reset();
  }
}

}  // namespace
}  // namespace share
