// The bridge view controller of the application window: a WebKitWebView that shows the page from
// the app scheme, the bridge with every registered plugin, and the overlay layer drawn above the
// page (the splash screen).
//
// Only the application's own documents get the bridge: the page script and its token go into
// main-frame documents of the app origin ("app://localhost") or of the configured server URL's
// origin, the token is new for every such document, and a call is taken only from the document
// the main frame shows while it is one of those origins. Calls reach the message handler only
// through the host's relay in a script world of its own (js/bridge-relay.js), which the page script
// reaches through the top document's DOM: a frame of another origin reaches neither, whatever it
// was handed. A main-frame navigation elsewhere is not shown: http and https pages open in the
// desktop's default browser (ExternalURLOpener).
//
// Thread-safety: create and use on the main thread only (GTK), except bridge() and
// instanceDescriptor().
#pragma once

#include "runtime/BridgeViewController.h"
#include "runtime/WebView.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>

#include <nlohmann/json.hpp>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace platform {
class Container;
}

namespace runtime::webkit {

class WebKitBridgeViewController : public BridgeViewController,
                                   public std::enable_shared_from_this<WebKitBridgeViewController> {
 public:
  struct Settings {
    std::filesystem::path resources;     // "public", "halvio.config.json"
    std::filesystem::path websiteData;   // localStorage, IndexedDB, ...: one folder per application;
                                         // empty: kept in memory only, gone with the process
    std::filesystem::path websiteCache;  // the web view's caches (ignored when websiteData is empty)
    // What the command line asks of the plugins for one run (Bridge::launchOptions); null: nothing.
    nlohmann::json launchOptions;

    // The application's resources, and website data under its Library and Library/Caches.
    static Settings forContainer(const platform::Container& container);
  };

  // Reads the configuration from the shared container's resource folder, creates the registered
  // plugins, serves "public" from it, loads the plugins and the page. Throws platform::StartupError
  // when the configuration does not parse or "public/index.html" is missing.
  static std::shared_ptr<WebKitBridgeViewController> create();
  // The same with explicit folders.
  static std::shared_ptr<WebKitBridgeViewController> create(const Settings& settings);
  // The same with website data in memory only (tests that need no storage).
  static std::shared_ptr<WebKitBridgeViewController> create(const std::filesystem::path& resources);
  ~WebKitBridgeViewController() override;
  // Throws platform::StartupError when the folder has no builtin bundle ("public/index.html").
  static void checkResources(const std::filesystem::path& resources);

  std::shared_ptr<Bridge> bridge() const override;
  std::shared_ptr<WebView> webView() const override;
  void setServerBasePathWithPath(const std::string& path) override;
  // A platform::ui::gtk::GtkPresenter over this controller's window, made on first use.
  std::shared_ptr<platform::ui::Presenter> presenter() const override;

  // The widget to put in a window: the web view under the overlay layer.
  GtkWidget* view() const;
  WebKitWebView* webKitView() const;
  // Adds a widget above the page (full window), or removes it.
  void addOverlay(GtkWidget* widget);
  void removeOverlay(GtkWidget* widget);
  // The folder the page is served from now.
  std::filesystem::path serverBasePath() const;

  // Lets the web view write out what the page stored (localStorage, IndexedDB) and ends its
  // processes; `done` runs on main once that is over, or after `timeout` at the latest. The page is
  // gone afterwards. Call once, before the process ends.
  void finishWebContent(std::chrono::milliseconds timeout, std::function<void()> done);

  struct State;  // the source's own; public so that its WebKit callbacks can reach it

 private:
  explicit WebKitBridgeViewController(const Settings& settings);
  void start();
  std::unique_ptr<State> state_;
};

}  // namespace runtime::webkit
