/*
 * Runs a bridge and its plugins without a real web view, so that a caller can make calls and read
 * the answers synchronously. A call goes from HeadlessPage into the bridge as a JSON message; the
 * answer comes back through the page channel on the main queue and is routed by callback id to a
 * HeadlessInbox, where the caller waits. The waits block the calling thread, so they must not run
 * on the main queue, which has to deliver the answers meanwhile. Plugins are loaded by start().
 */
#include "runtime/HeadlessHost.h"

#include <platform/Dispatch.h>

#include <condition_variable>
#include <map>
#include <mutex>

namespace runtime {

using nlohmann::json;

namespace {

std::optional<std::string> optionalText(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? std::optional<std::string>(it->get<std::string>()) : std::nullopt;
}

// Reads an answer the way bridge.js does.
CallResult resultFromMessage(const json& message) {
  CallResult result;
  result.success = message.value("success", false);
  result.keepAlive = message.value("keepAlive", false);
  if (result.success) {
    // The bridge leaves null data out of its answers, so a missing key reads as null.
    result.data = message.value("data", json());
  } else if (auto error = message.find("error"); error != message.end() && error->is_object()) {
    result.errorMessage = error->value("message", std::string());
    result.code = optionalText(*error, "code");
    result.underlyingError = optionalText(*error, "error");
    result.errorData = error->value("data", json());
  }
  return result;
}

// On a serial queue, true means that everything queued before this call has run; false means the
// timeout came first. The task shares ownership of the semaphore because it may run after the wait
// has given up.
bool waitOn(platform::dispatch::Queue& queue, std::chrono::milliseconds timeout) {
  auto done = std::make_shared<platform::dispatch::Semaphore>();
  queue.async([done] { done->signal(); });
  return done->waitFor(timeout);
}

}  // namespace

// The answers to one callback id, as the page receives them.
class HeadlessInbox {
 public:
  void add(CallResult result) {
    std::lock_guard lock(mutex_);
    if (!result.keepAlive) finished_ = true;
    answers_.push_back(std::move(result));
    changed_.notify_all();
  }

  std::vector<CallResult> answers() const {
    std::lock_guard lock(mutex_);
    return answers_;
  }

  bool waitForCount(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return answers_.size() >= count; });
  }

  bool waitForFinish(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return finished_; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<CallResult> answers_;
  bool finished_ = false;
};

// The stand-in for the page: keeps the open callback ids and routes answers to them.
class HeadlessPage {
 public:
  explicit HeadlessPage(const std::shared_ptr<Bridge>& bridge) : bridge_(bridge) {}

  std::pair<std::string, std::shared_ptr<HeadlessInbox>> send(const std::string& pluginJsName,
                                                               const std::string& methodName, const json& options) {
    auto inbox = std::make_shared<HeadlessInbox>();
    std::string callbackId;
    {
      // The inbox is registered before the message leaves, since the answer can arrive on main
      // before sendRaw returns.
      std::lock_guard lock(mutex_);
      callbackId = "headless-" + std::to_string(++counter_);
      inboxes_[callbackId] = inbox;
    }
    sendRaw({{"type", "call"},
             {"callbackId", callbackId},
             {"pluginId", pluginJsName},
             {"methodName", methodName},
             {"options", options}});
    return {callbackId, inbox};
  }

  void sendRaw(const json& message) {
    if (auto bridge = bridge_.lock()) bridge->handleMessage(message);
  }

  CallResult call(const std::string& pluginJsName, const std::string& methodName, const json& options,
                  std::chrono::milliseconds timeout) {
    auto [callbackId, inbox] = send(pluginJsName, methodName, options);
    if (!inbox->waitForCount(1, timeout)) {
      // A late answer then finds no inbox and is only recorded in received_.
      forget(callbackId);
      CallResult result;
      result.timedOut = true;
      result.errorMessage = "no answer in time";
      return result;
    }
    return inbox->answers().front();
  }

  void forget(const std::string& callbackId) {
    std::lock_guard lock(mutex_);
    inboxes_.erase(callbackId);
  }

  // Runs on main, like the page's fromNative.
  void receive(const std::string& text) {
    // Text that does not parse gives a discarded value instead of an exception; it is recorded,
    // then dropped because it is no object.
    json message = json::parse(text, nullptr, false);
    std::shared_ptr<HeadlessInbox> inbox;
    {
      std::lock_guard lock(mutex_);
      received_.push_back(message);
      if (!message.is_object()) return;
      auto it = inboxes_.find(message.value("callbackId", std::string()));
      if (it == inboxes_.end()) return;
      inbox = it->second;
      // The last answer closes the id. The inbox lives on through the local pointer, so it can be
      // filled after the lock is released.
      if (!message.value("keepAlive", false)) inboxes_.erase(it);
    }
    inbox->add(resultFromMessage(message));
  }

  std::vector<json> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  std::weak_ptr<Bridge> bridge_;
  mutable std::mutex mutex_;
  std::uint64_t counter_ = 0;
  std::map<std::string, std::shared_ptr<HeadlessInbox>> inboxes_;
  std::vector<json> received_;
};

