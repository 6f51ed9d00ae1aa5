// The previews kept on the device, for the tester's page: the listing with the current and the
// live bundle, the deletion of a preview (its bundle too when that is safe), and the check and
// update of a preview from its payload address.
//
// Thread-safety: every method may be called from any thread; the payload fetch and the download
// run on a global queue.
#pragma once

#include "updater/plugin/base/UpdaterContext.h"
#include "updater/plugin/bundles/BundleReloader.h"
#include "updater/plugin/previews/PreviewPayloadClient.h"
#include "updater/plugin/previews/PreviewRegistry.h"
#include "updater/plugin/previews/PreviewSessions.h"

#include <runtime/PluginCall.h>

#include <memory>
#include <string>

namespace updater::plugin {

class PreviewLibrary {
 public:
  using CallPtr = std::shared_ptr<runtime::PluginCall>;

  struct Parts {
    UpdaterContext& context;
    PreviewRegistry& registry;
    PreviewPayloadClient& payloads;
    PreviewSessions& sessions;
    BundleReloader& reloader;
  };

  explicit PreviewLibrary(Parts parts) : p_(parts) {}

  void listPreviews(const CallPtr& call);
  void deletePreview(const CallPtr& call);
  void checkPreviewUpdate(const CallPtr& call);
  void updatePreview(const CallPtr& call);

  // The worker body of the last two: the update result, or throws with the failure.
  nlohmann::json runPreviewUpdate(const std::string& url, const std::string& id, bool apply, const nlohmann::json& entry);

 private:
  void startPreviewUpdate(const CallPtr& call, bool apply);
  bool allowed() const;

  Parts p_;
};

}  // namespace updater::plugin
