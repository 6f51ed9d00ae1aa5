/*
 * Keeps one counted reference to the current window and describes a connecting scene, with a
 * factory that makes a new SceneDelegate on each call.
 */
#include "shell/AppDelegate.h"

#include "runtime/SceneDelegateProxy.h"
#include "shell/SceneDelegate.h"

#include <gtk/gtk.h>

namespace shell {

// Setting null drops the reference still held.
AppDelegate::~AppDelegate() { setWindow(nullptr); }

SceneConfiguration AppDelegate::configurationForConnectingSceneSession(const runtime::SceneSession& session) {
  return SceneConfiguration{"Default Configuration", session.role, [] { return std::make_shared<SceneDelegate>(); }};
}

void AppDelegate::setWindow(GtkWindow* window) {
  if (window) g_object_ref(window);
  if (window_) g_object_unref(window_);
  window_ = window;
}

}  // namespace shell
