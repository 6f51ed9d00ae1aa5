/*
 * Records each server base path it is given, then passes it to the bridge and reloads the web
 * view, holding both weakly so that it keeps neither alive.
 */
#include "runtime/RecordingViewController.h"

#include "runtime/Bridge.h"
#include "runtime/WebView.h"

namespace runtime {

RecordingViewController::RecordingViewController(const std::shared_ptr<Bridge>& bridge,
                                                 const std::shared_ptr<WebView>& webView)
    : bridge_(bridge), webView_(webView) {}

std::shared_ptr<Bridge> RecordingViewController::bridge() const { return bridge_.lock(); }

std::shared_ptr<WebView> RecordingViewController::webView() const { return webView_.lock(); }

void RecordingViewController::setServerBasePathWithPath(const std::string& path) {
  {
    // The lock covers the record alone, so the bridge or web view may call back into this object
    // without a deadlock.
    std::lock_guard lock(mutex_);
    serverBasePathCalls_.push_back(path);
  }
  // The path is set before the reload so that the reload comes after the change.
  if (auto owner = bridge()) owner->setServerBasePath(path);
  if (auto view = webView()) view->reload();
}

std::shared_ptr<platform::ui::Presenter> RecordingViewController::presenter() const {
  std::lock_guard lock(mutex_);
  return presenter_;
}

void RecordingViewController::setPresenter(std::shared_ptr<platform::ui::Presenter> presenter) {
  std::lock_guard lock(mutex_);
  presenter_ = std::move(presenter);
}

std::vector<std::string> RecordingViewController::serverBasePathCalls() const {
  std::lock_guard lock(mutex_);
  return serverBasePathCalls_;
}

}  // namespace runtime
