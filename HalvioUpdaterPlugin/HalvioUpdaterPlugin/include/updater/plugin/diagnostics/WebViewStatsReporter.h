// Web-view error reporting: the page script (webview-error-reporter.js, beside this header's
// source) that every main-frame page of the application runs at document start, and the native
// side of its reports, which become one statistics event each, with URLs (also those in stack
// traces) stripped of credentials, queries, fragments and identifier-like path segments and every
// field cut to a fixed length and freed of control characters.
//
// Thread-safety: reportWebViewErrorStats may be called from any thread (it only reads the core and
// queues a statistic); install runs its web-view work on the main queue.
#pragma once

#include "updater/DrovikUpdater.h"

#include <runtime/PluginCall.h>
#include <runtime/WebView.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace updater::plugin {

class WebViewStatsReporter {
 public:
  using Report = std::map<std::string, std::string>;

  explicit WebViewStatsReporter(std::shared_ptr<DrovikUpdater> implementation) : implementation_(std::move(implementation)) {}

  // The page script, as embedded at build time.
  static const std::string& pageScript();

  // Adds the page script as a document-start user script of the main frame and runs it once in
  // the page that is there; only the first call on a reporter does anything.
  void install(const std::shared_ptr<runtime::WebView>& webView);
  bool installed() const { return installed_.load(); }

  // The page method "reportWebViewError": queues the statistic and resolves with no data.
  void reportWebViewErrorStats(const std::shared_ptr<runtime::PluginCall>& call);

  // The statistics action of a report type ("webview_javascript_error" for any unknown one).
  static std::string webViewErrorStatsAction(const std::string& type);
  // The metadata of a report's texts: each cut and freed of control characters, absent or empty
  // ones left out.
  static Report buildWebViewErrorMetadata(const Report& fields);
  // Without user, password, query and fragment, identifier-like path segments "redacted"; a text
  // that is no URL with a scheme and host loses its query and fragment only.
  static std::optional<std::string> sanitizeUrlForStats(const std::optional<std::string>& url);
  // Every URL in a stack trace sanitised so, the line and column after it kept.
  static std::string sanitizeStackForStats(const std::string& stack);
  static std::string redactIdPathSegments(const std::string& path);
  static std::string stripQueryAndFragment(const std::string& text);
  // The first `count` user-perceived characters of the text.
  static std::string prefixCharacters(const std::string& text, std::size_t count);

 private:
  std::shared_ptr<DrovikUpdater> implementation_;
  std::atomic<bool> installed_{false};
};

}  // namespace updater::plugin
