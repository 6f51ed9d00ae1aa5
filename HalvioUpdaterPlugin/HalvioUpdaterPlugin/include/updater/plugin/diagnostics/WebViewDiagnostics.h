// The plugin's hold on web-view error reporting: the one reporter, made and installed at start-up,
// and the page method "reportWebViewError" that hands reports to it.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include "updater/plugin/base/UpdaterContext.h"
#include "updater/plugin/diagnostics/WebViewStatsReporter.h"

#include <runtime/PluginCall.h>

#include <memory>
#include <mutex>

namespace updater::plugin {

class WebViewDiagnostics {
 public:
  using CallPtr = std::shared_ptr<runtime::PluginCall>;

  explicit WebViewDiagnostics(UpdaterContext& context) : context_(context) {}

  // Makes the reporter and, when the bridge has a web view, installs its page script.
  void makeWebViewStatsReporter();
  std::shared_ptr<WebViewStatsReporter> webViewStatsReporter() const;

  // Resolves with no data; a report reaches the statistics once a reporter exists.
  void reportWebViewError(const CallPtr& call);

 private:
  UpdaterContext& context_;
  mutable std::mutex mutex_;
  std::shared_ptr<WebViewStatsReporter> reporter_;
};

}  // namespace updater::plugin
