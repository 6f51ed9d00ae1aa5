#include "platform/NotificationCenter.h"

#include "platform/Dispatch.h"

#include <platform/Boundary.h>

#include <algorithm>

namespace platform {

NotificationCenter& NotificationCenter::defaultCenter() {
  // Never destroyed: observers are removed by objects that threads of the pool may let go of
  // while the process exits, after the static objects have gone.
  static auto* center = new NotificationCenter;
  return *center;
}

NotificationCenter::Token NotificationCenter::addObserver(const std::string& name, Block block, bool onMainQueue) {
  std::lock_guard lock(mutex_);
  Token token = nextToken_++;
  observers_.push_back(Observer{token, name, std::make_shared<Block>(std::move(block)), onMainQueue});
  return token;
}

void NotificationCenter::removeObserver(Token token) {
  std::lock_guard lock(mutex_);
  std::erase_if(observers_, [token](const Observer& o) { return o.token == token; });
}

void NotificationCenter::post(const std::string& name, const nlohmann::json& object) {
  std::vector<Observer> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& o : observers_)
      if (o.name == name) targets.push_back(o);
  }
  auto notification = std::make_shared<Notification>(Notification{name, object});
  for (auto& o : targets) {
    // An observer removed after the snapshot (for instance by an earlier observer of this post)
    // must not hear it.
    auto stillRegistered = [this, token = o.token] {
      std::lock_guard lock(mutex_);
      return std::any_of(observers_.begin(), observers_.end(), [token](const Observer& x) { return x.token == token; });
    };
    // Each observer at a boundary of its own: one that throws neither keeps the others from
    // hearing the post nor unwinds into the window's signal handler that posted it.
    auto hear = [block = o.block, notification, stillRegistered] {
      if (!stillRegistered()) return;
      atBoundary("an observer of " + notification->name, [&] { (*block)(*notification); });
    };
    if (o.onMainQueue && !dispatch::isMainThread()) dispatch::mainQueue().async(std::move(hear));
    else hear();
  }
}

std::size_t NotificationCenter::observerCount(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(observers_.begin(), observers_.end(), [&](const Observer& o) { return o.name == name; }));
}

}  // namespace platform
