// The web view as plugins see it. The WebKitGTK host implements it; tests use RecordingWebView.
//
// Thread-safety: call every method on the main thread (the real view can only be touched there);
// completions run on main.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>

namespace runtime {

struct JavaScriptResult {
  nlohmann::json value;              // the script's value, null when it has none
  std::optional<std::string> error;  // set when the evaluation failed

  bool ok() const { return !error.has_value(); }
};

class WebView {
 public:
  using JavaScriptCompletion = std::function<void(const JavaScriptResult& result)>;

  virtual ~WebView() = default;

  virtual void loadURL(const std::string& url) = 0;
  // The URL of the current page; empty before the first load.
  virtual std::string url() const = 0;
  virtual void reload() = 0;
  // Adds a script that runs at document start in the main frame only, for every later page load of
  // the application's own origins (never in a page of another origin). Scripts run in the order
  // they were added, after the bridge's own.
  virtual void addUserScript(const std::string& source) = 0;
  // Evaluates the script in the current page; the completion, if any, gets its value or error.
  virtual void evaluateJavaScript(const std::string& script, JavaScriptCompletion completion = nullptr) = 0;
};

}  // namespace runtime
