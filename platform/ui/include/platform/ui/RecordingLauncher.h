// A Launcher for tests: records what would be opened and opens nothing. failWith makes every
// later launch fail with that description.
#pragma once

#include "platform/ui/Launcher.h"

#include <mutex>

namespace platform::ui {

class RecordingLauncher : public Launcher {
 public:
  struct Launch {
    std::string applicationId;  // empty: the default application
    std::vector<std::string> uris;

    bool operator==(const Launch&) const = default;
  };

  std::optional<std::string> openWithDefaultApplication(const std::string& uri) override {
    return record({"", {uri}});
  }
  std::optional<std::string> openWithApplication(const std::string& applicationId,
                                                 const std::vector<std::string>& uris) override {
    return record({applicationId, uris});
  }

  void failWith(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
  }
  std::vector<Launch> launches() const {
    std::lock_guard lock(mutex_);
    return launches_;
  }

 private:
  std::optional<std::string> record(Launch launch) {
    std::lock_guard lock(mutex_);
    if (error_) return error_;
    launches_.push_back(std::move(launch));
    return std::nullopt;
  }

  mutable std::mutex mutex_;
  std::optional<std::string> error_;
  std::vector<Launch> launches_;
};

}  // namespace platform::ui
