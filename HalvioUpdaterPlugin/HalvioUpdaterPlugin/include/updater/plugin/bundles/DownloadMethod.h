// The page's own download of a bundle, as one archive or file by file from a manifest, checked
// against its checksum by the engine before the page hears of it. The bundle is not activated here.
//
// A bundle whose checksum could not be verified never becomes activatable: the engine refuses it
// and leaves nothing of it behind.
//
// Thread-safety: `download` returns at once; the work runs on a global queue.
#pragma once

#include "updater/plugin/base/UpdaterContext.h"
#include "updater/plugin/base/UpdaterEvents.h"
#include "updater/plugin/launch/LaunchHousekeeping.h"

#include "updater/records/ManifestEntry.h"

#include <runtime/PluginCall.h>

#include <optional>
#include <string>
#include <vector>

namespace updater::plugin {

class DownloadMethod {
 public:
  using CallPtr = std::shared_ptr<runtime::PluginCall>;

  DownloadMethod(UpdaterContext& context, UpdaterEvents& events, LaunchHousekeeping& housekeeping)
      : context_(context), events_(events), housekeeping_(housekeeping) {}

  void download(const CallPtr& call);
  // Downloads and checks; throws with the page's message as what(). With `requireChecksum` an
  // archive must come with a checksum even when no public key is configured (previews, like the
  // automatic run, install nothing they cannot verify).
  BundleInfo downloadAndVerify(const std::string& url, const std::string& version, const std::string& sessionKey,
                               const std::string& checksum, const std::optional<std::vector<ManifestEntry>>& manifest,
                               bool requireChecksum = false);

 private:
  void downloadInBackground(const CallPtr& call, const std::string& url, const std::string& version,
                            const std::string& sessionKey, const std::string& checksum,
                            const std::optional<nlohmann::json>& manifest);

  UpdaterContext& context_;
  UpdaterEvents& events_;
  LaunchHousekeeping& housekeeping_;
};

}  // namespace updater::plugin
