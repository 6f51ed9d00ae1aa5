// A web view without a page, for tests: it records what it is asked to do.
//
// Thread-safe (tests read the records from their own thread). Completions of evaluateJavaScript run
// on the main queue with a null value.
#pragma once

#include "runtime/WebView.h"

#include <mutex>
#include <string>
#include <vector>

namespace runtime {

class RecordingWebView : public WebView {
 public:
  void loadURL(const std::string& url) override;
  // The last loaded URL.
  std::string url() const override;
  void reload() override;
  void addUserScript(const std::string& source) override;
  void evaluateJavaScript(const std::string& script, JavaScriptCompletion completion = nullptr) override;

  std::vector<std::string> loadedURLs() const;
  int reloadCount() const;
  std::vector<std::string> userScripts() const;
  std::vector<std::string> evaluatedScripts() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> loadedURLs_;
  int reloadCount_ = 0;
  std::vector<std::string> userScripts_;
  std::vector<std::string> evaluatedScripts_;
};

}  // namespace runtime
