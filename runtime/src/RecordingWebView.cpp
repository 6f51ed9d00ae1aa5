/*
 * Acts as a web view that loads and runs nothing: it notes the URLs, scripts and reloads asked of
 * it under one mutex and hands out copies, so a reader's list does not change while other threads
 * add to it.
 */
#include "runtime/RecordingWebView.h"

#include <platform/Dispatch.h>

namespace runtime {

void RecordingWebView::loadURL(const std::string& url) {
  std::lock_guard lock(mutex_);
  loadedURLs_.push_back(url);
}

std::string RecordingWebView::url() const {
  std::lock_guard lock(mutex_);
  return loadedURLs_.empty() ? std::string() : loadedURLs_.back();
}

void RecordingWebView::reload() {
  std::lock_guard lock(mutex_);
  ++reloadCount_;
}

void RecordingWebView::addUserScript(const std::string& source) {
  std::lock_guard lock(mutex_);
  userScripts_.push_back(source);
}

void RecordingWebView::evaluateJavaScript(const std::string& script, JavaScriptCompletion completion) {
  {
    std::lock_guard lock(mutex_);
    evaluatedScripts_.push_back(script);
  }
  // Nothing is evaluated, so the completion gets a default result. It is queued on the main queue
  // and not called here, which keeps it outside the lock.
  if (completion) {
    platform::dispatch::mainQueue().async([completion = std::move(completion)] { completion(JavaScriptResult{}); });
  }
}

std::vector<std::string> RecordingWebView::loadedURLs() const {
  std::lock_guard lock(mutex_);
  return loadedURLs_;
}

int RecordingWebView::reloadCount() const {
  std::lock_guard lock(mutex_);
  return reloadCount_;
}

std::vector<std::string> RecordingWebView::userScripts() const {
  std::lock_guard lock(mutex_);
  return userScripts_;
}

std::vector<std::string> RecordingWebView::evaluatedScripts() const {
  std::lock_guard lock(mutex_);
  return evaluatedScripts_;
}

}  // namespace runtime
