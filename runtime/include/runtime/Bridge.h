// The bridge between the page and the native plugins.
//
// Wire format, one JSON object per message (the page-side half is js/bridge.js):
//
//   page → native  {"type": "call", "callbackId": "<id>", "pluginId": "<jsName>",
//                   "methodName": "<method>", "options": {...}}
//   native → page  {"callbackId": "<id>", "pluginId": "<jsName>", "methodName": "<method>",
//                   "success": true, "data": <result, absent for a plain resolve>, "keepAlive": bool}
//                  {"callbackId": "<id>", "pluginId": ..., "methodName": ..., "success": false,
//                   "error": {"message": text, "code": text?, "error": text?, "data": any?},
//                   "keepAlive": bool}
//
// "keepAlive" true means more answers to the same callback id may follow. Events travel as answers
// to the listener's kept-alive "addListener" call.
//
// Threads: handleMessage may be called from any thread; each plugin's calls run in order on a
// serial queue of that plugin, never on main. Every message to the page goes out through the page
// channel on the main queue, in the order the answers were made.
//
// Ownership: the host owns the bridge, its web view and view controller; the bridge holds those two
// weakly, plugins hold the bridge weakly, and the bridge owns the plugins.
#pragma once

#include "runtime/InstanceConfiguration.h"
#include "runtime/PageMessage.h"
#include "runtime/Plugin.h"
#include "runtime/PluginCall.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

class BridgeViewController;
class WebView;

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // Receives one native → page message as JSON text; called on the main thread.
  using PageChannel = std::function<void(const std::string& messageJson)>;
  // Hears every setServerBasePath, on the caller's thread.
  using ServerBasePathListener = std::function<void(const std::string& path)>;

  static std::shared_ptr<Bridge> create(InstanceConfiguration config = {});
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // REQUIRES: no plugin of the same jsName is registered, and the plugin is on no other bridge
  // (throws std::invalid_argument otherwise). After loadPlugins has run, the plugin is loaded at once.
  void registerPlugin(const std::shared_ptr<Plugin>& plugin);
  // Calls load once on every registered plugin not loaded yet, in registration order.
  void loadPlugins();
  // By jsName, or null.
  std::shared_ptr<Plugin> plugin(const std::string& jsName) const;
  std::shared_ptr<Plugin> pluginWithName(const std::string& jsName) const { return plugin(jsName); }
  std::vector<std::shared_ptr<Plugin>> plugins() const;

  // Saved calls outlive their method and are found again by callback id until released.
  void saveCall(const std::shared_ptr<PluginCall>& call);
  std::shared_ptr<PluginCall> savedCall(const std::string& callbackId) const;
  void releaseCall(const std::string& callbackId);
  void releaseCall(const std::shared_ptr<PluginCall>& call);

  std::shared_ptr<WebView> webView() const;
  void setWebView(const std::shared_ptr<WebView>& webView);
  std::shared_ptr<BridgeViewController> viewController() const;
  void setViewController(const std::shared_ptr<BridgeViewController>& viewController);

  // Later page loads come from this folder. Stores it and tells the listener; it does not reload
  // (BridgeViewController::setServerBasePathWithPath does).
  void setServerBasePath(const std::string& path);
  std::string serverBasePath() const;
  void setServerBasePathListener(ServerBasePathListener listener);

  const InstanceConfiguration& config() const { return config_; }

  void setPageChannel(PageChannel channel);
  // Takes one page → native message (checked by PageMessage). An accepted call goes to its plugin
  // and its answers through the page channel; a call for an unknown plugin is rejected there with
  // code "UNAVAILABLE". A refused message is logged with its reason and returned, for the host to
  // hand to the sender; nothing is sent for it.
  std::optional<PageMessageRefusal> receiveMessage(const nlohmann::json& message);
  // As receiveMessage; a refusal that carries a callback id is answered through the page channel
  // as an error with the refusal's code.
  void handleMessage(const nlohmann::json& message);
  // The same for message text as posted by the page.
  void handleMessageText(std::string_view messageJson);
  // Logs a refusal (the host's own refusals go through here too).
  static void logRefusal(const PageMessageRefusal& refusal);
  // The native → page answer that settles a refused call: {"callbackId"?, "success": false,
  // "error": {"message", "code"}, "keepAlive": false}.
  static nlohmann::json refusalAnswer(const PageMessageRefusal& refusal);

  // Drops every listener of the old page; the host calls it when a new document starts loading.
  void resetListeners();

  // `window.HalvioPluginHeaders = [...]`: the registered plugins and their methods, for the page
  // script. The host injects it before bridgeScript().
  std::string pluginHeadersScript() const;
  // The script that delivers one native → page message: `window.Halvio.fromNative(<json>);`.
  // REQUIRES: messageJson is JSON text (as the page channel receives it).
  static std::string scriptForAnswer(std::string_view messageJson);

 private:
  explicit Bridge(InstanceConfiguration config);
  void sendToPage(std::string messageJson);
  void dispatch(PageCallRequest request);
  std::shared_ptr<PluginCall> makePageCall(const std::string& callbackId, const std::string& pluginId,
                                           const std::string& methodName, nlohmann::json options,
                                           ReturnType returnType);

  const InstanceConfiguration config_;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  bool pluginsLoaded_ = false;
  std::map<std::string, std::shared_ptr<PluginCall>> savedCalls_;
  std::weak_ptr<WebView> webView_;
  std::weak_ptr<BridgeViewController> viewController_;
  std::string serverBasePath_;
  ServerBasePathListener serverBasePathListener_;
  PageChannel pageChannel_;
};

// The page-side bridge script (js/bridge.js), embedded at build time.
const std::string& bridgeScript();

// Escapes U+2028 and U+2029, which JSON allows raw but older JavaScript parsers treat as line ends.
std::string escapeLineSeparators(std::string_view json);

}  // namespace runtime
