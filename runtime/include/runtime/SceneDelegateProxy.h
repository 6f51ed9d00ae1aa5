// Where the shell hands scene events to the runtime. The runtime turns URL opens and universal
// links into notifications on platform::NotificationCenter::defaultCenter():
//   kHalvioOpenURL            {"url": text, "options": object}, one per URL context
//   kHalvioOpenUniversalLink  {"url": text}, for a browsing-web activity with a webpage URL
// The first URL of each open (and a universal link's URL) becomes
// ApplicationDelegateProxy::shared().lastURL().
//
// Thread-safety: safe from any thread; notifications are posted on the calling thread.
#pragma once

#include <nlohmann/json.hpp>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace runtime {

inline constexpr const char* kActivityTypeBrowsingWeb = "NSUserActivityTypeBrowsingWeb";

struct Scene {
  std::string identifier;
};

struct SceneSession {
  std::string persistentIdentifier;
  std::string role = "window";
};

struct OpenURLContext {
  std::string url;
  nlohmann::json options = nlohmann::json::object();
};

struct UserActivity {
  std::string activityType;
  std::optional<std::string> webpageURL;
};

// What the application was launched with.
struct ConnectionOptions {
  std::vector<OpenURLContext> urlContexts;
  std::vector<UserActivity> userActivities;
};

class SceneDelegateProxy {
 public:
  static SceneDelegateProxy& shared();

  // Launch URLs and activities are handled as if opened right after the connection; the first
  // launch URL context becomes lastURL.
  void willConnect(const Scene& scene, const SceneSession& session, const ConnectionOptions& options);
  void openURLContexts(const Scene& scene, const std::vector<OpenURLContext>& contexts);
  void continueUserActivity(const Scene& scene, const UserActivity& activity);

 private:
  SceneDelegateProxy() = default;
};

class ApplicationDelegateProxy {
 public:
  static ApplicationDelegateProxy& shared();

  // The URL the application was last opened with (the launch URL until another one comes), or none.
  std::optional<std::string> lastURL() const;
  void setLastURL(std::optional<std::string> url);

 private:
  ApplicationDelegateProxy() = default;
  mutable std::mutex mutex_;
  std::optional<std::string> lastURL_;
};

}  // namespace runtime
