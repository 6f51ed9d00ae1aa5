#include "runtime/Bridge.h"

#include "runtime/BridgeViewController.h"
#include "runtime/RuntimeLog.h"
#include "runtime/WebView.h"

#include <platform/Dispatch.h>

#include <stdexcept>

namespace runtime {

using nlohmann::json;

namespace {

// Plugin data may hold text that is not valid UTF-8; it must never stop an answer.
std::string toJsonText(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

json answerMessage(const std::string& callbackId, const std::string& pluginId, const std::string& methodName,
                   const CallAnswer& answer) {
  json message = {{"callbackId", callbackId},
                  {"pluginId", pluginId},
                  {"methodName", methodName},
                  {"success", answer.success},
                  {"keepAlive", answer.keepAlive}};
  if (answer.success) {
    if (!answer.data.is_null()) message["data"] = answer.data;
  } else {
    json error = {{"message", answer.error.message}};
    if (answer.error.code) error["code"] = *answer.error.code;
    if (answer.error.error) error["error"] = *answer.error.error;
    if (!answer.error.data.is_null()) error["data"] = answer.error.data;
    message["error"] = std::move(error);
  }
  return message;
}


}  // namespace

std::shared_ptr<Bridge> Bridge::create(InstanceConfiguration config) {
  return std::shared_ptr<Bridge>(new Bridge(std::move(config)));
}

Bridge::Bridge(InstanceConfiguration config) : config_(std::move(config)) {}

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

void Bridge::handleMessageText(std::string_view messageJson) {
  auto result = PageMessage::parseText(messageJson);
  if (auto* request = std::get_if<PageCallRequest>(&result)) {
    dispatch(std::move(*request));
    return;
  }
  const auto& refusal = std::get<PageMessageRefusal>(result);
  logRefusal(refusal);
  if (refusal.callbackId) sendToPage(toJsonText(refusalAnswer(refusal)));
}

void Bridge::handleMessage(const json& message) {
  auto refusal = receiveMessage(message);
  if (refusal && refusal->callbackId) sendToPage(toJsonText(refusalAnswer(*refusal)));
}

std::optional<PageMessageRefusal> Bridge::receiveMessage(const json& message) {
  auto result = PageMessage::parse(message);
  if (auto* request = std::get_if<PageCallRequest>(&result)) {
    dispatch(std::move(*request));
    return std::nullopt;
  }
  auto& refusal = std::get<PageMessageRefusal>(result);
  logRefusal(refusal);
  return std::move(refusal);
}

void Bridge::logRefusal(const PageMessageRefusal& refusal) {
  // The reason names fields and kinds only, never content: options may carry secrets.
  logError("Refused a page message (" + refusal.code + "): " + refusal.reason);
}

json Bridge::refusalAnswer(const PageMessageRefusal& refusal) {
  json answer = {{"success", false},
                 {"error", {{"message", "The bridge refused the call: " + refusal.reason}, {"code", refusal.code}}},
                 {"keepAlive", false}};
  if (refusal.callbackId) answer["callbackId"] = *refusal.callbackId;
  return answer;
}

void Bridge::dispatch(PageCallRequest request) {
  auto target = plugin(request.pluginId);
  if (!target) {
    makePageCall(request.callbackId, request.pluginId, request.methodName, std::move(request.options), ReturnType::Promise)
        ->reject("The plugin \"" + request.pluginId + "\" is not available", "UNAVAILABLE");
    return;
  }
  auto returnType = target->returnTypeOf(request.methodName).value_or(ReturnType::Promise);
  auto call = makePageCall(request.callbackId, request.pluginId, request.methodName, std::move(request.options), returnType);
  target->callQueue()->async([target, call] { target->invoke(call); });
}

std::shared_ptr<PluginCall> Bridge::makePageCall(const std::string& callbackId, const std::string& pluginId,
                                                 const std::string& methodName, json options, ReturnType returnType) {
  std::weak_ptr<Bridge> weak = weak_from_this();
  return PluginCall::make(callbackId, methodName, std::move(options), returnType,
                          [weak, callbackId, pluginId, methodName](const CallAnswer& answer) {
                            if (auto self = weak.lock()) {
                              self->sendToPage(toJsonText(answerMessage(callbackId, pluginId, methodName, answer)));
                            }
                          });
}

// The main queue runs tasks in the order they were queued, so answers reach the page in the order
// they were made.
void Bridge::sendToPage(std::string messageJson) {
  std::weak_ptr<Bridge> weak = weak_from_this();
  platform::dispatch::mainQueue().async([weak, text = std::move(messageJson)] {
    auto self = weak.lock();
    if (!self) return;
    PageChannel channel;
    {
      std::lock_guard lock(self->mutex_);
      channel = self->pageChannel_;
    }
    if (channel) channel(text);
  });
}

void Bridge::resetListeners() {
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
