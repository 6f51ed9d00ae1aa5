/*
 * Brings the plugin up in a fixed order: settings, logging and identity first, then the core's
 * callbacks and endpoints, the default channel, checks on the current bundle, and finally the
 * first page, observers and update checks. load drives it all and fills the shared fields that
 * later steps and other components read, so moving a step can make it see old or empty values. A
 * missing version or application id ends load early, before observers are registered or a page
 * folder is set. Callbacks given to the core, the notification center and the main queue do
 * nothing once the plugin is gone.
 */
#include "updater/plugin/UpdaterStartup.h"

#include "updater/plugin/base/PluginHelpers.h"

#include <runtime/BridgeViewController.h>
#include <runtime/ConsoleMirror.h>
#include <runtime/RuntimeLog.h>
#include <runtime/WebView.h>

#include <platform/Dispatch.h>
#include <platform/JsonReader.h>

namespace updater::plugin {

namespace dispatch = platform::dispatch;
namespace fs = std::filesystem;

// Removes the tokens that registerObservers collected in observers_; those registered by deepLinks
// are not among them.
UpdaterStartup::~UpdaterStartup() {
  auto& center = platform::NotificationCenter::defaultCenter();
  for (auto token : observers_) center.removeObserver(token);
}

// Builds a self-running script that records the flag in localStorage and in a window global, then
// announces it with an event. Storage access may throw on some pages, so that error is swallowed
// and the global is still set. Where the CustomEvent constructor is missing, the older createEvent
// route is used.
std::string UpdaterStartup::keepUrlPathScript(bool enabled) {
  const std::string key = keepUrlPathFlagKey;
  const std::string flag = enabled ? "true" : "false";
  const std::string store = enabled ? "localStorage.setItem('" + key + "', '1');" : "localStorage.removeItem('" + key + "');";
  const std::string global = enabled ? "window.__drovikKeepUrlPathAfterReload = true;" : "delete window.__drovikKeepUrlPathAfterReload;";
  return "(function(){ try { " + store + " } catch (err) {} " + global +
         " var evt; try { evt = new CustomEvent('HalvioUpdaterKeepUrlPathAfterReload', { detail: { enabled: " + flag +
         " } }); } catch (e) { evt = document.createEvent('CustomEvent'); "
         "evt.initCustomEvent('HalvioUpdaterKeepUrlPathAfterReload', false, false, { enabled: " + flag +
         " }); } window.dispatchEvent(evt); })();";
}

// May be called from any thread: the web view and keepUrlPathFlagLastValue_ are touched on the
// main queue only. Without a web view nothing is recorded, so a later call can still register the
// script.
void UpdaterStartup::applyKeepUrlPathFlag(bool enabled) {
  const std::string script = keepUrlPathScript(enabled);
  dispatch::mainQueue().async(context_.whileAlive([this, enabled, script] {
    auto bridge = context_.bridge();
    auto webView = bridge ? bridge->webView() : nullptr;
    if (!webView) return;
    // The user script serves pages loaded later and is added only when the value changes, so
    // repeated calls do not pile up copies. The evaluation below serves the page already open and
    // runs every time.
    if (keepUrlPathFlagLastValue_ != enabled) {
      webView->addUserScript(script);
      keepUrlPathFlagLastValue_ = enabled;
    }
    webView->evaluateJavaScript(script);
  }));
}

// Returns false only when there is no bridge. A missing bundle folder is not a failure, because
// the builtin folder is served instead.
bool UpdaterStartup::initialLoad() {
  auto bridge = context_.bridge();
  if (!bridge) return false;
  if (context_.fields().settings.keepUrlPathAfterReload) applyKeepUrlPathFlag(true);
  auto core = context_.core();
  const std::string id = core->getCurrentBundleId();
  fs::path target = context_.environment().builtinFolder;
  if (id != BundleInfo::ID_BUILTIN) {
    auto folder = core->getBundleDirectory(id);
    // An unknown directory becomes an empty path, which the test below treats like a folder that
    // has vanished. The fallback changes only what is served here, not the core's current bundle
    // id.
    target = folder ? *folder : fs::path();
  }
  std::error_code ec;
  if (target.empty() || !fs::exists(target, ec)) {
    context_.logger().error("Initial load fail - file at path " + target.string() +
                            " doesn't exist. Defaulting to buildin!! " + id);
    target = context_.environment().builtinFolder;
  }
  context_.logger().info("Initial load " + id);
  bridge->setServerBasePath(target.string());
  return true;
}

void UpdaterStartup::registerObservers() {
  namespace n = platform::notifications;
  auto& center = platform::NotificationCenter::defaultCenter();
  // Wraps each action so that it runs only while the plugin is alive; the actions capture this and
  // would otherwise dangle.
  auto observe = [&](const char* name, std::function<void()> action) {
    observers_.push_back(center.addObserver(name, context_.whileAlive([action](const platform::Notification&) { action(); })));
  };
  observe(n::kDidEnterBackground, [this] { c_.lifecycle.appMovedToBackground(); });
  observe(n::kWillEnterForeground, [this] { c_.lifecycle.appMovedToForeground(); });
  observe(n::kWillTerminate, [this] { c_.housekeeping.appWillTerminate(); });
  observe(n::kDidReceiveMemoryWarning, [this] { c_.housekeeping.appDidReceiveMemoryWarning(); });
  c_.deepLinks.registerObservers();
}

// Works in three stages: clear what an earlier install left if persistence is off, put back a
// channel saved before a preview, then choose the channel for the core. Each stage relies on the
// stored state left by the one before.
void UpdaterStartup::decideDefaultChannel(bool buildChanged) {
  auto& logger = context_.logger();
  auto& state = c_.channelState;
  const auto fields = context_.fields();
  const bool persistOnReinstall = fields.settings.persistDefaultChannelOnReinstall;
  if (!persistOnReinstall) {
    // Clearing is due when the native build changed and resetWhenUpdate is on, or when the install
    // marker is missing. Example: stored build "41", running build "42" and resetWhenUpdate true
    // gives a clear.
    if ((buildChanged && fields.settings.resetWhenUpdate) || state.installMarkerMissing()) {
      if (state.clearFilesForReinstall()) {
        logger.info("Cleared persisted defaultChannel because reinstall persistence is disabled");
        state.ensureInstallMarker();
      } else {
        logger.warn("Cannot durably clear persisted defaultChannel");
        // If the files cannot be cleared, this flag makes the choice below ignore the persisted
        // channel, so an old value does not come back during this run.
        context_.update([](UpdaterFields& f) { f.defaultChannelCleanupMustRetry = true; });
        state.invalidateInstallMarkerForRetry();
      }
    } else {
      state.ensureInstallMarker();
    }
  } else {
    state.ensureInstallMarker();
  }
  // Read afresh because the fields copy taken at the top predates the update above.
  const bool mustRetry = context_.fields().defaultChannelCleanupMustRetry;
  if (!context_.fields().previewSessionEnabled && !mustRetry && state.hasDefaultChannelPreviewSnapshot()) {
    if (!state.restoreChannelAfterPreview()) logger.warn("Default channel preview restore remains pending");
  }
  const std::string configured = fields.settings.defaultChannel;
  // Read after the clean-up and the preview restore, so that it reflects what they left behind.
  const auto persisted = context_.defaults().string(DefaultChannelState::defaultChannelDefaultsKey);
  std::optional<DefaultChannelState::StateFile> file;
  if (auto url = state.stateFileURL()) state.withLock([&] { file = state.readStateFile(*url); });
  auto core = context_.core();
  // Order of preference: the configured channel while a clean-up is owed, then a readable state
  // file, then the value in the defaults, then the configured channel. A readable file without a
  // value also yields the configured channel. An unreadable file falls through to the defaults
  // only when persistence is on.
  if (mustRetry) {
    core->setDefaultChannel(configured);
    logger.warn("Using configured defaultChannel until persisted cleanup can retry");
  } else if (file && file->exists && file->readable) {
    state.setPersistedDefaultChannel(file->value);
    core->setDefaultChannel(file->value.value_or(configured));
    logger.info("Loaded persisted defaultChannel from local state");
  } else if (file && file->exists && !persistOnReinstall) {
    core->setDefaultChannel(configured);
    logger.warn("Ignoring unreadable persisted defaultChannel while reinstall persistence is disabled");
  } else if (persisted) {
    core->setDefaultChannel(*persisted);
    logger.info("Loaded persisted defaultChannel from setChannel()");
  } else {
    core->setDefaultChannel(configured);
  }
  // Writes the state file when there is none, or when it is unreadable and persistence is on.
  // While a clean-up is owed nothing is written, since that would store anew what should be
  // cleared.
  if (!mustRetry && (!file || !file->exists || (!file->readable && persistOnReinstall))) state.persistDefaultChannelState();
}

// Said on standard error with the configuration's other warnings: the engine's own warnings go to
// the system log only, and this is the answer to an option given on the command line.
void UpdaterStartup::reportUpdateNow(const StartupConfiguration& settings) {
  // Tested before the activity check, because in this mode the option falls short even with
  // automatic updates active.
  if (settings.autoUpdateMode == "onlyDownload") {
    runtime::logWarning("--update-now: \"autoUpdate\" is \"onlyDownload\" in halvio.config.json, so an update "
                        "found is downloaded and announced but never applied");
    return;
  }
  if (c_.activation.isAutoUpdateActive()) return;
  // The last branch finds the empty updateUrl by elimination. A new condition for automatic
  // updates needs its own branch here, or the warning would name the wrong cause.
  std::string why;
  if (context_.previewInForce()) why = "a preview session is on";
  else if (!settings.autoUpdate) why = "\"autoUpdate\" is " + context_.config().value("autoUpdate").dump() + " in halvio.config.json";
  else if (c_.activation.serverUrlConfigured()) why = "\"server\" names a \"url\" in halvio.config.json";
  else why = "\"updateUrl\" is empty";
  runtime::logWarning("--update-now has nothing to do: automatic updates are off (" + why + ")");
}

// Meant to run once per plugin, since it registers observers and starts the periodic timer.
void UpdaterStartup::load() {
  auto core = context_.core();
  auto& logger = context_.logger();
  auto& defaults = context_.defaults();
  const auto& env = context_.environment();
  auto bridge = context_.bridge();
  StartupConfiguration settings = StartupConfiguration::read(context_.config(), env.appVersionName);
  const bool updateNow =
      bridge && platform::jsonread::asBool(platform::jsonread::member(bridge->launchOptions(), "updateNow")).value_or(false);
  // Applied before the settings are copied into the shared fields, so that other components see
  // the changed values too.
  if (updateNow) settings.applyUpdateNow();

  // 1-2: console mirror and diagnostics reporter.
  auto webView = bridge ? bridge->webView() : nullptr;
  // Logging is set up first so that the messages of the later steps reach the page's console as
  // well.
  logger.setUseSyslog(settings.osLogging);
  if (!settings.disableJSLogging && webView) {
    // The page's console mirrors every line (queued on main, the view held weakly), with the
    // container's paths named relative to it.
    logger.setConsoleSink([mirror = runtime::makeConsoleMirror(webView), root = env.containerRoot](LogLevel level,
                                                                                                  const std::string& text) {
      mirror(consoleMethod(level), relativeToContainer(text, root));
    });
    logger.info("WebView set successfully for logging");
  } else {
    logger.error("Failed to get webView for logging");
  }
  c_.diagnostics.makeWebViewStatsReporter();
  // 3-7
  c_.readySignal.resetAppReadySignal();
  core->setDeviceID(env.deviceId ? env.deviceId() : "");
  if (settings.persistCustomId) {
    auto customId = defaults.string("HalvioUpdater.customId");
    if (customId && !customId->empty()) {
      core->setCustomId(*customId);
      logger.info("Loaded persisted customId");
    }
  }
  logger.info("init for device " + core->deviceID());
  // 8-11: versions.
  if (!settings.version) {
    logger.error("Cannot get version name");
    return;
  }
  // An unparsable version is logged and leaves native at its default value, and the launch goes
  // on. A missing version, above, ends it.
  SemanticVersion native;
  if (auto parsed = SemanticVersion::parse(*settings.version)) native = *parsed;
  else logger.error("Cannot parse versionName " + *settings.version);
  // "0" stands for an unknown build; the comparison with the stored build further down gives the
  // same text the meaning of nothing stored.
  const std::string build = env.appBuildNumber.value_or("0");
  logger.info("version native " + native.toString());
  core->setVersionBuild(*settings.version);
  for (const auto& line : settings.errors) logger.error(line);
  // Said where the file's other mistakes are said, in the same words.
  for (const auto& line : settings.warnings) runtime::logWarning(line);

  // 12-19: the remaining settings, the preview state.
  std::string updateUrl = settings.updateUrl;
  // A URL changed at run time outranks the configuration only while persistModifyUrl is on; the
  // statistics and channel URLs follow the same rule below.
  if (settings.persistModifyUrl) {
    if (auto stored = defaults.string("HalvioUpdater.updateUrl")) {
      updateUrl = *stored;
      logger.info("Loaded persisted updateUrl");
    }
  }
  // The two values are kept apart because a stored session that the configuration no longer allows
  // must not be used, yet still has to be ended further down.
  const bool storedPreview = defaults.boolean(PreviewSessions::previewSessionDefaultsKey);
  const bool previewOn = storedPreview && settings.allowPreview;
  core->setPreviewSession(previewOn);
  // All fields are set in one update, so that a reader does not meet new settings beside an old
  // URL or version.
  context_.update([&](UpdaterFields& f) {
    f.settings = settings;
    f.updateUrl = updateUrl;
    f.currentVersionNative = native;
    f.currentBuildVersion = build;
    f.shakeMenuEnabled = settings.shakeMenu;
    f.shakeChannelSelectorEnabled = settings.allowShakeChannelSelector;
    f.previewSessionEnabled = previewOn;
    if (previewOn) {
      auto pending = defaults.object(PreviewSessions::previewSessionAlertPendingDefaultsKey);
      // Anything but a stored boolean counts as pending: an absent value gives true, the text "no"
      // gives true, and a stored false gives false.
      f.previewSessionAlertPending = !pending || !pending->is_boolean() || pending->get<bool>();
      f.shakeMenuEnabled = true;
      auto selector = defaults.object(PreviewSessions::previewPreviousShakeChannelSelectorDefaultsKey);
      if (selector && selector->is_boolean()) f.shakeChannelSelectorEnabled = selector->get<bool>();
    }
  });
  applyKeepUrlPathFlag(settings.keepUrlPathAfterReload);
  c_.previews.schedulePinchMenuGestureRefresh();

  // 20-24: the core's key, callbacks and logger.
  core->setTimeout(settings.responseTimeout);
  core->configurePublicKey(settings.publicKey);
  auto alive = context_.alive();
  UpdaterEvents* events = &c_.events;
  // Both slots hold the plugin weakly: the plugin owns the core, so a strong hold would be a cycle.
  core->setNotifyDownloadRaw(context_.whileAlive([events](const std::string& id, int percent, bool ignoreMultipleOfTen,
                                                           const std::optional<BundleInfo>& bundle) {
    events->notifyDownload(id, percent, ignoreMultipleOfTen, bundle);
  }));
  // Events may come from a worker thread, so delivery moves to the main thread. The weak handle is
  // locked there and not here, as the plugin may go away while the event waits.
  core->setNotifyListeners([alive](const std::string& eventName, const nlohmann::json& data) {
    dispatch::onMain([alive, eventName, data] {
      if (auto plugin = alive.lock()) plugin->notifyListeners(eventName, data);
    });
  });
  core->setPluginVersion(UpdaterContext::kPluginVersion);
  if (auto keyId = core->cachedKeyId(); keyId && !keyId->empty()) logger.info("Public key prefix: " + *keyId);

  // 25-28: the application id.
  std::string appId = env.bundleIdentifier.value_or("");
  if (bridge) {
    if (auto controller = bridge->viewController()) {
      auto legacy = controller->instanceDescriptor().legacyConfig;
      if (legacy.is_object() && legacy.contains("appId") && legacy["appId"].is_string()) appId = legacy["appId"];
    }
  }
  if (settings.appId) appId = *settings.appId;
  core->setAppId(appId);
  if (appId.empty()) {
    logger.error(
        "appId is missing in halvio.config.json or plugin config, and cannot be retrieved from the native app, "
        "please add it globally or in the plugin config");
    return;
  }
  if (storedPreview && !settings.allowPreview) c_.previews.disablePreviewSessionByConfig();
  // Comes after the ordinary id has been set and checked, because the preview id replaces it in
  // the core. An empty or missing preview id leaves the ordinary one in place.
  if (previewOn) {
    auto previewAppId = defaults.string(PreviewSessions::previewAppIdDefaultsKey);
    if (previewAppId && !previewAppId->empty()) {
      core->setAppId(*previewAppId);
      logger.info("Using preview appId " + *previewAppId);
    }
  }
  logger.info("appId " + core->appId());

  // 29-31: endpoints, pending statistics, the default channel.
  std::string statsUrl = settings.statsUrl;
  std::string channelUrl = settings.channelUrl;
  if (settings.persistModifyUrl) {
    if (auto stored = defaults.string("HalvioUpdater.statsUrl")) {
      statsUrl = *stored;
      logger.info("Loaded persisted statsUrl");
    }
    if (auto stored = defaults.string("HalvioUpdater.channelUrl")) {
      channelUrl = *stored;
      logger.info("Loaded persisted channelUrl");
    }
  }
  core->setStatsUrl(statsUrl);
  core->setChannelUrl(channelUrl);
  // Needs the endpoints set just above, so that restored statistics meet the final URL.
  core->restorePendingStats();
  const std::string storedBuild = readStoredNativeBuildVersion(defaults);
  // Stored "41" with running "42" is a change; stored "0" is not, as there is nothing to compare
  // with. It has to be worked out before the running build is stored below.
  const bool buildChanged = storedBuild != "0" && storedBuild != build;
  decideDefaultChannel(buildChanged);

  // 32-41: launch statistics, the current bundle, health, housekeeping.
  c_.launch.reportLaunchStart();
  core->judgeRecordsFromBeforeVerification();
  c_.watchdog.finishInterruptedRollback();
  core->verifyCurrentBundle();
  c_.health.reportUncleanExit();
  c_.health.startSession();
  // Has to come before the stored build is rewritten below; afterwards both builds would match and
  // an update would look like an ordinary launch.
  c_.activation.setWasRecentlyInstalledOrUpdated(c_.activation.checkRecentlyInstalledOrUpdated());
  if (buildChanged) c_.previews.clearPreviewSessionAfterNativeBuildChange();
  c_.deepLinks.handlePreviewDeepLinkAtLaunch();
  LaunchHousekeeping* housekeeping = &c_.housekeeping;
  // A download waits for the launch clean-up to end, so the two do not work on the bundle folders
  // at the same time.
  core->setBeforeDownload(context_.whileAlive([housekeeping] { housekeeping->waitForCleanup(); }));
  bool handled = false;
  // With resetWhenUpdate the housekeeping compares the builds itself, and its result is passed on
  // to the clean-up. Without it, the running build is simply recorded for the next launch.
  if (settings.resetWhenUpdate) {
    handled = c_.housekeeping.checkNativeBuildChange();
  } else {
    defaults.set(LaunchHousekeeping::latestNativeBuildVersionKey, build);
    defaults.synchronize();
  }
  c_.housekeeping.startBundleCleanup(settings.resetWhenUpdate, handled);
  c_.housekeeping.reportVersionChanges(core->versionBuild(), build, core->versionOs());

  // 42-47: the first page, observers, the update machinery.
  if (!initialLoad()) logger.error("unable to force reload, the plugin might fallback to the builtin version");
  // Registered after the first page folder is set, so that a move to the background cannot start a
  // bundle switch halfway through the launch steps above.
  registerObservers();
  if (updateNow) reportUpdateNow(settings);
  c_.delays.checkCancelDelay(CancelDelaySource::killed);
  // Called by hand so that a launch gets the same treatment as a return to the foreground,
  // including the first update check. The periodic timer starts after it, and its ticks skip a
  // check that is still running.
  c_.lifecycle.appMovedToForeground();
  c_.lifecycle.checkForUpdateAfterDelay();
  c_.previews.schedulePreviewSessionAlert();
}

}  // namespace updater::plugin
