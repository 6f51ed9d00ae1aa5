// "Share" from a page in a real WebKitGTK window (run under Xvfb): the page calls the plugin, the
// GTK sheet comes up over the window, the test clicks it as a user would and reads the page's
// answer. Launches go to a RecordingLauncher.
#include "share/SharePlugin.h"

#include <runtime/Bridge.h>
#include <runtime/PluginRegistry.h>
#include <runtime/webkit/WebKitBridgeViewController.h>
#include <runtime/webkit/testing/PageTesting.h>

#include <platform/Dispatch.h>
#include <platform/ui/RecordingLauncher.h>
#include <platform/ui/gtk/GtkPresenter.h>
#include <platform/ui/gtk/testing/WindowTesting.h>

#include <platform/testing/TempDir.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace fs = std::filesystem;
using nlohmann::json;
using platform::ui::RecordingLauncher;
using runtime::webkit::WebKitBridgeViewController;
namespace ui = platform::ui;
using namespace platform::ui::gtk::testing;

namespace {

// An output stream does not create missing folders, so the parents are made first; an existing
// file is replaced.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// doShare keeps each answer in window.results under its key, since the promise settles long after
// the script that started it has returned. A missing cause is stored as null, so the expected JSON
// can name it.
const char* kPage = R"(<!doctype html><html><body><p>share test</p><script>
window.results = {};
window.doShare = function (key, options) {
  Halvio.Plugins.Share.share(options).then(
    function (r) { window.results[key] = {ok: true, value: r}; },
    function (e) { window.results[key] = {ok: false, message: e.message, cause: e.cause === undefined ? null : e.cause}; });
};
</script></body></html>)";

// Every test gets its own resources folder, web view, window and recording launcher; only GTK and
// the plugin registration are shared by the suite.
class ShareWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gtk_init(nullptr, nullptr);
    platform::dispatch::adoptMainThread();
    runtime::PluginRegistry::shared().add("Share", [] { return std::make_shared<share::SharePlugin>(); });
  }

  void SetUp() override {
    write(tmp / "resources" / "public" / "index.html", kPage);
    write(tmp / "resources" / "halvio.config.json", "{}");
    controller = WebKitBridgeViewController::create(tmp / "resources");
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
    gtk_container_add(GTK_CONTAINER(window), controller->view());
    gtk_widget_show_all(window);
    // The page loads asynchronously: a share asked for before both doShare and the bridge object
    // exist would only raise a script error.
    ASSERT_TRUE(pumpUntil([&] { return eval("typeof window.doShare === 'function' && !!window.Halvio") == true; }));
    presenter = std::dynamic_pointer_cast<ui::gtk::GtkPresenter>(controller->presenter());
    ASSERT_TRUE(presenter);
    // Set before any test shares, so that no launch reaches the desktop's real applications.
    presenter->setLauncher(launcher);
  }

  void TearDown() override {
    // Runs also when an assertion in SetUp failed, hence the check of the window. The last pump
    // lets work queued by the teardown finish before the next test starts.
    presenter.reset();
    if (window) gtk_widget_destroy(window);
    controller.reset();
    pumpFor(std::chrono::milliseconds(50));
  }

  json eval(const std::string& script) { return runtime::webkit::testing::evaluate(*controller->webView(), script); }

  // Polls until the page has stored an answer for the key. When none comes in time the value stays
  // null, and the caller's comparison fails. Use a new key for each share in a test: an old answer
  // would be returned at once.
  json result(const std::string& key) {
    json value;
    pumpUntil([&] {
      value = eval("window.results['" + key + "'] || null");
      return !value.is_null();
    });
    return value;
  }

  // Asks the page to share and waits for the sheet to be on screen.
  void shareFromPage(const std::string& key, const json& options) {
    eval("window.doShare('" + key + "', " + options.dump() + "); null");
    // The dialog can exist before it is mapped, and the screenshot needs it on screen.
    ASSERT_TRUE(pumpUntil([&] { return presenter->shareDialog() && gtk_widget_get_mapped(presenter->shareDialog()); }))
        << key;
  }

  // A failed assertion here leaves only this helper, not the calling test.
  void click(const char* name) {
    GtkWidget* button = findByName(presenter->shareDialog(), name);
    ASSERT_TRUE(button) << name;
    gtk_button_clicked(GTK_BUTTON(button));
  }

  // Declared first and so destroyed last, after the members that use its files.
  platform::testing::TempDir tmp{"halvio-share"};
  std::shared_ptr<WebKitBridgeViewController> controller;
  std::shared_ptr<ui::gtk::GtkPresenter> presenter;
  std::shared_ptr<RecordingLauncher> launcher = std::make_shared<RecordingLauncher>();
  GtkWidget* window = nullptr;
};

