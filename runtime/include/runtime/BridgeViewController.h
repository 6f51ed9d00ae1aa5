// The view controller that owns the web view and the bridge. The WebKitGTK host implements it;
// tests use RecordingViewController.
//
// Thread-safety: call on the main thread, except bridge() and instanceDescriptor(), which are safe
// from any thread in every implementation.
#pragma once

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

namespace platform::ui {
class Presenter;
}

namespace runtime {

class Bridge;
class WebView;

struct InstanceDescriptor {
  nlohmann::json legacyConfig = nlohmann::json::object();  // may name the application under "appId"
  std::optional<std::string> serverURL;
};

class BridgeViewController {
 public:
  virtual ~BridgeViewController() = default;

  virtual std::shared_ptr<Bridge> bridge() const = 0;
  virtual std::shared_ptr<WebView> webView() const = 0;
  // Serves later page loads from the folder and reloads the page.
  virtual void setServerBasePathWithPath(const std::string& path) = 0;
  // By default, from the bridge's instance configuration (empty without a bridge).
  virtual InstanceDescriptor instanceDescriptor() const;
  // What presents sheets over this controller's window; null when there is no window to present in.
  virtual std::shared_ptr<platform::ui::Presenter> presenter() const { return nullptr; }
};

}  // namespace runtime
