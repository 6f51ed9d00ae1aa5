// What every component of the update plugin shares: the plugin it belongs to (for the bridge, the
// configuration and a lifetime token), the environment, the engine's core, the plugin's logger and
// the run-time fields that page methods write and other threads read.
//
// Thread-safety: the fields sit behind one mutex (read a copy with fields(), change them with
// update()); the logger is made once. Closures that outlive a call hold `alive()` weakly and do
// nothing once the plugin is gone; whileAlive() wraps one so.
#pragma once

#include "updater/plugin/base/PluginEnvironment.h"
#include "updater/plugin/base/SemanticVersion.h"
#include "updater/plugin/base/StartupConfiguration.h"

#include "updater/DrovikUpdater.h"
#include "updater/Logger.h"

#include <runtime/Bridge.h>
#include <runtime/Plugin.h>
#include <runtime/PluginConfig.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace updater::plugin {

// A closure that may outlive the plugin: each call runs `fn` only while the plugin lives, and holds
// the plugin (and so every component) until `fn` returns. Made by UpdaterContext::whileAlive.
template <class Fn>
class WhileAlive {
 public:
  WhileAlive(std::weak_ptr<runtime::Plugin> alive, Fn fn) : alive_(std::move(alive)), fn_(std::move(fn)) {}

  template <class... Args>
  void operator()(Args&&... args) const {
    if (auto plugin = alive_.lock()) fn_(std::forward<Args>(args)...);
  }

 private:
  std::weak_ptr<runtime::Plugin> alive_;
  Fn fn_;
};

// The plugin's fields that change at run time.
struct UpdaterFields {
  StartupConfiguration settings;            // as read at start-up; page methods change a few
  std::string updateUrl;                    // changed by setUpdateUrl
  SemanticVersion currentVersionNative;     // "0.0.0" until start-up parses one
  std::string currentBuildVersion = "0";
  bool shakeMenuEnabled = false;
  bool shakeChannelSelectorEnabled = false;
  bool previewSessionEnabled = false;
  bool previewSessionAlertPending = false;
  bool isLeavingPreviewForIncomingLink = false;
  bool defaultChannelCleanupMustRetry = false;
};

class UpdaterContext {
 public:
  static constexpr const char* kLoggerTag = "✨  DrovikUpdater";
  static constexpr const char* kPluginVersion = "8.51.14";

  UpdaterContext(runtime::Plugin& owner, PluginEnvironment environment);
  UpdaterContext(const UpdaterContext&) = delete;
  UpdaterContext& operator=(const UpdaterContext&) = delete;

  const PluginEnvironment& environment() const { return environment_; }
  const std::shared_ptr<DrovikUpdater>& core() const { return core_; }
  platform::UserDefaults& defaults() const { return core_->defaults(); }
  // The engine's one logger, tagged for the plugin; start-up chooses the system log ("osLogging")
  // and points its console sink at the page.
  Logger& logger() const { return core_->logger(); }

  std::shared_ptr<runtime::Bridge> bridge() const { return owner_.bridge(); }
  runtime::PluginConfig config() const { return owner_.getConfig(); }
  runtime::Plugin& owner() const { return owner_; }
  // A token that keeps the plugin (and so every component) alive while held.
  std::weak_ptr<runtime::Plugin> alive() const { return owner_.weak_from_this(); }
  // `fn` for a closure that may outlive the plugin (see WhileAlive).
  template <class Fn>
  WhileAlive<Fn> whileAlive(Fn fn) const {
    return WhileAlive<Fn>(alive(), std::move(fn));
  }

  UpdaterFields fields() const;
  void update(const std::function<void(UpdaterFields&)>& change);
  // One value read under the lock, without copying the rest (for the frequent page calls).
  template <typename Read>
  auto read(Read readField) const {
    std::lock_guard lock(mutex_);
    return readField(fields_);
  }

  // A text for the page (an error, a console line): the container's paths in it named relative to
  // the container, so the page is not told where the application's files lie.
  std::string forPage(std::string_view text) const;
  // Resolves `call` with `data` (with nothing when null) once every change made so far is on the
  // engine store's disk; rejects it with `notWritten` and the system's reason when that write
  // failed. Blocks until the write is done.
  void resolveWhenWritten(const runtime::Plugin::CallPtr& call, const nlohmann::json& data = nullptr,
                          const char* notWritten = BundleStore::kNotWrittenMessage) const;
  // What a call that changed a setting of the engine is rejected with when it did not reach the disk.
  static constexpr const char* kSettingsNotWritten = "Could not write the settings to disk: ";

  // The folder of the current bundle: the builtin folder for "builtin", else its store folder.
  std::filesystem::path currentBundlePath() const;
  // A preview session is on, or being left for an incoming link, or the core runs a preview bundle:
  // the automatic update work stands aside.
  bool previewInForce() const;

 private:
  runtime::Plugin& owner_;
  const PluginEnvironment environment_;
  std::shared_ptr<DrovikUpdater> core_;
  mutable std::mutex mutex_;
  UpdaterFields fields_;
};

}  // namespace updater::plugin
