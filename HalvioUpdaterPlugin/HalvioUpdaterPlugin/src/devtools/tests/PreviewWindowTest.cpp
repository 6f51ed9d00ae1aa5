// Previews and the developer tools in the real window under Xvfb, with the local update service: a
// preview link routed by the page starts a session that shows the preview bundle and the one-time
// alert; the shake chord opens the preview menu, whose "Leave test app" gives back exactly the live
// state; afterwards the chord, and on a pinch build three synthesised touches, open the channel
// selector, which switches channel and reloads into that channel's bundle. A payload address that
// carries credentials or an impossible host starts no session.
#include "updater/plugin/testing/WindowTestSupport.h"

#include "updater/plugin/devtools/MenuGestures.h"
#include "updater/plugin/previews/PreviewSessions.h"

#include <platform/ui/gtk/GtkAlertDialog.h>
#include <platform/ui/gtk/GtkPresenter.h>
#include <platform/ui/gtk/testing/WindowTesting.h>

#include <runtime/SceneDelegateProxy.h>

#include <platform/UserDefaults.h>

namespace updater::plugin::test {
namespace {

namespace gtkt = platform::ui::gtk::testing;
using namespace std::chrono_literals;

class PreviewWindowTest : public PluginWindowTest {
 protected:
  void SetUp() override {
    PluginWindowTest::SetUp();
    MenuGestures::resetCooldownForTesting();
    // The page of a tester's application: it routes preview links itself.
    writeFile(resources / "public" / "index.html", page("builtin"));
    publish("preview.zip", page("preview"));
    publish("2.0.0.zip", page("beta"));
    writeFile(service.root() / "channels" / "alpha" / "latest.json", R"({"version": "1.0.0"})");
    // Signed with the service's key, which the configuration's public key checks.
    writeFile(service.root() / "channels" / "beta" / "latest.json",
              json{{"version", "2.0.0"}, {"checksum", signedChecksum("2.0.0.zip")}}.dump());
  }

  void TearDown() override {
    runtime::ApplicationDelegateProxy::shared().setLastURL(std::nullopt);
    PluginWindowTest::TearDown();
  }
  // True once the page of that name has loaded.
  bool shows(const std::string& which) {
    return waitFor("document.readyState === 'complete' && document.getElementById('which') && "
                   "document.getElementById('which').textContent === '" + which + "' ? true : null") == true;
  }

  void configureTools(const json& extra) {
    json config = json::parse(readFile(resources / "halvio.config.json"));
    for (auto& [key, value] : extra.items()) config["plugins"]["HalvioUpdater"][key] = value;
    writeFile(resources / "halvio.config.json", config.dump());
  }

  void publish(const std::string& name, const std::string& html) {
    const fs::path file = service.root() / "bundles" / name;
    fs::create_directories(file.parent_path());
    writeZip(file, {zipFile("index.html", html)});
  }
  std::string signedChecksum(const std::string& name) {
    return hexOf(serviceKey().sign(sha256Of(readBytes(service.root() / "bundles" / name))));
  }

