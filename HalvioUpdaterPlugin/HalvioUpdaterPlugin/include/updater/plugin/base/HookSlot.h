// A slot for one hook that a component calls and another one (or a test) fills: a std::function
// behind its own mutex. A call copies the hook under the lock and runs it outside, so the hook may
// take the component's locks or fill the slot anew; an empty slot does nothing.
//
// Thread-safety: set and call may come from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace updater::plugin {

template <class Signature>
class HookSlot;

template <class... Args>
class HookSlot<void(Args...)> {
 public:
  using Hook = std::function<void(Args...)>;

  // Replaces the hook (an empty one clears the slot).
  void set(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }

  // Runs the hook set now, if any, on the caller's thread.
  void call(Args... args) const {
    Hook hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(std::forward<Args>(args)...);
  }

 private:
  mutable std::mutex mutex_;
  Hook hook_;
};

}  // namespace updater::plugin