const json kShared = {{"text", "Read this"}, {"url", "https://example.com/post?id=9"}, {"title", "A post"}};

}  // namespace

TEST_F(ShareWindowTest, TheSheetShowsOverTheWindowIsDrawnAndASecondShareIsBusy) {
  shareFromPage("first", kShared);
  GtkWidget* dialog = presenter->shareDialog();
  EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), GTK_WINDOW(window));

  // A screenshot of the sheet on screen is not blank: text and buttons give many colours.
  EXPECT_TRUE(drawsMoreColoursThan(dialog, 8, (tmp / "sheet.png").c_str()));
  EXPECT_GT(fs::file_size(tmp / "sheet.png"), 1000u);

  // Not through shareFromPage: its wait would be met at once by the first sheet, which is still
  // mapped.
  eval("window.doShare('second', {text: 'again'}); null");
  json busy = result("second");
  EXPECT_EQ(busy, json({{"ok", false}, {"message", share::kBusyMessage}, {"cause", nullptr}}));
  EXPECT_EQ(presenter->shareDialog(), dialog) << "the first sheet stays up";

  // The first promise is still pending here, so this click must settle it with its own answer,
  // untouched by the busy one.
  click(ui::gtk::kShareCopyButton);
  EXPECT_EQ(result("first"), json({{"ok", true}, {"value", {{"activityType", ui::kActivityCopyToClipboard}}}}));
  // The caller owns the returned text. It holds the text and the URL on two lines, without the
  // title.
  gchar* copied = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
  ASSERT_TRUE(copied);
  EXPECT_STREQ(copied, "Read this\nhttps://example.com/post?id=9");
  g_free(copied);
}

TEST_F(ShareWindowTest, EachAnswerReachesThePage) {
  struct Case {
    const char* key;
    const char* button;
    std::optional<std::string> launchFailure;
    json expected;
  };
  const Case cases[] = {
      {"cancel", ui::gtk::kShareCancelButton, std::nullopt,
       {{"ok", false}, {"message", share::kCanceledMessage}, {"cause", nullptr}}},
      {"email", ui::gtk::kShareEmailButton, std::nullopt,
       {{"ok", true}, {"value", {{"activityType", ui::kActivitySendByEmail}}}}},
      {"open", ui::gtk::kShareOpenButton, std::nullopt,
       {{"ok", true}, {"value", {{"activityType", ui::kActivityOpenInDefaultApplication}}}}},
      {"failing", ui::gtk::kShareOpenButton, "no application handles https",
       {{"ok", false}, {"message", share::kErrorMessage}, {"cause", "no application handles https"}}},
  };
  for (const auto& c : cases) {
    // Set in every round, also to nullopt, so that a failure never carries over to the next case.
    launcher->failWith(c.launchFailure);
    shareFromPage(c.key, kShared);
    click(c.button);
    EXPECT_EQ(result(c.key), c.expected) << c.key;
    // A sheet still up would make the next round's share busy.
    EXPECT_FALSE(presenter->isPresenting()) << c.key;
  }
  // Four cases leave two launches: cancel starts none, and the failing one is not recorded. In the
  // mail the title becomes the subject, and the line break between text and URL becomes %0D%0A.
  EXPECT_EQ(launcher->launches(),
            (std::vector<RecordingLauncher::Launch>{
                {"", {"mailto:?subject=A%20post&body=Read%20this%0D%0Ahttps%3A%2F%2Fexample.com%2Fpost%3Fid%3D9"}},
                {"", {"https://example.com/post?id=9"}}}));

  // Neither a title alone nor a malformed URL counts as an item, so no sheet comes up to wait for.
  eval("window.doShare('nothing', {title: 'only a title', url: 'not a url'}); null");
  EXPECT_EQ(result("nothing"), json({{"ok", false}, {"message", share::kNoItemsMessage}, {"cause", nullptr}}));
  EXPECT_FALSE(presenter->isPresenting());
}

TEST_F(ShareWindowTest, ClosingTheSheetItselfAnswersCanceled) {
  shareFromPage("closed", {{"text", "bye"}});
  gtk_window_close(GTK_WINDOW(presenter->shareDialog()));  // the title bar's close button
  EXPECT_EQ(result("closed"), json({{"ok", false}, {"message", share::kCanceledMessage}, {"cause", nullptr}}));
  EXPECT_FALSE(presenter->isPresenting());
}
