#include "updater/plugin/diagnostics/WebViewDiagnostics.h"

#include <runtime/Bridge.h>
#include <runtime/PageFailures.h>
#include <runtime/UrlInText.h>

#include <optional>
#include <sstream>
#include <string>

namespace updater::plugin {

namespace {

struct Frame {
  std::string file, line;
};

// The script and line of a stack's first frame that names them ("f@app://localhost/js/a.js:3:9"),
// for a rejection, whose event names neither.
std::optional<Frame> firstFrame(const std::string& stack) {
  std::istringstream frames(stack);
  for (std::string frame; std::getline(frames, frame);) {
    const std::string location = frame.substr(frame.rfind('@') + 1);
    const std::size_t position = runtime::UrlInText::positionStart(location);
    if (position == location.size() || location.find("://") == std::string::npos) continue;
    const std::string numbers = location.substr(position + 1);  // "line:column" or "line"
    return Frame{location.substr(0, position), numbers.substr(0, numbers.find(':'))};
  }
  return std::nullopt;
}

// Script errors and rejections go to the terminal as well: they are what a page that stops
// halfway did. The page's other reports (loads, failed resources, whose missing files the app
// scheme names) are for the statistics alone.
void sayOnTerminal(runtime::PageFailures& failures, const runtime::PluginCall& call) {
  const std::string type = call.getString("type").value_or("javascript_error");
  const std::string message = call.getString("message").value_or("");
  if (type == "javascript_error") {
    const std::string file = call.getString("source").value_or("");
    const std::string line = call.getString("line").value_or(call.getString("lineno").value_or(""));
    failures.uncaughtError(message, {file, line});
  } else if (type == "unhandled_rejection") {
    const auto frame = firstFrame(call.getString("stack").value_or(""));
    failures.unhandledRejection(message, frame ? runtime::PageFailures::Place{frame->file, frame->line}
                                               : runtime::PageFailures::Place{});
  }
}

}  // namespace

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
  if (auto bridge = context_.bridge()) sayOnTerminal(*bridge->pageFailures(), *call);
  auto reporter = webViewStatsReporter();
  if (!reporter) {
    call->resolve();
    return;
  }
  reporter->reportWebViewErrorStats(call);
}

}  // namespace updater::plugin
