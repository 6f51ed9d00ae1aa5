// A view controller without a window, for tests. setServerBasePathWithPath behaves like the real
// one (sets the bridge's server base path, reloads the web view) and records the path.
//
// Thread-safe. Holds the bridge and the web view weakly: the host owns all three.
#pragma once

#include "runtime/BridgeViewController.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace runtime {

class RecordingViewController : public BridgeViewController {
 public:
  RecordingViewController(const std::shared_ptr<Bridge>& bridge, const std::shared_ptr<WebView>& webView);

  std::shared_ptr<Bridge> bridge() const override;
  std::shared_ptr<WebView> webView() const override;
  void setServerBasePathWithPath(const std::string& path) override;
  // Null until a test sets one (a platform::ui::ScriptedPresenter, say).
  std::shared_ptr<platform::ui::Presenter> presenter() const override;
  void setPresenter(std::shared_ptr<platform::ui::Presenter> presenter);

  std::vector<std::string> serverBasePathCalls() const;

 private:
  std::weak_ptr<Bridge> bridge_;
  std::weak_ptr<WebView> webView_;
  mutable std::mutex mutex_;
  std::vector<std::string> serverBasePathCalls_;
  std::shared_ptr<platform::ui::Presenter> presenter_;
};

}  // namespace runtime
