// A host without a window, for tests: a bridge, a RecordingWebView, a RecordingViewController and a
// stand-in for the page. Calls go in exactly as the page sends them (Bridge::handleMessage with the
// page's JSON message) and answers are read exactly as the page receives them (the JSON text of the
// page channel), so a test sees what a page would.
//
// REQUIRES: a running main loop (platform::dispatch::MainLoopThread in tests), and the waiting
// methods are not called on the main thread, which must stay free to deliver answers.
// No scripts are injected: there is no page to run them.
#pragma once

#include "runtime/Bridge.h"
#include "runtime/InstanceConfiguration.h"
#include "runtime/Plugin.h"
#include "runtime/RecordingViewController.h"
#include "runtime/RecordingWebView.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace runtime {

// One answer as the page receives it.
struct CallResult {
  bool success = false;
  nlohmann::json data;                         // success: the result, null for a plain resolve
  std::string errorMessage;                    // failure: error.message
  std::optional<std::string> code;             // failure: error.code
  std::optional<std::string> underlyingError;  // failure: error.error
  nlohmann::json errorData;                    // failure: error.data, null when none
  bool keepAlive = false;
  bool timedOut = false;  // no answer came in time (then success is false)
};

struct CallStream {
  std::vector<CallResult> answers;
  bool finished = false;  // the last answer (keepAlive false) arrived in time
};

class HeadlessPage;
class HeadlessInbox;

// Collects the events of one page listener.
class Listener {
 public:
  const std::string& eventName() const { return eventName_; }
  const std::string& callbackId() const { return callbackId_; }
  std::vector<nlohmann::json> events() const;
  // True when at least `count` events arrived within the timeout.
  bool waitForEvents(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Sends "removeListener" as the page does and waits for its answer.
  CallResult remove();

 private:
  friend class HeadlessHost;
  Listener(std::shared_ptr<HeadlessPage> page, std::string pluginJsName, std::string eventName,
           std::string callbackId, std::shared_ptr<HeadlessInbox> inbox);
  std::shared_ptr<HeadlessPage> page_;
  std::string pluginJsName_;
  std::string eventName_;
  std::string callbackId_;
  std::shared_ptr<HeadlessInbox> inbox_;
};

class HeadlessHost {
 public:
  using Timeout = std::chrono::milliseconds;
  // How long a call waits for its answer unless told otherwise: long enough for a machine loaded
  // by other work or a sanitizer build. A test that expects no answer passes its own limit.
  static constexpr Timeout kDefaultTimeout = std::chrono::seconds(60);

  explicit HeadlessHost(InstanceConfiguration config = {});
  ~HeadlessHost();
  HeadlessHost(const HeadlessHost&) = delete;
  HeadlessHost& operator=(const HeadlessHost&) = delete;

  const std::shared_ptr<Bridge>& bridge() const { return bridge_; }
  const std::shared_ptr<RecordingWebView>& webView() const { return webView_; }
  const std::shared_ptr<RecordingViewController>& viewController() const { return viewController_; }

  void registerPlugin(const std::shared_ptr<Plugin>& plugin);
  // Loads the plugins on the main thread, as the application does.
  void start();

  // A promise call: sends it and waits for its first answer.
  CallResult call(const std::string& pluginJsName, const std::string& methodName,
                  const nlohmann::json& options = nlohmann::json::object(), Timeout timeout = kDefaultTimeout);
  // A callback call: collects every answer until the last one or the timeout.
  CallStream callStream(const std::string& pluginJsName, const std::string& methodName,
                        const nlohmann::json& options = nlohmann::json::object(), Timeout timeout = kDefaultTimeout);
  // Registers a listener as the page does; returns once the plugin has taken it.
  std::shared_ptr<Listener> addListener(const std::string& pluginJsName, const std::string& eventName,
                                        Timeout timeout = kDefaultTimeout);

  // Sends a raw page message, valid or not.
  void sendRawMessage(const nlohmann::json& message);
  // Waits until the plugin's queue has run everything sent to it so far and the main queue has
  // delivered every answer made so far. False on timeout.
  bool waitUntilIdle(const std::string& pluginJsName, Timeout timeout = kDefaultTimeout);
  // Every message the page received, in order.
  std::vector<nlohmann::json> receivedMessages() const;

 private:
  std::shared_ptr<Bridge> bridge_;
  std::shared_ptr<RecordingWebView> webView_;
  std::shared_ptr<RecordingViewController> viewController_;
  std::shared_ptr<HeadlessPage> page_;
};

}  // namespace runtime
