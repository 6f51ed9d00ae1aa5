// The main queue over the default GLib main context, the main-thread bookkeeping, and the helpers
// every queue shares (runTask, syncVia).
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstdio>
#include <deque>
#include <exception>
#include <unordered_set>
#include <vector>

#include "Internal.h"

#include <platform/Boundary.h>

namespace platform::dispatch {
namespace detail {

void runTask(const Task& task, std::string_view where) noexcept {
  if (task) atBoundary(where, task);
}

namespace {

struct SyncState {
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;

  void finish(std::exception_ptr e = nullptr) {
    std::lock_guard lock(mutex);
    if (done) return;
    error = std::move(e);
    done = true;
    cv.notify_all();
  }
};

// Lives inside the posted task; if the queue destroys the task without running it, the waiter is
// released all the same.
struct SyncGuard {
  explicit SyncGuard(std::shared_ptr<SyncState> s) : state(std::move(s)) {}
  SyncGuard(const SyncGuard&) = delete;
  SyncGuard& operator=(const SyncGuard&) = delete;
  ~SyncGuard() { state->finish(); }
  std::shared_ptr<SyncState> state;
};

}  // namespace

void syncVia(Queue& queue, const Task& task) {
  auto state = std::make_shared<SyncState>();
  {
    auto guard = std::make_shared<SyncGuard>(state);
    queue.async([guard, &task] {
      std::exception_ptr error;
      try {
        task();
      } catch (...) {
        error = std::current_exception();
      }
      guard->state->finish(std::move(error));
    });
  }
  std::unique_lock lock(state->mutex);
  state->cv.wait(lock, [&] { return state->done; });
  if (state->error) std::rethrow_exception(state->error);
}

namespace {

std::atomic<std::thread::id> gMainThread{std::thread::id{}};

// --- tracked main-context sources (asyncAfter on main, repeating timers) ---

std::mutex& registryMutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::unordered_set<GSource*>& registry() {
  static auto* s = new std::unordered_set<GSource*>;
  return *s;
}

// --- the main queue ---

class MainQueue final : public Queue {
 public:
  MainQueue() {
    // Only dispatch is needed: readiness is driven by g_source_set_ready_time, which is
    // thread-safe and wakes the context.
    static GSourceFuncs funcs = {nullptr, nullptr, &MainQueue::dispatchSource, nullptr, nullptr, nullptr};
    source_ = g_source_new(&funcs, sizeof(GSource));
    g_source_set_name(source_, "platform::dispatch main queue");
    g_source_set_priority(source_, G_PRIORITY_DEFAULT);
    // A task that runs a nested main loop (a modal dialog) must still let later main tasks run.
    g_source_set_can_recurse(source_, TRUE);
    g_source_set_ready_time(source_, -1);
    g_source_attach(source_, g_main_context_default());
    // The source (and our reference to it) lives for the whole process.
  }

  void async(Task task) override {
    if (!task) return;
    std::lock_guard lock(mutex_);
    const bool wasEmpty = tasks_.empty();
    tasks_.push_back(std::move(task));
    // Invariant, under mutex_: the source is ready (ready time 0) exactly when tasks_ is non-empty.
    if (wasEmpty) g_source_set_ready_time(source_, 0);
  }

  void sync(const Task& task) override {
    if (!task) return;
    if (isMainThread()) {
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
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
    const guint interval = ms >= static_cast<long long>(G_MAXUINT) ? G_MAXUINT : static_cast<guint>(ms);
    GSource* source = g_timeout_source_new(interval);
    g_source_set_name(source, "platform::dispatch main asyncAfter");
    auto* data = new AfterData{std::move(task), source};
    g_source_set_callback(source, &MainQueue::afterFired, data, &MainQueue::afterDestroyed);
    attachTrackedMainSource(source);
    g_source_unref(source);  // the context holds it now
  }

  const std::string& label() const override { return label_; }

  // Drops every queued task (their destructors run here, outside the lock).
  void dropPending() {
    for (int round = 0; round < 8; ++round) {
      std::deque<Task> dropped;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        dropped.swap(tasks_);
        g_source_set_ready_time(source_, -1);
      }
    }
  }

 private:
  struct AfterData {
    Task task;
    GSource* source;
  };

  static gboolean dispatchSource(GSource*, GSourceFunc, gpointer) {
    static_cast<MainQueue&>(mainQueue()).runPending();
    return G_SOURCE_CONTINUE;
  }

  void runPending() {
    // Run queued tasks one at a time; yield back to the loop after a short budget so input and
    // drawing are not starved by a flood of tasks (the source stays ready if any remain).
    const auto start = Clock::now();
    for (;;) {
      Task task;
      {
        std::lock_guard lock(mutex_);
        if (tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
        if (tasks_.empty()) g_source_set_ready_time(source_, -1);
      }
      runTask(task, "a task on main");
      task = nullptr;  // destroy captures before looking at the clock
      if (Clock::now() - start > std::chrono::milliseconds(8)) return;
    }
  }

  static gboolean afterFired(gpointer data) {
    { std::lock_guard lock(registryMutex()); }  // pairs with attachTrackedMainSource
    runTask(static_cast<AfterData*>(data)->task, "a task on main");
    return G_SOURCE_REMOVE;
  }

  static void afterDestroyed(gpointer data) {
    auto* after = static_cast<AfterData*>(data);
    untrackMainSource(after->source);
    delete after;
  }

  const std::string label_ = "main";
  std::mutex mutex_;
  std::deque<Task> tasks_;
  GSource* source_ = nullptr;
};

}  // namespace

std::thread::id exchangeMainThread(std::thread::id id) { return gMainThread.exchange(id); }

void attachTrackedMainSource(GSource* source) {
  // Attach under the lock, so shutdownMain never sees a tracked source that is not attached yet.
  std::lock_guard lock(registryMutex());
  registry().insert(source);
  g_source_attach(source, g_main_context_default());
}

void untrackMainSource(GSource* source) {
  std::lock_guard lock(registryMutex());
  registry().erase(source);
}

void shutdownMain() {
  std::vector<GSource*> sources;
  {
    std::lock_guard lock(registryMutex());
    for (GSource* s : registry()) sources.push_back(g_source_ref(s));
  }
  // Outside the lock: destroying calls the destroy notifies, which untrack.
  for (GSource* s : sources) {
    g_source_destroy(s);
    g_source_unref(s);
  }
  static_cast<MainQueue&>(mainQueue()).dropPending();
}

}  // namespace detail

Queue& mainQueue() {
  static auto* queue = new detail::MainQueue;  // never destroyed: used until the process exits
  return *queue;
}

bool isMainThread() {
  const auto main = detail::gMainThread.load();
  return main != std::thread::id{} && main == std::this_thread::get_id();
}

void adoptMainThread() { detail::gMainThread.store(std::this_thread::get_id()); }

namespace {

[[noreturn]] void threadRuleBroken(const char* what, const char* rule) {
  std::fprintf(stderr, "Thread rule broken: %s %s\n", what, rule);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void requireMainThread(const char* what) {
  const auto main = detail::gMainThread.load();
  if (main != std::thread::id{} && main != std::this_thread::get_id())
    threadRuleBroken(what, "must run on the main thread (called on another thread)");
}

void requireOffMain(const char* what) {
  if (isMainThread()) threadRuleBroken(what, "must not run on the main thread");
}

void onMain(Task task) {
  if (!task) return;
  if (isMainThread()) {
    task();
  } else {
    mainQueue().async(std::move(task));
  }
}

}  // namespace platform::dispatch