Listener::Listener(std::shared_ptr<HeadlessPage> page, std::string pluginJsName, std::string eventName,
                   std::string callbackId, std::shared_ptr<HeadlessInbox> inbox)
    : page_(std::move(page)),
      pluginJsName_(std::move(pluginJsName)),
      eventName_(std::move(eventName)),
      callbackId_(std::move(callbackId)),
      inbox_(std::move(inbox)) {}

std::vector<json> Listener::events() const {
  std::vector<json> events;
  for (const auto& answer : inbox_->answers())
    if (answer.success) events.push_back(answer.data);
  return events;
}

bool Listener::waitForEvents(std::size_t count, std::chrono::milliseconds timeout) const {
  return inbox_->waitForCount(count, timeout);
}

CallResult Listener::remove() {
  // As bridge.js does: forget the callback first, then tell the plugin.
  page_->forget(callbackId_);
  // The removal is a call with an id of its own; callbackId_ in the options names the addListener
  // call it ends.
  return page_->call(pluginJsName_, "removeListener", {{"eventName", eventName_}, {"callbackId", callbackId_}},
                     HeadlessHost::kDefaultTimeout);
}

HeadlessHost::HeadlessHost(InstanceConfiguration config)
    : bridge_(Bridge::create(std::move(config))),
      webView_(std::make_shared<RecordingWebView>()),
      viewController_(std::make_shared<RecordingViewController>(bridge_, webView_)),
      page_(std::make_shared<HeadlessPage>(bridge_)) {
  // The bridge keeps only weak references to the view and its controller, so the host's members
  // are what keeps them alive.
  bridge_->setWebView(webView_);
  bridge_->setViewController(viewController_);
  // The bridge stores the channel, so a strong pointer in it would keep the page alive as long as
  // the bridge.
  std::weak_ptr<HeadlessPage> page = page_;
  bridge_->setPageChannel([page](const std::vector<PageAnswer>& answers) {
    if (auto strong = page.lock())
      for (const auto& answer : answers) strong->receive(answer.json);
  });
}

// A bridge that outlives the host then drops its answers, as its delivery skips an empty channel.
HeadlessHost::~HeadlessHost() { bridge_->setPageChannel(nullptr); }

// Before start() this only attaches the plugin; afterwards its load() also runs, on the calling
// thread, before this returns.
void HeadlessHost::registerPlugin(const std::shared_ptr<Plugin>& plugin) { bridge_->registerPlugin(plugin); }

void HeadlessHost::start() {
  platform::dispatch::mainQueue().sync([this] { bridge_->loadPlugins(); });
}

CallResult HeadlessHost::call(const std::string& pluginJsName, const std::string& methodName, const json& options,
                              Timeout timeout) {
  return page_->call(pluginJsName, methodName, options, timeout);
}

CallStream HeadlessHost::callStream(const std::string& pluginJsName, const std::string& methodName,
                                    const json& options, Timeout timeout) {
  auto [callbackId, inbox] = page_->send(pluginJsName, methodName, options);
  CallStream stream;
  stream.finished = inbox->waitForFinish(timeout);
  // Answers that came before the timeout are still returned below.
  if (!stream.finished) page_->forget(callbackId);
  stream.answers = inbox->answers();
  return stream;
}

std::shared_ptr<Listener> HeadlessHost::addListener(const std::string& pluginJsName, const std::string& eventName,
                                                    Timeout timeout) {
  auto [callbackId, inbox] = page_->send(pluginJsName, "addListener", {{"eventName", eventName}});
  // Lets events that the plugin sends while it handles addListener reach the inbox before the
  // listener is handed out. The result is ignored, so the caller gets a listener even when the
  // wait times out.
  waitUntilIdle(pluginJsName, timeout);
  return std::shared_ptr<Listener>(new Listener(page_, pluginJsName, eventName, callbackId, inbox));
}

void HeadlessHost::sendRawMessage(const json& message) { page_->sendRaw(message); }

// The plugin's queue comes first because its answers are put on the main queue while its tasks
// run; waiting on main afterwards covers their delivery. Work a plugin has moved to other threads
// is not waited for. Both waits share one deadline: with a timeout of 1000 ms and 300 ms spent on
// the plugin, main gets about 700 ms, and never less than 0. For an unknown plugin only main is
// waited on.
bool HeadlessHost::waitUntilIdle(const std::string& pluginJsName, Timeout timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  if (auto plugin = bridge_->plugin(pluginJsName)) {
    if (!waitOn(*plugin->callQueue(), timeout)) return false;
  }
  auto left = std::chrono::duration_cast<Timeout>(deadline - std::chrono::steady_clock::now());
  return waitOn(platform::dispatch::mainQueue(), std::max(left, Timeout(0)));
}

std::vector<json> HeadlessHost::receivedMessages() const { return page_->received(); }

}  // namespace runtime
