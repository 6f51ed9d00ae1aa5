/*
 * Holds one piece of timed main-queue work at a time, either a one-shot item or a repeating timer;
 * arming either kind cancels what was armed before. One mutex guards both slots, so they change
 * together.
 */
#include "updater/plugin/base/RearmableTimer.h"

namespace updater::plugin {

namespace dispatch = platform::dispatch;

void RearmableTimer::arm(dispatch::Duration delay, dispatch::Task task) {
  auto item = dispatch::WorkItem::make(std::move(task));
  {
    std::lock_guard lock(mutex_);
    if (item_) item_->cancel();
    if (repeating_) repeating_->invalidate();
    repeating_.reset();
    item_ = item;
  }
  // The item is stored before it is dispatched, so a cancel() from another thread can already
  // reach it.
  item->dispatchAfter(dispatch::mainQueue(), delay);
}

void RearmableTimer::armRepeating(dispatch::Duration interval, std::function<bool()> tick) {
  auto timer = dispatch::RepeatingTimer::scheduleOnMain(interval, std::move(tick));
  std::lock_guard lock(mutex_);
  if (item_) item_->cancel();
  item_.reset();
  if (repeating_) repeating_->invalidate();
  repeating_ = std::move(timer);
}

void RearmableTimer::cancel() {
  std::lock_guard lock(mutex_);
  if (item_) item_->cancel();
  item_.reset();
  if (repeating_) repeating_->invalidate();
  repeating_.reset();
}

bool RearmableTimer::armed() const {
  std::lock_guard lock(mutex_);
  return item_ || (repeating_ && repeating_->isValid());
}

}  // namespace updater::plugin
