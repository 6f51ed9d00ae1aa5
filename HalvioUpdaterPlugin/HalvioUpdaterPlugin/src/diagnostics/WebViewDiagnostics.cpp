#include "updater/plugin/diagnostics/WebViewDiagnostics.h"

namespace updater::plugin {

void WebViewDiagnostics::makeWebViewStatsReporter() {
  auto reporter = std::make_shared<WebViewStatsReporter>(context_.core());
  {
    std::lock_guard lock(mutex_);
    reporter_ = reporter;
  }
  auto bridge = context_.bridge();
  if (auto webView = bridge ? bridge->webView() : nullptr) reporter->install(webView);
}

std::shared_ptr<WebViewStatsReporter> WebViewDiagnostics::webViewStatsReporter() const {
  std::lock_guard lock(mutex_);
  return reporter_;
}

void WebViewDiagnostics::reportWebViewError(const CallPtr& call) {
  auto reporter = webViewStatsReporter();
  if (!reporter) {
    call->resolve();
    return;
  }
  reporter->reportWebViewErrorStats(call);
}

}  // namespace updater::plugin
