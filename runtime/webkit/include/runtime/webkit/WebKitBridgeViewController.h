// The bridge view controller of the application window: a WebKitWebView that shows the page from
// the app scheme, the bridge with every registered plugin, and the overlay layer drawn above the
// page (the splash screen).
//
// Thread-safety: create and use on the main thread only (GTK), except bridge() and
// instanceDescriptor().
#pragma once

#include "runtime/BridgeViewController.h"
#include "runtime/WebView.h"

#include <filesystem>
#include <memory>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _WebKitWebView WebKitWebView;

namespace runtime::webkit {

class WebKitBridgeViewController : public BridgeViewController,
                                   public std::enable_shared_from_this<WebKitBridgeViewController> {
 public:
  // Reads the configuration from the shared container's resource folder, creates the registered
  // plugins, serves "public" from it, loads the plugins and the page. Throws platform::StartupError
  // when the configuration does not parse or "public/index.html" is missing.
  static std::shared_ptr<WebKitBridgeViewController> create();
  // The same with an explicit resource folder (tests).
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

 private:
  struct State;
  explicit WebKitBridgeViewController(const std::filesystem::path& resources);
  void start();
  std::unique_ptr<State> state_;
};

}  // namespace runtime::webkit
