// The shared growing thread pool, the timer thread for asyncAfter off main, the global queues and
// the serial queues.
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <system_error>
#include <utility>

#include "Internal.h"

namespace platform::dispatch {
namespace detail {
namespace {

// Threads that never exit once started; above this, idle threads leave after kIdleTimeout.
constexpr std::size_t kCoreThreads = 4;
constexpr auto kIdleTimeout = std::chrono::seconds(5);

// One pool for every QoS. A job is handed to an idle thread when there is one; otherwise a new
// thread starts, since callers may block for a long time and a fixed-size pool would starve.
// Never destroyed: detached threads use it until the process exits.
class Pool {
 public:
  static Pool& instance() {
    static auto* pool = new Pool;
    return *pool;
  }

  void submit(Task task) {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(task));
    // Each idle thread (counted until it has woken and re-checked) takes one queued job; any job
    // beyond that needs a new thread.
    if (jobs_.size() > idle_) {
      spawnLocked();
    } else {
      cv_.notify_one();
    }
  }

 private:
  void spawnLocked() {
    try {
      std::thread([this] { work(); }).detach();
      ++threads_;
    } catch (const std::system_error& e) {
      std::fprintf(stderr, "platform::dispatch: cannot start a pool thread (%s); %zu threads run\n", e.what(),
                   threads_);
      cv_.notify_one();
    }
  }

  void work() {
    pthread_setname_np(pthread_self(), "dispatch-pool");
    std::unique_lock lock(mutex_);
    for (;;) {
      while (jobs_.empty()) {
        ++idle_;
        const bool timedOut = cv_.wait_for(lock, kIdleTimeout) == std::cv_status::timeout;
        --idle_;
        if (timedOut && jobs_.empty() && threads_ > kCoreThreads) {
          --threads_;
          return;
        }
      }
      Task task = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      runTask(task, "a task on a global queue");
      task = nullptr;
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Task> jobs_;
  std::size_t threads_ = 0;
  std::size_t idle_ = 0;
};

// A single thread that fires delayed submissions in deadline order. Never destroyed.
class TimerThread {
 public:
  static TimerThread& instance() {
    static auto* timer = new TimerThread;
    return *timer;
  }

  void schedule(Clock::time_point when, Task fire) {
    std::lock_guard lock(mutex_);
    const Key key{when, nextSeq_++};
    const bool earliest = entries_.empty() || key < entries_.begin()->first;
    entries_.emplace(key, std::move(fire));
    if (!started_) {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } else if (earliest) {
      cv_.notify_one();
    }
  }

 private:
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  void run() {
    pthread_setname_np(pthread_self(), "dispatch-timer");
    std::unique_lock lock(mutex_);
    for (;;) {
      if (entries_.empty()) {
        cv_.wait(lock);
        continue;
      }
      const auto when = entries_.begin()->first.first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto node = entries_.extract(entries_.begin());
      lock.unlock();
      runTask(node.mapped(), "a task on the timer thread");
      node = {};
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<Key, Task> entries_;
  std::uint64_t nextSeq_ = 0;
  bool started_ = false;
};

class GlobalQueue final : public Queue {
 public:
  explicit GlobalQueue(std::string label) : label_(std::move(label)) {}

  void async(Task task) override {
    if (task) submitToPool(std::move(task));
  }
  // Runs on a pool thread, never inline: a caller on main must not run pool work on main.
  void sync(const Task& task) override {
    if (task) syncVia(*this, task);
  }
  void asyncAfter(Duration delay, Task task) override {
    if (!task) return;
    if (delay <= Duration::zero()) {
      async(std::move(task));
      return;
    }
    scheduleAt(Clock::now() + delay, [task = std::move(task)]() mutable { submitToPool(std::move(task)); });
  }
  const std::string& label() const override { return label_; }

 private:
  const std::string label_;
};

// --- serial queues ---

struct SerialState {
  explicit SerialState(std::string l) : label(std::move(l)), where("a task on " + label) {}
  const std::string label;
  const std::string where;  // how a task that throws is named in the log
  std::mutex mutex;
  std::deque<Task> tasks;
  bool draining = false;  // a pool job is (about to be) running the tasks
};

// The serial queue whose task this thread is running, if any.
thread_local const SerialState* tCurrentSerial = nullptr;

void drainSerial(const std::shared_ptr<SerialState>& state) {
  const SerialState* previous = std::exchange(tCurrentSerial, state.get());
  for (;;) {
    Task task;
    {
      std::lock_guard lock(state->mutex);
      if (state->tasks.empty()) {
        state->draining = false;
        break;
      }
      task = std::move(state->tasks.front());
      state->tasks.pop_front();
    }
    runTask(task, state->where);
  }
  tCurrentSerial = previous;
}

void serialAsync(const std::shared_ptr<SerialState>& state, Task task) {
  if (!task) return;
  bool start = false;
  {
    std::lock_guard lock(state->mutex);
    state->tasks.push_back(std::move(task));
    start = !std::exchange(state->draining, true);
  }
  if (start) submitToPool([state] { drainSerial(state); });
}

// The queue object only forwards to its shared state: pending tasks (and delayed ones) keep the
// state alive after the object is gone.
class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label) : state_(std::make_shared<SerialState>(std::move(label))) {}

  void async(Task task) override { serialAsync(state_, std::move(task)); }
  void sync(const Task& task) override {
    if (!task) return;
    if (tCurrentSerial == state_.get()) {
      task();
      return;
    }
    syncVia(*this, task);
  }
  void asyncAfter(Duration delay, Task task) override {
    if (!task) return;
    if (delay <= Duration::zero()) {
      async(std::move(task));
      return;
    }
    scheduleAt(Clock::now() + delay,
               [state = state_, task = std::move(task)]() mutable { serialAsync(state, std::move(task)); });
  }
  const std::string& label() const override { return state_->label; }

 private:
  std::shared_ptr<SerialState> state_;
};

}  // namespace

void submitToPool(Task task) { Pool::instance().submit(std::move(task)); }

void scheduleAt(Clock::time_point when, Task fire) { TimerThread::instance().schedule(when, std::move(fire)); }

}  // namespace detail

Queue& globalQueue(QoS qos) {
  // Never destroyed; all five share the one pool and differ only in label.
  static auto* queues = new detail::GlobalQueue[5]{
      detail::GlobalQueue("global.background"), detail::GlobalQueue("global.utility"),
      detail::GlobalQueue("global.default"), detail::GlobalQueue("global.user-initiated"),
      detail::GlobalQueue("global.user-interactive")};
  switch (qos) {
    case QoS::Background: return queues[0];
    case QoS::Utility: return queues[1];
    case QoS::Default: return queues[2];
    case QoS::UserInitiated: return queues[3];
    case QoS::UserInteractive: return queues[4];
  }
  return queues[2];
}

std::shared_ptr<Queue> makeSerialQueue(std::string label) {
  return std::make_shared<detail::SerialQueue>(std::move(label));
}

}  // namespace platform::dispatch
