// Keeps a stream of answers from running ahead of the page. Answers travel to the page through the
// main queue and the web view, which buffer whatever is sent; a fast reader would fill memory with
// a whole file's worth of answers. After every `window` bytes of answers, a no-op script is sent
// the same way; its completion means the page has run every answer before it. The stream waits
// for the previous such mark before it sends the next, so at most about two windows are in flight.
#pragma once

#include <platform/Dispatch.h>
#include <runtime/Bridge.h>
#include <runtime/WebView.h>

#include <chrono>
#include <cstddef>
#include <memory>

namespace fsplugin {

class PageDeliveryPacer {
 public:
  static constexpr std::size_t kWindow = 4 * 1024 * 1024;
  // A page that stops answering (closed, reloading) does not hold the stream forever.
  static constexpr std::chrono::seconds kPatience{30};

  explicit PageDeliveryPacer(std::weak_ptr<runtime::Bridge> bridge, std::size_t window = kWindow)
      : bridge_(std::move(bridge)), window_(window) {}

  // After an answer of `bytes` bytes has been made.
  void answered(std::size_t bytes) {
    sinceMark_ += bytes;
    if (sinceMark_ < window_) return;
    sinceMark_ = 0;
    if (mark_) mark_->waitFor(kPatience);
    mark_ = std::make_shared<platform::dispatch::Semaphore>();
    platform::dispatch::mainQueue().async([bridge = bridge_, mark = mark_] {
      auto strong = bridge.lock();
      auto view = strong ? strong->webView() : nullptr;
      if (!view) return mark->signal();
      view->evaluateJavaScript("0", [mark](const runtime::JavaScriptResult&) { mark->signal(); });
    });
  }

 private:
  std::weak_ptr<runtime::Bridge> bridge_;
  std::size_t window_;
  std::size_t sinceMark_ = 0;
  std::shared_ptr<platform::dispatch::Semaphore> mark_;
};

}  // namespace fsplugin
