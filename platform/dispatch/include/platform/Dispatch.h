// Queues, work items, groups, semaphores and timers: the concurrency vocabulary of the engine and
// the plugins, over the GLib main context and a growing thread pool.
//
// Thread-safety: every function and method here is safe to call from any thread unless it says
// otherwise.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform::dispatch {

using Task = std::function<void()>;
using Duration = std::chrono::steady_clock::duration;
using Clock = std::chrono::steady_clock;

// A place where tasks run. Queues are shared objects; references returned by mainQueue() and
// globalQueue() live for the whole process.
class Queue {
 public:
  virtual ~Queue() = default;
  // Runs the task later, in submission order for serial queues (and the main queue).
  virtual void async(Task task) = 0;
  // Runs the task and returns when it has finished. On the main queue, a caller already on the
  // main thread runs it inline (so main-to-main never deadlocks); likewise a caller already
  // running on this serial queue.
  virtual void sync(const Task& task) = 0;
  // Runs the task after the delay.
  virtual void asyncAfter(Duration delay, Task task) = 0;
  virtual const std::string& label() const = 0;
};

// The main queue: tasks run on the thread that iterates the process's default GLib main context.
Queue& mainQueue();

// True on the main thread (the thread that called adoptMainThread, or the test main-loop thread).
bool isMainThread();

// Declares the calling thread the main thread. The application calls it once before its main loop
// runs; MainLoopThread does it for tests.
void adoptMainThread();

// Thread rules, checked in every build (NDEBUG too): a call from the wrong thread writes "<what>
// must run on the main thread" (or "... must not run on the main thread") to standard error and
// aborts, so a test run stops at the entry point that broke the rule. `what` names the entry point.
// Until a thread has been declared main (a tool or test without a main loop) every thread counts
// as main for requireMainThread and as off main for requireOffMain.
void requireMainThread(const char* what);
// For work that blocks (a service request, a download) or holds a lock that a hop to main is
// taken under: on main it would freeze the window or wait for itself.
void requireOffMain(const char* what);

// Runs on main: inline when already there, else asynchronously.
void onMain(Task task);

// Lets go of a main-thread object (a window part) on main: at once when called there, else from a
// task on the main queue, so that its last reference never drops on another thread. The owner
// calls it from a destructor that may run on whichever thread let go of the owner last.
template <typename T>
void releaseOnMain(std::shared_ptr<T> object) {
  if (!object) return;
  if (isMainThread()) return;  // `object` goes here
  mainQueue().async([object = std::move(object)]() mutable { object.reset(); });
}

enum class QoS { Background, Utility, Default, UserInitiated, UserInteractive };

// Concurrent queues over one shared pool. The pool grows when all its threads are busy, because
// callers block for long (downloads, service calls); idle threads above a small core exit.
Queue& globalQueue(QoS qos = QoS::Default);

// A queue that runs one task at a time, in order, on pool threads.
std::shared_ptr<Queue> makeSerialQueue(std::string label);

// A block of work that can be cancelled before it starts. Cancelling after it started does not
// interrupt it; the work can poll isCancelled().
class WorkItem : public std::enable_shared_from_this<WorkItem> {
 public:
  static std::shared_ptr<WorkItem> make(Task task);
  void cancel();
  bool isCancelled() const;
  // Runs the task unless cancelled; runs at most once.
  void perform();
  // Schedules perform() on the queue, now or after a delay.
  void dispatch(Queue& queue);
  void dispatchAfter(Queue& queue, Duration delay);

 private:
  explicit WorkItem(Task task);
  mutable std::mutex mutex_;
  Task task_;
  bool cancelled_ = false;
  bool performed_ = false;
};

// Tracks a set of tasks; wait and notify fire when every entered task has left.
class Group {
 public:
  Group();
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  void enter();
  void leave();
  void async(Queue& queue, Task task);
  // Blocks until the group is empty.
  void wait();
  // Blocks at most `timeout`; true when the group emptied in time.
  bool waitFor(Duration timeout);
  // Runs the task on the queue once the group is empty (at once if it is empty now).
  void notify(Queue& queue, Task task);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A counting semaphore.
class Semaphore {
 public:
  explicit Semaphore(long initial = 0);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  void signal();
  void wait();
  // True when it was signalled before the timeout.
  bool waitFor(Duration timeout);
  // True when it was signalled before the deadline.
  bool waitUntil(Clock::time_point deadline);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  long count_;
};

// Runs operations with at most maxConcurrentOperationCount of them at once, in submission order.
class OperationQueue {
 public:
  explicit OperationQueue(std::string name, int maxConcurrentOperationCount = 1);
  ~OperationQueue();  // waits for running operations; pending ones are dropped
  OperationQueue(const OperationQueue&) = delete;
  OperationQueue& operator=(const OperationQueue&) = delete;

  void setMaxConcurrentOperationCount(int count);
  int maxConcurrentOperationCount() const;
  void addOperation(Task task);
  // Adds them all in one step, in their order: none starts before the last is in.
  void addOperations(std::vector<Task> tasks);
  // Drops every operation that has not started.
  void cancelAllOperations();
  // Blocks until every added operation has finished (or was cancelled).
  void waitUntilAllOperationsAreFinished();
  std::size_t operationCount() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A repeating timer on the main queue. It holds its target weakly: once the target is gone the
// timer stops itself. Invalidate stops it at once; the destructor invalidates.
class RepeatingTimer {
 public:
  template <typename Target>
  static std::unique_ptr<RepeatingTimer> scheduleOnMain(Duration interval, std::weak_ptr<Target> target,
                                                        std::function<void(Target&)> action) {
    return std::unique_ptr<RepeatingTimer>(new RepeatingTimer(interval, [target, action]() {
      auto strong = target.lock();
      if (!strong) return false;
      action(*strong);
      return true;
    }));
  }
  // `tick` returns false to stop the timer.
  static std::unique_ptr<RepeatingTimer> scheduleOnMain(Duration interval, std::function<bool()> tick);

  ~RepeatingTimer();
  RepeatingTimer(const RepeatingTimer&) = delete;
  RepeatingTimer& operator=(const RepeatingTimer&) = delete;

  void invalidate();
  bool isValid() const;

 private:
  RepeatingTimer(Duration interval, std::function<bool()> tick);
  struct State;
  std::shared_ptr<State> state_;
};

// For tests and headless tools: runs the default GLib main context on a thread of its own, which
// becomes the main thread. Only one may exist at a time. The destructor stops the loop.
class MainLoopThread {
 public:
  MainLoopThread();
  ~MainLoopThread();
  MainLoopThread(const MainLoopThread&) = delete;
  MainLoopThread& operator=(const MainLoopThread&) = delete;

  // Waits until every task queued on main before this call has run.
  void drain();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::dispatch
