// Small plugins that answer in the ways the bridge must handle.
#pragma once

#include <runtime/Bridge.h>
#include <runtime/Plugin.h>

#include <platform/Dispatch.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace runtime::testing {

class EchoPlugin : public Plugin {
 public:
  EchoPlugin() : Plugin("EchoPlugin", "Echo") {}

  std::atomic<int> loads{0};
  std::atomic<int> echoes{0};

  void load() override { ++loads; }
  int callCount() const { return echoes; }

  std::size_t parkedCount() const {
    std::lock_guard lock(parkedMutex_);
    return parked_.size();
  }
  // Answers every parked call with {"parked": true}, then lets them go.
  void answerParked() {
    std::vector<CallPtr> calls;
    {
      std::lock_guard lock(parkedMutex_);
      calls.swap(parked_);
    }
    for (const auto& call : calls) call->resolve({{"parked", true}});
  }

 protected:
  MethodTable methodTable() const override {
    return {
        method("echo", &EchoPlugin::echo),
        method("resolveTwice", &EchoPlugin::resolveTwice),
        method("count", &EchoPlugin::count, ReturnType::Callback),
        method("fail", &EchoPlugin::fail),
        method("save", &EchoPlugin::save),
        method("whereAmI", &EchoPlugin::whereAmI),
        method("throws", &EchoPlugin::throws),
        method("throwsLater", &EchoPlugin::throwsLater),
        method("emit", &EchoPlugin::emit),
        method("park", &EchoPlugin::park),
    };
  }

 private:
  void echo(const CallPtr& call) {
    ++echoes;
    call->resolve(call->options());
  }

  void resolveTwice(const CallPtr& call) {
    call->resolve({{"answer", 1}});
    call->resolve({{"answer", 2}});
    call->reject("too late");
  }

  // Answers 1..n with keep-alive, ending it before the last, then tries once more.
  void count(const CallPtr& call) {
    auto n = call->getInt("n", 3);
    call->setKeepAlive(true);
    for (std::int64_t i = 1; i <= n; ++i) {
      if (i == n) call->setKeepAlive(false);
      call->resolve({{"value", i}});
    }
    call->resolve({{"value", n + 1}});
  }

  void fail(const CallPtr& call) {
    call->reject("It went wrong", "E_WRONG", "disk full", {{"path", "/tmp/x"}, {"attempts", 2}});
  }

  // Saves the call and answers it later from a pool thread.
  void save(const CallPtr& call) {
    auto owner = bridge();
    owner->saveCall(call);
    std::weak_ptr<Bridge> weak = owner;
    std::string id = call->callbackId();
    platform::dispatch::globalQueue().async([weak, id] {
      if (auto b = weak.lock()) {
        // Released before the answer goes out, so whoever hears the answer finds the call gone.
        if (auto saved = b->savedCall(id)) {
          b->releaseCall(id);
          saved->resolve({{"saved", true}});
        }
      }
    });
  }

  void whereAmI(const CallPtr& call) { call->resolve({{"main", platform::dispatch::isMainThread()}}); }

  void throws(const CallPtr&) { throw std::runtime_error("boom"); }

  // The work goes to a pool thread, which throws before it answers.
  void throwsLater(const CallPtr& call) {
    platform::dispatch::globalQueue().async([call] {
      answerAtBoundary(call, [] { throw std::runtime_error("the file went away"); });
    });
  }

  // Keeps the call unanswered until answerParked.
  void park(const CallPtr& call) {
    std::lock_guard lock(parkedMutex_);
    parked_.push_back(call);
  }

  void emit(const CallPtr& call) {
    notifyListeners(call->getString("eventName", "tick"), call->getObject("data", nlohmann::json::object()),
                    call->getBool("retain", false));
    call->resolve();
  }

  mutable std::mutex parkedMutex_;
  std::vector<CallPtr> parked_;
};

}  // namespace runtime::testing

namespace runtime::testing {

// A plugin with no methods that counts its loads.
class NamedPlugin : public Plugin {
 public:
  explicit NamedPlugin(std::string jsName) : Plugin(jsName + "Plugin", jsName) {}
  std::atomic<int> loads{0};
  void load() override { ++loads; }
};

}  // namespace runtime::testing
