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

const std::string* textMember(const json& message, const char* key) {
  auto it = message.find(key);
  return it != message.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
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
  json message = json::parse(messageJson.begin(), messageJson.end(), nullptr, false);
  if (message.is_discarded()) {
    logError("Dropped a page message that is not JSON");
    return;
  }
  handleMessage(message);
}

void Bridge::handleMessage(const json& message) {
  // The message comes from the page: check every field before use, and log only what is wrong,
  // never the content (options may carry secrets).
  if (!message.is_object()) {
    logError("Dropped a page message that is not an object");
    return;
  }
  const auto* type = textMember(message, "type");
  const auto* callbackId = textMember(message, "callbackId");
  const auto* pluginId = textMember(message, "pluginId");
  const auto* methodName = textMember(message, "methodName");
  if (!type || *type != "call") {
    logError("Dropped a page message whose type is not \"call\"");
    return;
  }
  if (!callbackId || callbackId->empty() || !pluginId || pluginId->empty() || !methodName || methodName->empty()) {
    logError("Dropped a page call without callbackId, pluginId or methodName");
    return;
  }
  json options = json::object();
  if (auto it = message.find("options"); it != message.end() && !it->is_null()) {
    if (!it->is_object()) {
      logError("Dropped a page call whose options are not an object");
      return;
    }
    options = *it;
  }

  auto target = plugin(*pluginId);
  if (!target) {
    makePageCall(*callbackId, *pluginId, *methodName, std::move(options), ReturnType::Promise)
        ->reject("The plugin \"" + *pluginId + "\" is not available", "UNAVAILABLE");
    return;
  }
  auto returnType = target->returnTypeOf(*methodName).value_or(ReturnType::Promise);
  auto call = makePageCall(*callbackId, *pluginId, *methodName, std::move(options), returnType);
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
