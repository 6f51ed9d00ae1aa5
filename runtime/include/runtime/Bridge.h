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
// to the listener's kept-alive "addListener" call. A call's only answer may travel as the reply to
// the message that made it (Reply), the others as scripts the host evaluates (PageChannel).
//
// Documents: every call belongs to the document the page showed when it came in. When the host
// begins a new document, the old one's answers are dropped and its listeners removed. A document
// may have at most kMaxCallsInFlight calls that have not made their last answer, and their messages
// may add up to at most kMaxBytesInFlight; beyond either a call is refused, with kTooManyCallsCode
// or kTooManyBytesCode.
//
// Threads: handleMessage may be called from any thread; each plugin's calls run in order on a
// serial queue of that plugin, never on main. Answers go to the page on the main queue, in the
// order they were made: all that were made since the last delivery go together, through the page
// channel in one batch, except that a call's only answer goes back through the reply to the
// message that made it when the host offers one (the batch made before it goes first).
//
// Ownership: the host owns the bridge, its web view and view controller; the bridge holds those two
// weakly, plugins hold the bridge weakly, and the bridge owns the plugins.
#pragma once

#include "runtime/InstanceConfiguration.h"
#include "runtime/PageFailures.h"
#include "runtime/PageMessage.h"
#include "runtime/Plugin.h"
#include "runtime/PluginCall.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace runtime {

class BridgeViewController;
class RefusalLog;
class WebView;

