// Work items, groups, semaphores and the operation queue.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <utility>
#include <vector>

#include "Internal.h"

namespace platform::dispatch {

// --- WorkItem ---

WorkItem::WorkItem(Task task) : task_(std::move(task)) {}

std::shared_ptr<WorkItem> WorkItem::make(Task task) { return std::shared_ptr<WorkItem>(new WorkItem(std::move(task))); }

void WorkItem::cancel() {
  Task released;  // free the captures now, outside the lock
  std::lock_guard lock(mutex_);
  cancelled_ = true;
  if (!performed_) released = std::move(task_);
}

bool WorkItem::isCancelled() const {
  std::lock_guard lock(mutex_);
  return cancelled_;
}

void WorkItem::perform() {
  Task task;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_ || performed_) return;
    performed_ = true;
    task = std::move(task_);
  }
  if (task) task();
}

void WorkItem::dispatch(Queue& queue) {
  queue.async([self = shared_from_this()] { self->perform(); });
}

void WorkItem::dispatchAfter(Queue& queue, Duration delay) {
  queue.asyncAfter(delay, [self = shared_from_this()] { self->perform(); });
}

// --- Group ---

struct Group::State {
  std::mutex mutex;
  std::condition_variable cv;
  long count = 0;
  std::vector<std::pair<Queue*, Task>> notifications;

  void enter() {
    std::lock_guard lock(mutex);
    ++count;
  }

  void leave() {
    std::vector<std::pair<Queue*, Task>> fire;
    {
      std::lock_guard lock(mutex);
      if (count == 0) {
        // A programming error; ignored so the group stays usable.
        static std::atomic<bool> warned{false};
        if (!warned.exchange(true)) {
          std::fprintf(stderr, "platform::dispatch: Group::leave() called more often than enter(); ignored\n");
        }
        return;
      }
      if (--count > 0) return;
      fire.swap(notifications);
      cv.notify_all();
    }
    for (auto& [queue, task] : fire) queue->async(std::move(task));
  }
};

Group::Group() : state_(std::make_shared<State>()) {}
Group::~Group() = default;

void Group::enter() { state_->enter(); }
void Group::leave() { state_->leave(); }

void Group::async(Queue& queue, Task task) {
  // Leaves the group once: when the task ran or, should the queue drop it, when it is destroyed.
  struct Leaver {
    std::shared_ptr<State> state;
    std::atomic<bool> left{false};
    void leave() {
      if (!left.exchange(true)) state->leave();
    }
    ~Leaver() { leave(); }
  };
  state_->enter();
  auto leaver = std::make_shared<Leaver>();
  leaver->state = state_;
  queue.async([leaver, task = std::move(task)] {
    detail::runTask(task, "a task of a group");
    leaver->leave();
  });
}

void Group::wait() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->count == 0; });
}

bool Group::waitFor(Duration timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->count == 0; });
}

void Group::notify(Queue& queue, Task task) {
  if (!task) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->count > 0) {
      state_->notifications.emplace_back(&queue, std::move(task));
      return;
    }
  }
  queue.async(std::move(task));
}

// --- Semaphore ---

Semaphore::Semaphore(long initial) : count_(initial) {}

void Semaphore::signal() {
  std::lock_guard lock(mutex_);
  ++count_;
  cv_.notify_one();
}

void Semaphore::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return count_ > 0; });
  --count_;
}

bool Semaphore::waitFor(Duration timeout) { return waitUntil(Clock::now() + timeout); }

bool Semaphore::waitUntil(Clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  if (!cv_.wait_until(lock, deadline, [&] { return count_ > 0; })) return false;
  --count_;
  return true;
}

// --- OperationQueue ---

namespace {
thread_local const void* tCurrentOperationQueue = nullptr;
}  // namespace

struct OperationQueue::State {
  explicit State(std::string n, int width)
      : name(std::move(n)), where("an operation of " + name), maxConcurrent(std::max(1, width)) {}
  const std::string name;
  const std::string where;  // how an operation that throws is named in the log
  mutable std::mutex mutex;
  std::condition_variable cv;
  int maxConcurrent;
  std::deque<Task> pending;
  int running = 0;  // operations executing now
  int workers = 0;  // pool jobs serving this queue: running one, or about to take the next

  // Starts enough workers for the pending operations, within the width. Call with the lock held.
  static void startWorkersLocked(const std::shared_ptr<State>& state) {
    while (state->workers < state->maxConcurrent &&
           static_cast<std::size_t>(state->workers - state->running) < state->pending.size()) {
      ++state->workers;
      detail::submitToPool([state] { serve(state); });
    }
  }

  static void serve(const std::shared_ptr<State>& state) {
    const void* previous = std::exchange(tCurrentOperationQueue, state.get());
    std::unique_lock lock(state->mutex);
    // Operations leave `pending` in order under the lock: that is the FIFO start order. A worker
    // beyond a lowered width stops after its operation.
    while (!state->pending.empty() && state->workers <= state->maxConcurrent) {
      Task operation = std::move(state->pending.front());
      state->pending.pop_front();
      ++state->running;
      lock.unlock();
      detail::runTask(operation, state->where);
      operation = nullptr;
      lock.lock();
      --state->running;
      state->cv.notify_all();
    }
    --state->workers;
    state->cv.notify_all();
    tCurrentOperationQueue = previous;
  }
};

OperationQueue::OperationQueue(std::string name, int maxConcurrentOperationCount)
    : state_(std::make_shared<State>(std::move(name), maxConcurrentOperationCount)) {}

OperationQueue::~OperationQueue() {
  cancelAllOperations();
  // An operation destroying its own queue cannot wait for itself.
  const int self = tCurrentOperationQueue == state_.get() ? 1 : 0;
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->running <= self; });
}

void OperationQueue::setMaxConcurrentOperationCount(int count) {
  std::lock_guard lock(state_->mutex);
  state_->maxConcurrent = std::max(1, count);
  State::startWorkersLocked(state_);  // lowering it makes the extra workers stop after their operation
}

int OperationQueue::maxConcurrentOperationCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->maxConcurrent;
}

void OperationQueue::addOperation(Task task) {
  if (!task) return;
  std::lock_guard lock(state_->mutex);
  state_->pending.push_back(std::move(task));
  State::startWorkersLocked(state_);
}

void OperationQueue::addOperations(std::vector<Task> tasks) {
  std::lock_guard lock(state_->mutex);
  for (auto& task : tasks)
    if (task) state_->pending.push_back(std::move(task));
  State::startWorkersLocked(state_);
}

void OperationQueue::cancelAllOperations() {
  std::deque<Task> dropped;  // destroyed after the lock is released
  std::lock_guard lock(state_->mutex);
  dropped.swap(state_->pending);
  state_->cv.notify_all();
}

void OperationQueue::waitUntilAllOperationsAreFinished() {
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->pending.empty() && state_->running == 0; });
}

std::size_t OperationQueue::operationCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->pending.size() + static_cast<std::size_t>(state_->running);
}

}  // namespace platform::dispatch
