// The scene delegate: makes the window of a connecting scene with a new bridge view controller at
// its root, and hands the scene's events unchanged to the runtime's scene-delegate proxy.
#pragma once

#include "runtime/SceneDelegateProxy.h"

#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

typedef struct _GtkApplication GtkApplication;
typedef struct _GtkWindow GtkWindow;

namespace runtime::webkit {
class WebKitBridgeViewController;
}

namespace shell {

// What the desktop calls a scene: one application window.
struct WindowScene {
  runtime::Scene scene;
  GtkApplication* application = nullptr;  // the window belongs to it; null when not a window scene
};

class SceneDelegate {
 public:
  SceneDelegate() = default;
  ~SceneDelegate();
  SceneDelegate(const SceneDelegate&) = delete;
  SceneDelegate& operator=(const SceneDelegate&) = delete;

  // Throws platform::StartupError when the runtime cannot show the builtin bundle.
  void willConnect(const WindowScene& scene, const runtime::SceneSession& session,
                   const runtime::ConnectionOptions& options);
  void openURLContexts(const WindowScene& scene, const std::vector<runtime::OpenURLContext>& contexts);
  void continueUserActivity(const WindowScene& scene, const runtime::UserActivity& activity);

  // What the command line asks of the plugins for this run (Bridge::launchOptions); set before
  // the scene connects.
  void setLaunchOptions(nlohmann::json options) { launchOptions_ = std::move(options); }

  GtkWindow* window() const { return window_; }
  void setWindow(GtkWindow* window);
  const std::shared_ptr<runtime::webkit::WebKitBridgeViewController>& rootViewController() const {
    return rootViewController_;
  }

 private:
  GtkWindow* window_ = nullptr;
  nlohmann::json launchOptions_;
  std::shared_ptr<runtime::webkit::WebKitBridgeViewController> rootViewController_;
};

}  // namespace shell