// One native → page message, as the page channel receives it.
struct PageAnswer {
  std::string json;   // the message's JSON text, without raw U+2028 or U+2029
  bool last = true;   // no more answers to this callback id follow
};

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  // Receives the native → page messages made since it last ran, in order (never an empty batch);
  // called on the main thread.
  using PageChannel = std::function<void(const std::vector<PageAnswer>& answers)>;
  // The route back to the one message that made a call (the host's reply to it). Called once, on
  // main: with the call's answer when its first answer is also its last, else with null (the
  // answers then come through the page channel, or not at all when the document has gone). A
  // route that is let go of without a call has nothing to say either.
  using Reply = std::function<void(const std::string* answerJson)>;
  // Hears every setServerBasePath, on the caller's thread.
  using ServerBasePathListener = std::function<void(const std::string& path)>;

  // Calls of one document that may wait for their last answer at once. A page's bursts of tens of
  // thousands of quick calls stay well below it, since calls finish about as fast as they arrive;
  // what is above it is a flood, and each waiting call holds about a kilobyte here.
  static constexpr std::size_t kMaxCallsInFlight = 32768;
  // Bytes of the messages of one document's calls waiting for their last answer, in all. Each
  // message is bounded on its own (PageMessage::kMaxMessageBytes), but a page can send many large
  // ones at once; they are held parsed, at several times their size, until their plugin has
  // worked through them one by one.
  static constexpr std::size_t kMaxBytesInFlight = 64 * 1024 * 1024;

  // `launchOptions`: what the command line asks of the plugins for this run, apart from the
  // configuration (an object; plugins read the members that concern them).
  static std::shared_ptr<Bridge> create(InstanceConfiguration config = {},
                                        nlohmann::json launchOptions = nlohmann::json::object());
  ~Bridge();
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  // REQUIRES: no plugin of the same jsName is registered, and the plugin is on no other bridge
  // (throws std::invalid_argument otherwise). After loadPlugins has run, the plugin is loaded at once.
  void registerPlugin(const std::shared_ptr<Plugin>& plugin);
  // Calls load once on every registered plugin not loaded yet, in registration order.
  void loadPlugins();
  // Warns about every key of the configuration that neither the application nor a registered
  // plugin reads (InstanceConfiguration::warnAboutUnknownKeys), once per key.
  void warnAboutUnknownConfigurationKeys() const;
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
  const nlohmann::json& launchOptions() const { return launchOptions_; }

  void setPageChannel(PageChannel channel);
  // Takes one page → native message (checked by PageMessage) for the current document. An
  // accepted call goes to its plugin and its answers through `reply` and the page channel; a call
  // for an unknown plugin is rejected there with code "UNAVAILABLE". A refused message (also a
  // call above kMaxCallsInFlight or kMaxBytesInFlight) is logged with its reason and returned, for
  // the host to hand to the sender; nothing is sent for it and `reply` is let go of uncalled.
  // `messageBytes` is the length of the message's text as the page posted it; when the host has no
  // text, the message is measured as JSON text.
  std::optional<PageMessageRefusal> receiveMessage(nlohmann::json message, Reply reply = nullptr,
                                                   std::optional<std::size_t> messageBytes = std::nullopt);
  // As receiveMessage; a refusal that carries a callback id is answered through the page channel
  // as an error with the refusal's code.
  void handleMessage(nlohmann::json message);
  // The same for message text as posted by the page.
  void handleMessageText(std::string_view messageJson);
  // Logs a refusal (the host's own refusals go through here too): the first of each kind at once,
  // then at most one line per second per kind, with the count of those not logged.
  void logRefusal(const PageMessageRefusal& refusal);
  // What the page of this bridge did wrong, said on the terminal: the host tells it of page loads
  // and missing files, the page's error reports tell it of errors. Made with the bridge.
  const std::shared_ptr<PageFailures>& pageFailures() const { return pageFailures_; }
  // The native → page answer that settles a refused call: {"callbackId"?, "success": false,
  // "error": {"message", "code"}, "keepAlive": false}.
  static nlohmann::json refusalAnswer(const PageMessageRefusal& refusal);

  // A new document replaces the page: the old one's listeners are removed, answers to its calls are
  // dropped (also those already made and not yet delivered), and its calls stop counting against
  // kMaxCallsInFlight and kMaxBytesInFlight. The host calls it when a new document is committed.
  void beginDocument();

  // `window.HalvioPluginHeaders = [...]`: the registered plugins and their methods, for the page
  // script. The host injects it before bridgeScript().
  std::string pluginHeadersScript() const;
  // The script that delivers one native → page message: `window.Halvio.fromNative(<json>);`.
  // REQUIRES: messageJson is JSON text.
  static std::string scriptForAnswer(std::string_view messageJson);
  // The script that delivers a batch of them in one evaluation: `window.Halvio.fromNative([...]);`.
  static std::string scriptForAnswers(std::span<const PageAnswer> answers);

 private:
  struct Document;
  class CallInFlight;
  struct Outgoing {
    std::shared_ptr<Document> document;
    PageAnswer answer;
    Reply reply;  // the call's reply, with its first answer
  };

  Bridge(InstanceConfiguration config, nlohmann::json launchOptions);
  std::shared_ptr<Document> currentDocument() const;
  void sendToPage(const std::shared_ptr<Document>& document, PageAnswer answer, Reply reply = nullptr);
  void deliver();
  std::optional<PageMessageRefusal> dispatch(PageCallRequest request, Reply reply, std::size_t messageBytes);
  std::shared_ptr<PluginCall> makePageCall(PageCallRequest request, ReturnType returnType,
                                           std::shared_ptr<CallInFlight> place, Reply reply);

  const InstanceConfiguration config_;
  const nlohmann::json launchOptions_;

  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Plugin>> plugins_;
  bool pluginsLoaded_ = false;
  std::map<std::string, std::shared_ptr<PluginCall>> savedCalls_;
  std::weak_ptr<WebView> webView_;
  std::weak_ptr<BridgeViewController> viewController_;
  std::string serverBasePath_;
  ServerBasePathListener serverBasePathListener_;
  PageChannel pageChannel_;
  std::shared_ptr<Document> document_;

  // Answers made and not yet handed to the page channel; the first one in schedules the delivery.
  std::mutex outboxMutex_;
  std::vector<Outgoing> outbox_;

  std::shared_ptr<RefusalLog> refusalLog_;
  const std::shared_ptr<PageFailures> pageFailures_ = std::make_shared<PageFailures>();
};

// The page-side bridge script (js/bridge.js), embedded at build time.
const std::string& bridgeScript();
// The host's relay for it (js/bridge-relay.js), which posts the page's calls to the message handler
// "halvio" from a script world of the host's own; embedded at build time.
const std::string& bridgeRelayScript();

// Escapes U+2028 and U+2029, which JSON allows raw but older JavaScript parsers treat as line ends.
std::string escapeLineSeparators(std::string_view json);

}  // namespace runtime
