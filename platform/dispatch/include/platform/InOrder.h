// Items handed on one at a time, in the order they were added, by whichever thread finds nobody
// handing them on: a caller never waits for another's item, and no two are handed on at once.
// The owner's mutex guards it; it is let go while an item is handed on.
#pragma once

#include <deque>
#include <mutex>
#include <utility>

namespace platform::dispatch {

template <class T>
class InOrder {
 public:
  // Under the owner's lock.
  void push(T item) { items_.push_back(std::move(item)); }

  // Under `lock`: hands on every item, the ones added meanwhile too, unless another thread already
  // does. `handOn` runs without the lock; what it throws ends this turn and goes to the caller,
  // and the next caller goes on from the item after.
  template <class HandOn>
  void drain(std::unique_lock<std::mutex>& lock, HandOn&& handOn) {
    if (draining_) return;
    draining_ = true;
    while (!items_.empty()) {
      T next = std::move(items_.front());
      items_.pop_front();
      lock.unlock();
      try {
        handOn(next);
      } catch (...) {
        lock.lock();
        draining_ = false;
        throw;
      }
      lock.lock();
    }
    draining_ = false;
  }

 private:
  std::deque<T> items_;
  bool draining_ = false;
};

}  // namespace platform::dispatch