  GtkWidget* dialog() {
    auto presenter = std::dynamic_pointer_cast<platform::ui::gtk::GtkPresenter>(controller->presenter());
    return presenter ? presenter->alertDialog() : nullptr;
  }
  std::string dialogText(const char* part) {
    GtkWidget* widget = gtkt::findByName(dialog(), part);
    return widget && GTK_IS_LABEL(widget) ? gtk_label_get_text(GTK_LABEL(widget)) : "";
  }
  // Waits for a dialog titled `title`, saves its window's picture and checks it is not blank.
  bool awaitDialog(const std::string& title, const std::string& picture) {
    if (!pumpUntil([&] { return dialog() && gtk_widget_get_mapped(dialog()) && dialogText(platform::ui::gtk::kAlertTitle) == title; }))
      return false;
    const std::string file = (tmp / (picture + ".png")).string();
    EXPECT_TRUE(gtkt::drawsMoreColoursThan(dialog(), 8, file.c_str())) << title << " looks blank";
    EXPECT_TRUE(gtkt::drawsMoreColoursThan(window, 8)) << "the window under " << title << " looks blank";
    return true;
  }
  void tap(const std::string& action) {
    for (int i = 0;; ++i) {
      GtkWidget* button = gtkt::findByName(dialog(), platform::ui::gtk::kAlertActionPrefix + std::to_string(i));
      ASSERT_TRUE(button) << "no action " << action;
      const char* label = gtk_button_get_label(GTK_BUTTON(button));
      if (label && action == label) {
        gtk_button_clicked(GTK_BUTTON(button));
        gtkt::pumpFor(50ms);
        return;
      }
    }
  }
  void chord() {
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    event->key.keyval = GDK_KEY_M;
    event->key.state = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    event->key.time = GDK_CURRENT_TIME;
    gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    deliver(event);
  }
  // One touch of `finger` on the web view, at its coordinates.
  void touch(GdkEventType type, std::uintptr_t finger, double x, double y) {
    GtkWidget* content = GTK_IS_BIN(controller->view()) ? gtk_bin_get_child(GTK_BIN(controller->view())) : controller->view();
    GdkEvent* event = gdk_event_new(type);
    event->touch.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(content)));
    event->touch.sequence = reinterpret_cast<GdkEventSequence*>(finger);
    event->touch.x = event->touch.x_root = x;
    event->touch.y = event->touch.y_root = y;
    event->touch.time = GDK_CURRENT_TIME;
    gdk_event_set_device(event, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default())));
    deliver(event);
  }
  void deliver(GdkEvent* event) {
    gdk_display_put_event(gdk_display_get_default(), event);
    gdk_event_free(event);
    pumpUntil([] { return !gdk_events_pending(); }, 2s);
    gtkt::pumpFor(5ms);
  }

  // What leaving a preview must give back.
  json liveState() {
    auto& defaults = platform::UserDefaults::engine();
    json state = json::object();
    for (const char* key : {"nextVersion", "pastVersion", "HalvioUpdater.defaultChannel"})
      state[key] = defaults.object(key).value_or(json());
    // The builtin bundle is named by an empty path or by none.
    state["serverBasePath"] = defaults.string("serverBasePath").value_or("");
    for (const auto& item : fs::directory_iterator(platform::Container::shared().applicationSupport())) {
      const std::string name = item.path().filename().string();
      // The preview's snapshot of the default channel ends cleared (one zero byte): no snapshot.
      if (name == "HalvioUpdater.defaultChannelPreviewSnapshot" && readFile(item.path()) == std::string(1, '\0')) continue;
      if (name.rfind("HalvioUpdater.", 0) == 0 && fs::is_regular_file(item)) state[name] = readFile(item.path());
    }
    return state;
  }
};

