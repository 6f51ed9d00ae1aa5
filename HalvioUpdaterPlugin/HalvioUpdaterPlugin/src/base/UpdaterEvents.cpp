#include "updater/plugin/base/UpdaterEvents.h"

#include "updater/plugin/base/PluginHelpers.h"

#include <platform/Dispatch.h>

namespace updater::plugin {

namespace dispatch = platform::dispatch;

namespace {

// Runs on main with the plugin held for the task's run; nothing once it is gone.
void onMainWhileAlive(const std::weak_ptr<runtime::Plugin>& alive, std::function<void(runtime::Plugin&)> task) {
  dispatch::onMain([alive, task = std::move(task)] {
    if (auto plugin = alive.lock()) task(*plugin);
  });
}

}  // namespace

void UpdaterEvents::notifyListenersOnMain(const std::string& eventName, const nlohmann::json& data) {
  onMainWhileAlive(context_.alive(), [eventName, data](runtime::Plugin& p) { p.notifyListeners(eventName, data); });
}

void UpdaterEvents::notifyRetainedOnMain(const std::string& eventName, const nlohmann::json& data) {
  onMainWhileAlive(context_.alive(),
                   [eventName, data](runtime::Plugin& p) { p.notifyListeners(eventName, data, true); });
}

void UpdaterEvents::saveCall(const CallPtr& call) {
  if (auto bridge = context_.bridge()) bridge->saveCall(call);
}

void UpdaterEvents::answerSaved(const CallPtr& call, const std::function<void(runtime::PluginCall&)>& answer) {
  auto bridge = context_.bridge();
  CallPtr saved = bridge && !call->callbackId().empty() ? bridge->savedCall(call->callbackId()) : nullptr;
  answer(saved ? *saved : *call);
  if (saved && (bridge = context_.bridge())) bridge->releaseCall(call->callbackId());
}

void UpdaterEvents::resolveSavedCall(const CallPtr& call, const std::optional<nlohmann::json>& data) {
  answerSaved(call, [&](runtime::PluginCall& c) { data ? c.resolve(*data) : c.resolve(); });
}

void UpdaterEvents::resolveSavedCallOnMain(const CallPtr& call, const std::optional<nlohmann::json>& data) {
  // The call is answered even when the plugin went: the page must not wait for ever.
  dispatch::onMain([this, alive = context_.alive(), call, data] {
    if (auto plugin = alive.lock()) resolveSavedCall(call, data);
    else data ? call->resolve(*data) : call->resolve();
  });
}

nlohmann::json UpdaterEvents::forPage(const nlohmann::json& data) const {
  if (!data.is_object() || !data.contains("message") || !data["message"].is_string()) return data;
  nlohmann::json shown = data;
  shown["message"] = context_.forPage(data["message"].get<std::string>());
  return shown;
}

// The engine's errors name the container's files by their absolute paths: the page is told them
// relative to the container, in the message and in the data's copy of it.
void UpdaterEvents::rejectSavedCall(const CallPtr& call, const std::string& message,
                                    const std::optional<std::string>& code, const nlohmann::json& data) {
  answerSaved(call, [&, shown = forPage(data)](runtime::PluginCall& c) {
    c.reject(context_.forPage(message), code, std::nullopt, shown);
  });
}

void UpdaterEvents::rejectSavedCallOnMain(const CallPtr& call, const std::string& text,
                                          const std::optional<std::string>& code, const nlohmann::json& data) {
  // Made ready here: on main the plugin may be gone.
  dispatch::onMain([this, alive = context_.alive(), call, message = context_.forPage(text), code,
                    shown = forPage(data)] {
    if (auto plugin = alive.lock())
      answerSaved(call, [&](runtime::PluginCall& c) { c.reject(message, code, std::nullopt, shown); });
    else
      call->reject(message, code, std::nullopt, shown);
  });
}

void UpdaterEvents::answerSavedAtBoundary(const CallPtr& call, const std::function<void()>& work) {
  platform::atBoundary([&] { return "the update plugin's work for " + call->methodName(); }, work,
                       [&](const std::string& text) { rejectSavedCallOnMain(call, text, runtime::kExceptionCode); });
}

void UpdaterEvents::notifyDownload(const std::string& id, std::int64_t percent, bool ignoreMultipleOfTen,
                                   const std::optional<BundleInfo>& bundle) {
  // A report may reach the main thread once its bundle has been refused and its record removed: the
  // event then carries the bundle as a missing record reads, without a line about the absence.
  auto core = context_.core();
  const BundleInfo record = bundle                      ? *bundle
                            : core->hasBundleInfo(id) ? core->getBundleInfo(id)
                                                      : BundleInfo(id, "", BundleStatus::PENDING, BundleInfo::DOWNLOADED_BUILTIN, "");
  const nlohmann::json json = record.toJSON();
  notifyListenersOnMain("download", {{"percent", percent}, {"bundle", json}});
  const std::string versionName = versionNameOf(record);
  if (percent == 100) {
    notifyListenersOnMain("downloadComplete", {{"bundle", json}});
    core->sendStats("download_complete", versionName, "");
  } else if (percent % 10 == 0 || ignoreMultipleOfTen) {
    core->sendStats("download_" + std::to_string(percent), versionName, "");
  }
}

}  // namespace updater::plugin
