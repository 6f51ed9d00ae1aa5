// A notification centre: observers register for a name and hear every post of it.
//
// Thread-safe: observers may be added, removed and notifications posted from any thread. A block
// observer runs on the posting thread, or on the main queue when it asked for that. An observer
// removed before a post never hears it; removal from inside a callback is allowed. An observer
// that throws is logged (platform::atBoundary) and the others still hear the post.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// Names of the application-state notifications and of the runtime's URL notifications.
namespace notifications {
inline constexpr const char* kDidEnterBackground = "UIApplicationDidEnterBackgroundNotification";
inline constexpr const char* kWillEnterForeground = "UIApplicationWillEnterForegroundNotification";
inline constexpr const char* kDidBecomeActive = "UIApplicationDidBecomeActiveNotification";
inline constexpr const char* kWillResignActive = "UIApplicationWillResignActiveNotification";
inline constexpr const char* kWillTerminate = "UIApplicationWillTerminateNotification";
inline constexpr const char* kDidReceiveMemoryWarning = "UIApplicationDidReceiveMemoryWarningNotification";
// Object: {"url": text, "options": dictionary}.
inline constexpr const char* kHalvioOpenURL = "halvioOpenURL";
// Object: {"url": text}.
inline constexpr const char* kHalvioOpenUniversalLink = "halvioOpenUniversalLink";
// The update plugin told the page "appReady": the launch or an update run is over. Object:
// {"status": text, "outcome": one of the kUpdate... texts below}.
inline constexpr const char* kHalvioUpdaterAppReady = "halvioUpdaterAppReady";
// What the run did, for whoever ends on it (the shell's exit status after --update-now).
inline constexpr const char* kUpdateApplied = "applied";  // a new bundle is shown and reported ready
inline constexpr const char* kUpdateNothing = "nothing";  // nothing newer offered, or updates are off
inline constexpr const char* kUpdateWaiting = "waiting";  // fetched, applied later (delays, the background, onlyDownload)
inline constexpr const char* kUpdateRefused = "refused";  // offered, but its checksum or signature refused it
inline constexpr const char* kUpdateFailed = "failed";    // the check or the download failed, or the new page never reported ready
}  // namespace notifications

struct Notification {
  std::string name;
  nlohmann::json object;  // null when the poster sent none
};

class NotificationCenter {
 public:
  using Token = std::uint64_t;
  using Block = std::function<void(const Notification&)>;

  // The process-wide centre.
  static NotificationCenter& defaultCenter();

  NotificationCenter() = default;
  NotificationCenter(const NotificationCenter&) = delete;
  NotificationCenter& operator=(const NotificationCenter&) = delete;

  // Block style. Returns the token that removes the observer.
  Token addObserver(const std::string& name, Block block, bool onMainQueue = false);

  // Target/action style: the target is held weakly; once it is gone the observer is dropped.
  template <typename Target>
  Token addObserver(const std::string& name, const std::shared_ptr<Target>& target,
                    void (Target::*action)(const Notification&), bool onMainQueue = false) {
    std::weak_ptr<Target> weak = target;
    return addObserver(
        name,
        [weak, action](const Notification& n) {
          if (auto strong = weak.lock()) ((*strong).*action)(n);
        },
        onMainQueue);
  }

  void removeObserver(Token token);

  // Delivers to the observers registered for `name` at the time of the post.
  void post(const std::string& name, const nlohmann::json& object = nullptr);

  std::size_t observerCount(const std::string& name) const;

 private:
  struct Observer {
    Token token;
    std::string name;
    std::shared_ptr<Block> block;
    bool onMainQueue;
  };
  mutable std::mutex mutex_;
  Token nextToken_ = 1;
  std::vector<Observer> observers_;
};

}  // namespace platform
