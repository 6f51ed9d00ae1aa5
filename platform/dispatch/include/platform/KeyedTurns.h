// One holder per key at a time: taking a key that another holds waits until it is given back.
// Different keys never wait for each other, and a key nobody holds costs nothing.
#pragma once

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>

namespace platform::dispatch {

class KeyedTurns {
 public:
  // Holds its key until it goes.
  class Turn {
   public:
    Turn(KeyedTurns& turns, std::string key) : turns_(turns), key_(std::move(key)) {
      std::unique_lock lock(turns_.mutex_);
      turns_.freed_.wait(lock, [&] { return !turns_.held_.contains(key_); });
      turns_.held_.insert(key_);
    }
    ~Turn() {
      {
        std::lock_guard lock(turns_.mutex_);
        turns_.held_.erase(key_);
      }
      turns_.freed_.notify_all();
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    KeyedTurns& turns_;
    const std::string key_;
  };

  // Waits until nobody else holds `key`, then holds it.
  [[nodiscard]] Turn take(std::string key) { return Turn(*this, std::move(key)); }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::set<std::string> held_;  // under mutex_
};

}  // namespace platform::dispatch
