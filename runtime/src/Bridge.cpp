#include "runtime/Bridge.h"

#include "JsonText.h"
#include "RefusalLog.h"

#include "runtime/BridgeViewController.h"
#include "runtime/RuntimeLog.h"
#include "runtime/WebView.h"

#include <platform/Dispatch.h>

#include <stdexcept>
#include <utility>
#include <variant>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace runtime {

using nlohmann::json;

namespace {

// Plugin data may hold text that is not valid UTF-8; it must never stop an answer.
std::string toJsonText(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// `{"callbackId":…,"pluginId":…,"methodName":…,`: the part every answer of one call shares.
std::string answerHead(const PageCallRequest& request) {
  std::string head = "{\"callbackId\":";
  jsontext::appendString(head, request.callbackId);
  head += ",\"pluginId\":";
  jsontext::appendString(head, request.pluginId);
  head += ",\"methodName\":";
  jsontext::appendString(head, request.methodName);
  head += ',';
  return head;
}

std::string answerText(const std::string& head, const CallAnswer& answer) {
  std::string text = head;
  if (answer.success) {
    text += "\"success\":true";
    if (!answer.data.is_null()) {
      text += ",\"data\":";
      jsontext::append(text, answer.data);
    }
  } else {
    text += "\"success\":false,\"error\":{\"message\":";
    jsontext::appendString(text, answer.error.message);
    if (answer.error.code) {
      text += ",\"code\":";
      jsontext::appendString(text, *answer.error.code);
    }
    if (answer.error.error) {
      text += ",\"error\":";
      jsontext::appendString(text, *answer.error.error);
    }
    if (!answer.error.data.is_null()) {
      text += ",\"data\":";
      jsontext::append(text, answer.error.data);
    }
    text += '}';
  }
  text += answer.keepAlive ? ",\"keepAlive\":true}" : ",\"keepAlive\":false}";
  return text;
}

}  // namespace

// The calls of one document: how many wait for their last answer and how many bytes their messages
// held, whether that was many at some point since it was last none, whether their memory is to be
// handed back once the last answer has been delivered, and whether the document has gone.
struct Bridge::Document {
  std::atomic<std::size_t> callsInFlight{0};
  std::atomic<std::size_t> bytesInFlight{0};
  std::atomic<bool> crowded{false};
  std::atomic<bool> trimWhenDelivered{false};
  std::atomic<bool> gone{false};
};

namespace {

// Calls of one document in flight at once, or bytes of their messages, from which on their memory
// is handed back to the system once they are all gone.
constexpr std::size_t kCrowdedCalls = 4096;
constexpr std::size_t kCrowdedBytes = 16 * 1024 * 1024;

// The memory of tens of thousands of calls, once freed, lies scattered in the heap, and the
// allocator gives back on its own only what is at the end of it. Asked a moment after the calls
// went (they are destroyed after their last answer, and their answers once delivered), it hands
// back the rest.
void returnFreedMemorySoon() {
#if defined(__GLIBC__)
  platform::dispatch::globalQueue(platform::dispatch::QoS::Background).asyncAfter(std::chrono::seconds(1), [] {
    malloc_trim(0);
  });
#endif
}

}  // namespace

// One call's place among its document's calls in flight, given back at its last answer or when
// the call is destroyed without one, whichever comes first.
class Bridge::CallInFlight {
 public:
  // Takes the place, or says why there is none: the document has kMaxCallsInFlight calls waiting,
  // or their messages and this one would hold more than kMaxBytesInFlight. Counted before the
  // checks, so that calls arriving on several threads at once cannot pass them together.
  static std::variant<std::shared_ptr<CallInFlight>, PageMessageRefusal> take(std::shared_ptr<Document> document,
                                                                               const std::string& callbackId,
                                                                               std::size_t bytes) {
    const std::size_t waiting = document->callsInFlight.fetch_add(1);
    const std::size_t held = document->bytesInFlight.fetch_add(bytes) + bytes;
    if (waiting >= kCrowdedCalls || held >= kCrowdedBytes) document->crowded = true;
    auto refuse = [&](const char* code, std::string reason) {
      --document->callsInFlight;
      document->bytesInFlight -= bytes;
      return PageMessageRefusal{callbackId, code, std::move(reason)};
    };
    if (waiting >= kMaxCallsInFlight)
      return refuse(kTooManyCallsCode, "the page already has " + std::to_string(kMaxCallsInFlight) +
                                           " calls waiting for their answers");
    if (held > kMaxBytesInFlight)
      return refuse(kTooManyBytesCode, "the page's calls waiting for their answers would hold more than " +
                                           std::to_string(kMaxBytesInFlight / (1024 * 1024)) + " MiB");
    return std::make_shared<CallInFlight>(std::move(document), bytes);
  }

