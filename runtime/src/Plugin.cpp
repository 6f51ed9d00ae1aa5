/*
 * Dispatches page calls to a plugin's methods and delivers its events to listeners. A call is
 * looked up in the plugin's method table first and then among three built-in listener methods.
 * Registrations, removals and events all become tasks in one queue, which keeps them in order. The
 * listener maps have their own mutex, which is released before any call is answered, and another
 * mutex guards the bridge and the call queue set by attach.
 */
#include "runtime/Plugin.h"

#include "runtime/Bridge.h"
#include "runtime/RuntimeLog.h"

#include <platform/Boundary.h>

#include <algorithm>

namespace runtime {

using nlohmann::json;

namespace {
constexpr const char* kAddListener = "addListener";
constexpr const char* kRemoveListener = "removeListener";
constexpr const char* kRemoveAllListeners = "removeAllListeners";
}  // namespace

Plugin::Plugin(std::string identifier, std::string jsName)
    : identifier_(std::move(identifier)), jsName_(std::move(jsName)) {}

Plugin::~Plugin() = default;

std::vector<PluginMethod> Plugin::pluginMethods() const {
  std::vector<PluginMethod> methods;
  for (const auto& entry : table()) methods.push_back({entry.name, entry.returnType});
  return methods;
}

// The plugin holds only a weak reference, so the result is null before attach and after the bridge
// is gone. Callers must check it.
std::shared_ptr<Bridge> Plugin::bridge() const {
  std::lock_guard lock(attachMutex_);
  return bridge_.lock();
}

PluginConfig Plugin::getConfig() const {
  // Holding owner keeps the bridge alive while its configuration is read. Without a bridge the
  // plugin gets a default configuration.
  auto owner = bridge();
  return owner ? owner->config().pluginConfiguration(jsName_) : PluginConfig();
}

std::shared_ptr<platform::dispatch::Queue> Plugin::callQueue() const {
  std::lock_guard lock(attachMutex_);
  return queue_;
}

void Plugin::attach(const std::shared_ptr<Bridge>& bridge, std::shared_ptr<platform::dispatch::Queue> queue) {
  std::lock_guard lock(attachMutex_);
  bridge_ = bridge;
  queue_ = std::move(queue);
}

const Plugin::MethodTable& Plugin::table() const {
  // Threads racing for the first use wait for one finished table. It is not assigned again
  // afterwards, so the pointers that find returns stay valid.
  std::call_once(tableOnce_, [this] { table_ = methodTable(); });
  return table_;
}

const Plugin::MethodEntry* Plugin::find(const std::string& methodName) const {
  const auto& entries = table();
  auto it = std::find_if(entries.begin(), entries.end(), [&](const MethodEntry& e) { return e.name == methodName; });
  return it == entries.end() ? nullptr : &*it;
}

bool Plugin::hasMethod(const std::string& methodName) const { return returnTypeOf(methodName).has_value(); }

// The table goes first, so a plugin's own entry named like a built-in method replaces it. invoke
// must keep the same order, or the reported return type would not fit the method that runs.
std::optional<ReturnType> Plugin::returnTypeOf(const std::string& methodName) const {
  if (const auto* entry = find(methodName)) return entry->returnType;
  if (methodName == kAddListener) return ReturnType::Callback;
  if (methodName == kRemoveListener || methodName == kRemoveAllListeners) return ReturnType::Promise;
  return std::nullopt;
}

void Plugin::invoke(const CallPtr& call) {
  const auto& name = call->methodName();
  platform::atBoundary([&] { return "the method " + name + " of the plugin " + jsName_; },
                       [&] {
                         if (const auto* entry = find(name)) {
                           entry->handler(*this, call);
                         } else if (name == kAddListener) {
                           addListener(call);
                         } else if (name == kRemoveListener) {
                           removeListener(call);
                         } else if (name == kRemoveAllListeners) {
                           removeAllListeners(call);
                         } else {
                           call->unimplemented("\"" + name + "\" is not implemented by the plugin \"" + jsName_ + "\"");
                         }
                       },
                       [&](const std::string& text) { call->rejectThrown(text); });
}

void Plugin::notifyListeners(const std::string& eventName, const json& data, bool retainUntilConsumed) {
  // Name and data are captured by value because the task may run after this method has returned,
  // on whichever thread drains the queue. The captured this means the plugin must outlive its
  // queued tasks.
  submitEventTask([this, eventName, data, retainUntilConsumed] {
    std::vector<CallPtr> targets;
    {
      std::lock_guard lock(listenersMutex_);
      auto it = listeners_.find(eventName);
      if (it != listeners_.end()) targets = it->second;
      // Only the newest data is retained per event: after 1 and then 2 without a listener, the
      // first one to register receives just 2.
      if (targets.empty() && retainUntilConsumed) retained_[eventName] = data;
    }
    // The copied list lets the answers go out without the mutex, so a listener's reaction may call
    // back into this plugin.
    for (const auto& listener : targets) listener->resolve(data);
  });
}

// Counts finished registrations only; one still waiting in the queue is not seen.
bool Plugin::hasListeners(const std::string& eventName) const {
  std::lock_guard lock(listenersMutex_);
  auto it = listeners_.find(eventName);
  return it != listeners_.end() && !it->second.empty();
}

void Plugin::addListener(const CallPtr& call) {
  auto eventName = call->getString("eventName");
  if (!eventName || eventName->empty()) {
    call->reject("addListener needs an eventName", "INVALID_ARGUMENT");
    return;
  }
  // Must come before the task is submitted, which may run at once and answer the call with a
  // retained event. Later events need the call to stay open too.
  call->setKeepAlive(true);
  submitEventTask([this, call, name = *eventName] {
    std::optional<json> retained;
    {
      std::lock_guard lock(listenersMutex_);
      listeners_[name].push_back(call);
      auto it = retained_.find(name);
      if (it != retained_.end()) {
        // Taken out together with the registration, so only the first listener to arrive gets the
        // retained event.
        retained = std::move(it->second);
        retained_.erase(it);
      }
    }
    if (retained) call->resolve(*retained);
  });
}

void Plugin::removeListener(const CallPtr& call) {
  auto eventName = call->getString("eventName");
  auto callbackId = call->getString("callbackId");
  if (!eventName || !callbackId) {
    call->reject("removeListener needs an eventName and a callbackId", "INVALID_ARGUMENT");
    return;
  }
  submitEventTask([this, call, name = *eventName, id = *callbackId] {
    CallPtr removed;
    {
      std::lock_guard lock(listenersMutex_);
      auto it = listeners_.find(name);
      if (it != listeners_.end()) {
        auto& calls = it->second;
        auto found = std::find_if(calls.begin(), calls.end(), [&](const CallPtr& c) { return c->callbackId() == id; });
        if (found != calls.end()) {
          // Keeps the call alive past the erase, so its keep-alive can be ended after the mutex is
          // released.
          removed = *found;
          calls.erase(found);
        }
        // This also ends the life of calls, which refers into the erased entry.
        if (calls.empty()) listeners_.erase(it);
      }
    }
    // The page forgets the callback itself; ending keep-alive only stops further answers.
    if (removed) removed->setKeepAlive(false);
    // An unknown event or callback id is no error: the removal is confirmed either way.
    call->resolve();
  });
}

void Plugin::removeAllListeners(const CallPtr& call) {
  submitEventTask([this, call] {
    std::map<std::string, std::vector<CallPtr>> removed;
    {
      std::lock_guard lock(listenersMutex_);
      // The swap empties the registry in one step under the mutex. Retained events stay for later
      // listeners.
      removed.swap(listeners_);
    }
    for (auto& [name, calls] : removed)
      for (auto& listener : calls) listener->setKeepAlive(false);
    // The call may be null, in which case the listeners are removed without an answer.
    if (call) call->resolve();
  });
}

// Listener work (registrations, removals, events) runs strictly in submission order, so every
// listener sees the events in the same order and a retained event cannot slip past a registration.
// Whoever finds the queue idle drains it; callers never wait for each other's tasks.
void Plugin::submitEventTask(std::function<void()> task) {
  std::unique_lock lock(eventTasksMutex_);
  eventTasks_.push(std::move(task));
  eventTasks_.drain(lock, [&](const std::function<void()>& next) {
    platform::atBoundary([&] { return "a listener task of the plugin " + jsName_; }, next);
  });
}

}  // namespace runtime
