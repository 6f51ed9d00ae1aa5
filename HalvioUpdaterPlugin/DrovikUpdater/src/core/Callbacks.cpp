/*
 * Hands events and download progress to whichever callbacks are currently installed, doing nothing
 * when none is; notify calls on the caller's thread, while progress reaches its callback on the
 * main thread.
 */
#include "updater/Callbacks.h"

#include <platform/Dispatch.h>

namespace updater {

void Callbacks::notify(const std::string& eventName, const nlohmann::json& payload) const {
  if (auto callback = notifyListeners()) callback(eventName, payload);
}

void Callbacks::emitDownloadProgress(const std::string& bundleId, int percent, bool ignoreMultipleOfTen,
                                     const std::optional<BundleInfo>& bundle) const {
  if (platform::dispatch::isMainThread()) {
    if (auto callback = notifyDownloadRaw()) callback(bundleId, percent, ignoreMultipleOfTen, bundle);
    return;
  }
  // The weak pointer lets a queued report be dropped once the object is gone.
  platform::dispatch::mainQueue().async([weak = weak_from_this(), bundleId, percent, ignoreMultipleOfTen, bundle] {
    auto self = weak.lock();
    if (!self) return;
    if (auto callback = self->notifyDownloadRaw()) callback(bundleId, percent, ignoreMultipleOfTen, bundle);
  });
}

}  // namespace updater