  CallInFlight(std::shared_ptr<Document> document, std::size_t bytes) : document_(std::move(document)), bytes_(bytes) {}
  ~CallInFlight() { finish(false); }
  CallInFlight(const CallInFlight&) = delete;
  CallInFlight& operator=(const CallInFlight&) = delete;

  // `answerFollows`: the last answer is on its way to the page, which hands the memory back.
  void finish(bool answerFollows) {
    if (finished_.exchange(true)) return;
    document_->bytesInFlight -= bytes_;
    if (document_->callsInFlight.fetch_sub(1) != 1 || !document_->crowded.exchange(false)) return;
    if (answerFollows) document_->trimWhenDelivered = true;
    else returnFreedMemorySoon();
  }
  const std::shared_ptr<Document>& document() const { return document_; }

 private:
  std::shared_ptr<Document> document_;
  const std::size_t bytes_;
  std::atomic<bool> finished_{false};
};

std::shared_ptr<Bridge> Bridge::create(InstanceConfiguration config, nlohmann::json launchOptions) {
  return std::shared_ptr<Bridge>(new Bridge(std::move(config), std::move(launchOptions)));
}

Bridge::Bridge(InstanceConfiguration config, nlohmann::json launchOptions)
    : config_(std::move(config)),
      launchOptions_(launchOptions.is_object() ? std::move(launchOptions) : nlohmann::json::object()),
      document_(std::make_shared<Document>()), refusalLog_(std::make_shared<RefusalLog>()) {}

Bridge::~Bridge() = default;

void Bridge::registerPlugin(const std::shared_ptr<Plugin>& plugin) {
  if (!plugin) throw std::invalid_argument("registerPlugin: no plugin");
  if (plugin->callQueue()) throw std::invalid_argument("registerPlugin: " + plugin->jsName() + " is already registered");
  bool loadNow = false;
  {
    std::lock_guard lock(mutex_);
    for (const auto& existing : plugins_) {
      if (existing->jsName() == plugin->jsName()) {
        throw std::invalid_argument("registerPlugin: a plugin named " + plugin->jsName() + " is already registered");
      }
    }
    plugin->attach(shared_from_this(), platform::dispatch::makeSerialQueue("runtime.plugin." + plugin->jsName()));
    plugins_.push_back(plugin);
    loadNow = pluginsLoaded_;
  }
  if (loadNow && plugin->markLoaded()) plugin->load();
}

void Bridge::loadPlugins() {
  std::vector<std::shared_ptr<Plugin>> toLoad;
  {
    std::lock_guard lock(mutex_);
    pluginsLoaded_ = true;
    toLoad = plugins_;
  }
  for (const auto& plugin : toLoad) {
    if (plugin->markLoaded()) plugin->load();
  }
}

void Bridge::warnAboutUnknownConfigurationKeys() const {
  std::map<std::string, std::vector<std::string>> keys;
  for (const auto& plugin : plugins()) keys[plugin->jsName()] = plugin->configurationKeys();
  config_.warnAboutUnknownKeys(keys);
}

std::shared_ptr<Plugin> Bridge::plugin(const std::string& jsName) const {
  std::lock_guard lock(mutex_);
  for (const auto& plugin : plugins_)
    if (plugin->jsName() == jsName) return plugin;
  return nullptr;
}

std::vector<std::shared_ptr<Plugin>> Bridge::plugins() const {
  std::lock_guard lock(mutex_);
  return plugins_;
}

void Bridge::saveCall(const std::shared_ptr<PluginCall>& call) {
  if (!call) return;
  std::lock_guard lock(mutex_);
  savedCalls_[call->callbackId()] = call;
}

std::shared_ptr<PluginCall> Bridge::savedCall(const std::string& callbackId) const {
  std::lock_guard lock(mutex_);
  auto it = savedCalls_.find(callbackId);
  return it == savedCalls_.end() ? nullptr : it->second;
}

void Bridge::releaseCall(const std::string& callbackId) {
  std::shared_ptr<PluginCall> released;  // destroyed outside the lock
  std::lock_guard lock(mutex_);
  auto it = savedCalls_.find(callbackId);
  if (it == savedCalls_.end()) return;
  released = std::move(it->second);
  savedCalls_.erase(it);
}

void Bridge::releaseCall(const std::shared_ptr<PluginCall>& call) {
  if (call) releaseCall(call->callbackId());
}

std::shared_ptr<WebView> Bridge::webView() const {
  std::lock_guard lock(mutex_);
  return webView_.lock();
}

void Bridge::setWebView(const std::shared_ptr<WebView>& webView) {
  std::lock_guard lock(mutex_);
  webView_ = webView;
}

std::shared_ptr<BridgeViewController> Bridge::viewController() const {
  std::lock_guard lock(mutex_);
  return viewController_.lock();
}

void Bridge::setViewController(const std::shared_ptr<BridgeViewController>& viewController) {
  std::lock_guard lock(mutex_);
  viewController_ = viewController;
}

void Bridge::setServerBasePath(const std::string& path) {
  ServerBasePathListener listener;
  {
    std::lock_guard lock(mutex_);
    serverBasePath_ = path;
    listener = serverBasePathListener_;
  }
  if (listener) listener(path);
}

std::string Bridge::serverBasePath() const {
  std::lock_guard lock(mutex_);
  return serverBasePath_;
}

void Bridge::setServerBasePathListener(ServerBasePathListener listener) {
  std::lock_guard lock(mutex_);
  serverBasePathListener_ = std::move(listener);
}

void Bridge::setPageChannel(PageChannel channel) {
  std::lock_guard lock(mutex_);
  pageChannel_ = std::move(channel);
}

std::shared_ptr<Bridge::Document> Bridge::currentDocument() const {
  std::lock_guard lock(mutex_);
  return document_;
}

void Bridge::handleMessageText(std::string_view messageJson) {
  auto result = PageMessage::parseText(messageJson);
  std::optional<PageMessageRefusal> refusal;
  if (auto* request = std::get_if<PageCallRequest>(&result)) {
    refusal = dispatch(std::move(*request), nullptr, messageJson.size());
  } else {
    refusal = std::move(std::get<PageMessageRefusal>(result));
  }
  if (!refusal) return;
  logRefusal(*refusal);
  if (refusal->callbackId) sendToPage(currentDocument(), PageAnswer{toJsonText(refusalAnswer(*refusal)), true});
}

void Bridge::handleMessage(json message) {
  auto refusal = receiveMessage(std::move(message));
  if (refusal && refusal->callbackId) sendToPage(currentDocument(), PageAnswer{toJsonText(refusalAnswer(*refusal)), true});
}

std::optional<PageMessageRefusal> Bridge::receiveMessage(json message, Reply reply,
                                                         std::optional<std::size_t> messageBytes) {
  const std::size_t bytes = messageBytes ? *messageBytes : toJsonText(message).size();
  auto result = PageMessage::parse(std::move(message));
  std::optional<PageMessageRefusal> refusal;
  if (auto* request = std::get_if<PageCallRequest>(&result)) {
    refusal = dispatch(std::move(*request), std::move(reply), bytes);
  } else {
    refusal = std::move(std::get<PageMessageRefusal>(result));
  }
  if (refusal) logRefusal(*refusal);
  return refusal;
}

void Bridge::logRefusal(const PageMessageRefusal& refusal) { refusalLog_->refused(refusal); }

json Bridge::refusalAnswer(const PageMessageRefusal& refusal) {
  json answer = {{"success", false},
                 {"error", {{"message", "The bridge refused the call: " + refusal.reason}, {"code", refusal.code}}},
                 {"keepAlive", false}};
  if (refusal.callbackId) answer["callbackId"] = *refusal.callbackId;
  return answer;
}

std::optional<PageMessageRefusal> Bridge::dispatch(PageCallRequest request, Reply reply, std::size_t messageBytes) {
  auto taken = CallInFlight::take(currentDocument(), request.callbackId, messageBytes);
  if (auto* refusal = std::get_if<PageMessageRefusal>(&taken)) return std::move(*refusal);
  auto place = std::get<std::shared_ptr<CallInFlight>>(std::move(taken));
  auto target = plugin(request.pluginId);
  if (!target) {
    std::string message = "The plugin \"" + request.pluginId + "\" is not available";
    makePageCall(std::move(request), ReturnType::Promise, std::move(place), std::move(reply))
        ->reject(message, "UNAVAILABLE");
    return std::nullopt;
  }
  auto returnType = target->returnTypeOf(request.methodName).value_or(ReturnType::Promise);
  auto call = makePageCall(std::move(request), returnType, std::move(place), std::move(reply));
  target->callQueue()->async([target, call] { target->invoke(call); });
  return std::nullopt;
}

// The call's answers are handed over one at a time (PluginCall keeps them in order), so the first
// one alone takes the reply along.
std::shared_ptr<PluginCall> Bridge::makePageCall(PageCallRequest request, ReturnType returnType,
                                                 std::shared_ptr<CallInFlight> place, Reply reply) {
  std::weak_ptr<Bridge> weak = weak_from_this();
  std::string head = answerHead(request);  // before the request's fields move into the call
  return PluginCall::make(std::move(request.callbackId), std::move(request.methodName), std::move(request.options),
                          returnType,
                          [weak, place, head = std::move(head), reply = std::move(reply)](const CallAnswer& answer) mutable {
                            Reply first = std::exchange(reply, nullptr);
                            auto self = weak.lock();
                            const bool sending = self && !place->document()->gone;
                            if (!answer.keepAlive) place->finish(sending);
                            if (sending)
                              self->sendToPage(place->document(), PageAnswer{answerText(head, answer), !answer.keepAlive},
                                               std::move(first));
                          });
}

// The first answer into an empty outbox schedules its delivery; the ones made before that runs
// go with it. The main queue runs tasks in the order they were queued, so answers reach the page in
// the order they were made.
void Bridge::sendToPage(const std::shared_ptr<Document>& document, PageAnswer answer, Reply reply) {
  bool schedule = false;
  {
    std::lock_guard lock(outboxMutex_);
    schedule = outbox_.empty();
    outbox_.push_back(Outgoing{document, std::move(answer), std::move(reply)});
  }
  if (!schedule) return;
  std::weak_ptr<Bridge> weak = weak_from_this();
  platform::dispatch::mainQueue().async([weak] {
    if (auto self = weak.lock()) self->deliver();
  });
}

void Bridge::deliver() {
  std::vector<Outgoing> outgoing;
  PageChannel channel;
  {
    std::lock_guard lock(outboxMutex_);
    outgoing.swap(outbox_);
  }
  {
    std::lock_guard lock(mutex_);
    channel = pageChannel_;
  }
  std::vector<PageAnswer> answers;
  auto flush = [&] {
    if (channel && !answers.empty()) channel(answers);
    answers.clear();
  };
  for (auto& item : outgoing) {
    // A document that went after the answer was made takes it along.
    if (item.document->gone) {
      if (item.reply) item.reply(nullptr);
    } else if (item.reply && item.answer.last) {
      flush();
      item.reply(&item.answer.json);
    } else {
      answers.push_back(std::move(item.answer));
      if (item.reply) item.reply(nullptr);
    }
  }
  flush();
  for (const auto& item : outgoing)
    if (item.document->trimWhenDelivered.exchange(false)) returnFreedMemorySoon();
}

void Bridge::beginDocument() {
  auto fresh = std::make_shared<Document>();
  std::shared_ptr<Document> old;
  {
    std::lock_guard lock(mutex_);
    old = std::exchange(document_, fresh);
  }
  old->gone = true;
  for (const auto& plugin : plugins()) plugin->removeAllListeners(nullptr);
}

std::string Bridge::pluginHeadersScript() const {
  json headers = json::array();
  for (const auto& plugin : plugins()) {
    json methods = json::array();
    for (const auto& method : plugin->pluginMethods()) {
      methods.push_back({{"name", method.name}, {"rtype", std::string(toString(method.returnType))}});
    }
    headers.push_back({{"name", plugin->jsName()}, {"methods", std::move(methods)}});
  }
  return "window.HalvioPluginHeaders = " + escapeLineSeparators(toJsonText(headers)) + ";";
}

std::string Bridge::scriptForAnswer(std::string_view messageJson) {
  return "window.Halvio.fromNative(" + escapeLineSeparators(messageJson) + ");";
}

std::string Bridge::scriptForAnswers(std::span<const PageAnswer> answers) {
  std::size_t size = 32;
  for (const auto& answer : answers) size += answer.json.size() + 1;
  std::string script;
  script.reserve(size);
  script += "window.Halvio.fromNative([";
  for (std::size_t i = 0; i < answers.size(); ++i) {
    if (i) script += ',';
    script += answers[i].json;
  }
  script += "]);";
  return script;
}

std::string escapeLineSeparators(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
    if (i + 2 < json.size() && json[i] == '\xE2' && json[i + 1] == '\x80' &&
        (json[i + 2] == '\xA8' || json[i + 2] == '\xA9')) {
      out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += json[i];
    }
  }
  return out;
}

}  // namespace runtime
