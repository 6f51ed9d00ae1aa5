// Events and late answers of the update plugin. Every event and every answer of a saved call
// reaches the bridge on the main thread: at once when the caller is there, else through the main
// queue (the caller goes on at once). Download progress becomes "download" and "downloadComplete"
// events and progress statistics (every tenth percent).
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include "updater/plugin/base/UpdaterContext.h"

#include <runtime/PluginCall.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace updater::plugin {

class UpdaterEvents {
 public:
  using CallPtr = std::shared_ptr<runtime::PluginCall>;

  explicit UpdaterEvents(UpdaterContext& context) : context_(context) {}

  // Plain event (not retained), on main.
  void notifyListenersOnMain(const std::string& eventName, const nlohmann::json& data);
  // Event retained until a listener takes it, on main.
  void notifyRetainedOnMain(const std::string& eventName, const nlohmann::json& data);

  // Keeps the call on the bridge until it is answered (nothing without a bridge).
  void saveCall(const CallPtr& call);
  // Answers the saved call of the same callback id, else the call itself, then releases it.
  void resolveSavedCall(const CallPtr& call, const std::optional<nlohmann::json>& data = std::nullopt);
  void resolveSavedCallOnMain(const CallPtr& call, const std::optional<nlohmann::json>& data = std::nullopt);
  void rejectSavedCall(const CallPtr& call, const std::string& message,
                       const std::optional<std::string>& code = std::nullopt,
                       const nlohmann::json& data = nlohmann::json());
  void rejectSavedCallOnMain(const CallPtr& call, const std::string& message,
                             const std::optional<std::string>& code = std::nullopt,
                             const nlohmann::json& data = nlohmann::json());

  // Runs `work`, which answers the saved call, at an exception boundary (platform::atBoundary):
  // when it throws, the call is rejected on main with the exception's text and the code
  // "EXCEPTION". For the work a method hands to a background queue.
  void answerSavedAtBoundary(const CallPtr& call, const std::function<void()>& work);

  // One progress report of a bundle download (the record of the id when none is given).
  void notifyDownload(const std::string& id, std::int64_t percent, bool ignoreMultipleOfTen,
                      const std::optional<BundleInfo>& bundle);

 private:
  // The saved call of the same id, else the call itself; releases a saved one after `answer`.
  void answerSaved(const CallPtr& call, const std::function<void(runtime::PluginCall&)>& answer);
  // A rejection's data as the page sees it: its "message" names the container's files relative.
  nlohmann::json forPage(const nlohmann::json& data) const;

  UpdaterContext& context_;
};

}  // namespace updater::plugin
