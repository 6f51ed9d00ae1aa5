/*
 * Keeps what the plugin's parts share: the environment, the engine core and a set of mutable
 * fields behind one mutex. Readers get a copy of the fields, and writers pass a function that runs
 * under the lock.
 */
#include "updater/plugin/base/UpdaterContext.h"

#include "updater/plugin/base/PluginHelpers.h"

namespace updater::plugin {

// The core is made from environment_ because the parameter has been moved from by then;
// environment_ must therefore be declared before core_.
UpdaterContext::UpdaterContext(runtime::Plugin& owner, PluginEnvironment environment)
    : owner_(owner), environment_(std::move(environment)), core_(DrovikUpdater::make(environment_.core)) {
  Logger& logger = core_->logger();
  logger.setTag(kLoggerTag);
  logger.setLevel(LogLevel::info);
  logger.setUseSyslog(true);
}

UpdaterFields UpdaterContext::fields() const {
  std::lock_guard lock(mutex_);
  return fields_;
}

void UpdaterContext::update(const std::function<void(UpdaterFields&)>& change) {
  std::lock_guard lock(mutex_);
  change(fields_);
}

void UpdaterContext::resolveWhenWritten(const runtime::Plugin::CallPtr& call, const nlohmann::json& data,
                                        const char* notWritten) const {
  // The page hears of success only after the core reports its state written; a failure rejects the
  // call, with the caller's text put before the reason.
  if (const auto failure = core_->awaitWritten()) call->reject(notWritten + *failure);
  else if (data.is_null()) call->resolve();
  else call->resolve(data);
}

std::string UpdaterContext::forPage(std::string_view text) const {
  return relativeToContainer(text, environment_.containerRoot);
}

std::filesystem::path UpdaterContext::currentBundlePath() const {
  const std::string id = core_->getCurrentBundleId();
  if (id == BundleInfo::ID_BUILTIN) return environment_.builtinFolder;
  // A current bundle without a known folder falls back to the built-in one.
  if (auto folder = core_->getBundleDirectory(id)) return *folder;
  return environment_.builtinFolder;
}

bool UpdaterContext::previewInForce() const {
  const bool plugin = read([](const UpdaterFields& f) { return f.previewSessionEnabled || f.isLeavingPreviewForIncomingLink; });
  return plugin || core_->previewSession();
}

}  // namespace updater::plugin