TEST_F(PreviewWindowTest, APreviewLinkStartsASessionAndTheMenuLeavesItExactly) {
  configureTools({{"allowPreview", true}, {"allowShakeChannelSelector", true}, {"appId", "org.halvio.live"}});
  open();
  ASSERT_EQ(callFromPage("setChannel", {{"channel", "alpha"}})["ok"], true);
  const json before = liveState();
  ASSERT_EQ(before["HalvioUpdater.defaultChannel"], "alpha");

  // The link reaches the application; the page routes it: a session, the download, the switch.
  const std::string link = "drovik://preview/start?payload=" + service.url("/bundles/preview.zip");
  runtime::SceneDelegateProxy::shared().openURLContexts({}, {{link, json::object()}});
  ASSERT_EQ(callFromPage("startPreviewSession", {{"appId", "org.halvio.preview"}, {"name", "From a link"}})["ok"], true);
  json downloaded = callFromPage("download", {{"url", service.url("/bundles/preview.zip")},
                                              {"version", "9.0.0"},
                                              {"checksum", signedChecksum("preview.zip")}});
  ASSERT_EQ(downloaded["ok"], true) << downloaded.dump();
  eval("Halvio.Plugins.HalvioUpdater.set({id: '" + downloaded["data"]["id"].get<std::string>() + "'}); null");
  EXPECT_TRUE(shows("preview"));
  ASSERT_TRUE(awaitDialog("Preview started", "preview-started"));
  EXPECT_EQ(dialogText(platform::ui::gtk::kAlertMessage), "Shake to open menu.");
  tap("Got it");

  chord();
  ASSERT_TRUE(awaitDialog("Preview App Menu", "preview-menu"));
  tap("Leave test app");
  EXPECT_TRUE(shows("builtin"));
  ASSERT_TRUE(pumpUntil([&] { return liveState() == before; }, 10s)) << liveState().dump() << "\n" << before.dump();

  // No session now: the chord opens the channel selector (after the cooldown).
  gtkt::pumpFor(1300ms);
  chord();
  ASSERT_TRUE(awaitDialog("Select Channel", "channel-selector"));
  tap("beta");
  ASSERT_TRUE(awaitDialog("Update Ready", "update-ready"));
  tap("Reload Now");
  EXPECT_TRUE(shows("beta"));
  EXPECT_EQ(platform::UserDefaults::engine().string("HalvioUpdater.defaultChannel"), "beta");
}

// A payload address with a user name and password, or with a host name no DNS name could be, is
// refused from the page with its reason, and nothing of a session begins.
TEST_F(PreviewWindowTest, APayloadAddressWithCredentialsOrAHugeHostIsRefused) {
  configureTools({{"allowPreview", true}});
  open();
  // A first launch's housekeeping (a new native build resets to builtin) writes the fallback
  // pointer on its own thread: the state compared is the one after it.
  ASSERT_TRUE(pumpUntil([&] { return liveState()["pastVersion"] == "builtin"; }, 30s)) << liveState().dump();
  const json before = liveState();
  struct Case {
    std::string payloadUrl;
    std::string error;
  };
  const Case cases[] = {
      {"https://tester:secret@127.0.0.1:9/p.json", "Invalid preview payloadUrl: it carries a user name or password"},
      {"https://" + std::string(70 * 1024, 'h') + ".test/p.json",
       "Invalid preview payloadUrl: its host name is longer than 253 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payloadUrl.substr(0, 40));
    const json answer = callFromPage("startPreviewSession", {{"appId", "org.halvio.preview"}, {"payloadUrl", c.payloadUrl}});
    EXPECT_EQ(answer, (json{{"ok", false}, {"message", c.error}}));
    EXPECT_FALSE(platform::UserDefaults::engine().object(PreviewSessions::previewSessionDefaultsKey));
    EXPECT_FALSE(platform::UserDefaults::engine().object(PreviewSessions::previewPayloadUrlDefaultsKey));
    EXPECT_EQ(liveState(), before);
  }
  EXPECT_TRUE(shows("builtin"));
}

TEST_F(PreviewWindowTest, ThreeTouchesPinchingOpenTheChannelSelector) {
  configureTools({{"allowShakeChannelSelector", true}, {"shakeMenuGesture", "threeFingerPinch"}});
  open();
  chord();
  gtkt::pumpFor(300ms);
  EXPECT_FALSE(dialog()) << "the chord is not the gesture here";
  touch(GDK_TOUCH_BEGIN, 1, 300, 200);
  touch(GDK_TOUCH_BEGIN, 2, 400, 200);
  touch(GDK_TOUCH_BEGIN, 3, 500, 200);
  touch(GDK_TOUCH_UPDATE, 1, 280, 200);
  touch(GDK_TOUCH_UPDATE, 3, 520, 200);
  for (std::uintptr_t finger : {1, 2, 3}) touch(GDK_TOUCH_END, finger, 400, 200);
  ASSERT_TRUE(awaitDialog("Select Channel", "pinch-channel-selector"));
  tap("Cancel");
}

}  // namespace
}  // namespace updater::plugin::test
