// The base of every native plugin.
//
// A subclass names itself (identifier, JavaScript name) and returns its method table; the bridge
// runs each page call on the plugin's own serial queue, never on main:
//
//   class Echo : public runtime::Plugin {
//    public:
//     Echo() : Plugin("EchoPlugin", "Echo") {}
//    protected:
//     MethodTable methodTable() const override {
//       return {method("echo", &Echo::echo), method("watch", &Echo::watch, ReturnType::Callback)};
//     }
//    private:
//     void echo(const CallPtr& call) { call->resolve({{"value", call->getString("value", "")}}); }
//     void watch(const CallPtr& call);
//   };
//
// Every plugin also answers the page's listener methods: "addListener" {eventName} (a callback call
// that the plugin keeps alive; events are its answers), "removeListener" {eventName, callbackId} and
// "removeAllListeners".
//
// Retained events: an event sent with retainUntilConsumed while its name has no listener is kept,
// the latest one per event name (these events report a state, such as the bundle now set, so only
// the newest matters), and goes to the first listener of that name registered later, then dropped.
//
// Thread-safety: notifyListeners, hasListeners, bridge, getConfig and invoke may be called from any
// thread. Events reach the page in the order notifyListeners was called, the same for every listener.
#pragma once

#include "runtime/PluginCall.h"
#include "runtime/PluginConfig.h"
#include "runtime/PluginMethod.h"

#include <platform/Dispatch.h>
#include <platform/InOrder.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace runtime {

class Bridge;

class Plugin : public std::enable_shared_from_this<Plugin> {
 public:
  using CallPtr = std::shared_ptr<PluginCall>;
  using Handler = std::function<void(Plugin& self, const CallPtr& call)>;

  struct MethodEntry {
    std::string name;
    ReturnType returnType = ReturnType::Promise;
    Handler handler;
  };
  using MethodTable = std::vector<MethodEntry>;

  Plugin(std::string identifier, std::string jsName);
  virtual ~Plugin();
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  const std::string& identifier() const { return identifier_; }
  const std::string& jsName() const { return jsName_; }

  // The page methods, derived from the method table (listener methods not included).
  virtual std::vector<PluginMethod> pluginMethods() const;

  // Called once by the bridge after registration, on the thread that loads the plugins (main in the
  // application, because a load may touch the web view).
  virtual void load() {}

  // The bridge this plugin is registered with; null before registration or once it is gone.
  std::shared_ptr<Bridge> bridge() const;
  // This plugin's section of the instance configuration (empty without a bridge).
  PluginConfig getConfig() const;
  // The keys of its section this plugin reads; the application's start warns about any other.
  virtual std::vector<std::string> configurationKeys() const { return {}; }
  // The serial queue the bridge runs this plugin's calls on; null before registration.
  std::shared_ptr<platform::dispatch::Queue> callQueue() const;

  void notifyListeners(const std::string& eventName, const nlohmann::json& data = nlohmann::json::object(),
                       bool retainUntilConsumed = false);
  bool hasListeners(const std::string& eventName) const;

  // A desktop window has no popovers: kept so callers can stay platform-neutral; does nothing.
  void setCenteredPopover(const std::shared_ptr<void>& popover = nullptr) {}

  // True for a method of the table or a listener method.
  bool hasMethod(const std::string& methodName) const;
  std::optional<ReturnType> returnTypeOf(const std::string& methodName) const;
  // Runs the method named by the call on the calling thread. An unknown method is answered with
  // unimplemented (code "UNIMPLEMENTED"); an exception from the method is logged and rejects the
  // call with its text and the code "EXCEPTION". Work a method hands to another queue answers its
  // call the same way: its task runs at a boundary that rejects with rejectThrown.
  void invoke(const CallPtr& call);

 protected:
  // The subclass's methods. Read once, on first use (never from the constructor).
  virtual MethodTable methodTable() const { return {}; }

  // A table entry calling a member function of the subclass.
  template <typename Self>
  static MethodEntry method(std::string name, void (Self::*fn)(const CallPtr&),
                            ReturnType returnType = ReturnType::Promise) {
    static_assert(std::is_base_of_v<Plugin, Self>, "method() takes a member function of a Plugin subclass");
    return MethodEntry{std::move(name), returnType,
                       [fn](Plugin& self, const CallPtr& call) { (static_cast<Self&>(self).*fn)(call); }};
  }

 private:
  friend class Bridge;
  void attach(const std::shared_ptr<Bridge>& bridge, std::shared_ptr<platform::dispatch::Queue> queue);
  // True the first time only.
  bool markLoaded() { return !loaded_.exchange(true); }

  const MethodTable& table() const;
  const MethodEntry* find(const std::string& methodName) const;

  void addListener(const CallPtr& call);
  void removeListener(const CallPtr& call);
  void removeAllListeners(const CallPtr& call);
  // Runs listener work in submission order, one task at a time, outside every lock.
  void submitEventTask(std::function<void()> task);

  const std::string identifier_;
  const std::string jsName_;

  mutable std::once_flag tableOnce_;
  mutable MethodTable table_;

  mutable std::mutex attachMutex_;
  std::weak_ptr<Bridge> bridge_;
  std::shared_ptr<platform::dispatch::Queue> queue_;
  std::atomic<bool> loaded_{false};

  mutable std::mutex listenersMutex_;
  std::map<std::string, std::vector<CallPtr>> listeners_;
  std::map<std::string, nlohmann::json> retained_;

  std::mutex eventTasksMutex_;
  platform::dispatch::InOrder<std::function<void()>> eventTasks_;
};

}  // namespace runtime
