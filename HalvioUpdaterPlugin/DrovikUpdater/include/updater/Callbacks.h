// The slots through which the engine reports to its owner (the plugin): progress, events, and the
// hook that runs before a download starts. Empty slots do nothing.
//
// Thread-safety: every method may be called from any thread. The slots sit behind one mutex;
// callbacks are copied out under it and called outside it. The slots store the functions as given,
// so an owner of the engine must capture itself weakly, or it keeps itself alive.
#pragma once

#include "updater/records/BundleInfo.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace updater {

class Callbacks : public std::enable_shared_from_this<Callbacks> {
 public:
  using NotifyDownloadRaw = std::function<void(const std::string& bundleId, int percent, bool ignoreMultipleOfTen,
                                               const std::optional<BundleInfo>& bundle)>;
  using NotifyDownload = std::function<void(const std::string& bundleId, int percent)>;
  using NotifyListeners = std::function<void(const std::string& eventName, const nlohmann::json& payload)>;
  using BeforeDownload = std::function<void()>;

  BeforeDownload beforeDownload() const { return read(beforeDownload_); }
  void setBeforeDownload(BeforeDownload callback) { write(beforeDownload_, std::move(callback)); }
  NotifyDownloadRaw notifyDownloadRaw() const { return read(notifyDownloadRaw_); }
  void setNotifyDownloadRaw(NotifyDownloadRaw callback) { write(notifyDownloadRaw_, std::move(callback)); }
  NotifyDownload notifyDownload() const { return read(notifyDownload_); }
  void setNotifyDownload(NotifyDownload callback) { write(notifyDownload_, std::move(callback)); }
  NotifyListeners notifyListeners() const { return read(notifyListeners_); }
  void setNotifyListeners(NotifyListeners callback) { write(notifyListeners_, std::move(callback)); }

  // Calls the listeners' slot when one is set.
  void notify(const std::string& eventName, const nlohmann::json& payload) const;
  // Progress always reaches notifyDownloadRaw on the main thread: at once when called there, else
  // through a main-queue task that reads the slot when it runs (and does nothing once the slots are gone).
  void emitDownloadProgress(const std::string& bundleId, int percent, bool ignoreMultipleOfTen,
                            const std::optional<BundleInfo>& bundle) const;

 private:
  template <typename T>
  T read(const T& slot) const {
    std::lock_guard lock(mutex_);
    return slot;
  }
  template <typename T>
  void write(T& slot, T value) {
    std::lock_guard lock(mutex_);
    slot = std::move(value);
  }

  mutable std::mutex mutex_;
  BeforeDownload beforeDownload_;
  NotifyDownloadRaw notifyDownloadRaw_;
  NotifyDownload notifyDownload_;
  NotifyListeners notifyListeners_;
};

}  // namespace updater
