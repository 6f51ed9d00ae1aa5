// The application delegate. Its life-cycle hooks are deliberately empty: plugins hear the
// application's state through the notification centre, which the window posts to.
#pragma once

#include <functional>
#include <memory>
#include <string>

typedef struct _GtkWindow GtkWindow;

namespace runtime {
struct SceneSession;
}

namespace shell {

class SceneDelegate;

struct SceneConfiguration {
  std::string name;
  std::string role;
  std::function<std::shared_ptr<SceneDelegate>()> delegateClass;
};

class AppDelegate {
 public:
  AppDelegate() = default;
  ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  bool didFinishLaunching() { return true; }
  void willResignActive() {}
  void didEnterBackground() {}
  void willEnterForeground() {}
  void didBecomeActive() {}
  void willTerminate() {}
  // "Default Configuration", the session's role, and SceneDelegate as the delegate.
  SceneConfiguration configurationForConnectingSceneSession(const runtime::SceneSession& session);

  GtkWindow* window() const { return window_; }
  // Takes a reference to the new window before dropping the old one.
  void setWindow(GtkWindow* window);

 private:
  GtkWindow* window_ = nullptr;
};

}  // namespace shell
