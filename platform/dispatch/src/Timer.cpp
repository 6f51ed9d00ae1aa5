// Repeating timers on the main queue, and the test main-loop thread.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "Internal.h"

#include <platform/Boundary.h>

namespace platform::dispatch {

// --- RepeatingTimer ---

namespace {

// Guards the source's data, the State holder a timer made on one thread and the main loop reads:
// GLib's attach and dispatch order the two, but with futexes ThreadSanitizer cannot see. Never
// destroyed, since a source may still go while the process exits.
std::mutex& holderLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

}  // namespace

struct RepeatingTimer::State {
  std::mutex mutex;
  std::condition_variable cv;
  std::function<bool()> tick;
  GSource* source = nullptr;  // our reference; set once before the source is attached
  bool valid = true;
  bool ticking = false;
  std::thread::id tickThread;

  ~State() {
    if (source) g_source_unref(source);
  }

  static gboolean fired(gpointer data) {
    // A strong copy: the tick may destroy its own timer, which destroys the source and our data.
    std::shared_ptr<State> strong;
    {
      std::lock_guard holder(holderLock());
      strong = *static_cast<std::shared_ptr<State>*>(data);
    }
    State& st = *strong;
    {
      std::lock_guard lock(st.mutex);
      if (!st.valid) return G_SOURCE_REMOVE;
      st.ticking = true;
      st.tickThread = std::this_thread::get_id();
    }
    // A tick that throws is logged and the timer goes on: the next tick may well succeed, and a
    // timer that stopped for good (the statistics flush, the periodic check) would never say so.
    bool again = true;
    atBoundary("a repeating timer's tick", [&] { again = st.tick(); });
    std::function<bool()> released;
    {
      std::lock_guard lock(st.mutex);
      st.ticking = false;
      if (!again) st.valid = false;
      if (!st.valid) released = std::move(st.tick);  // invalidate() inside the tick left it to us
      st.cv.notify_all();
      again = st.valid;
    }
    return again ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  // The source is gone (stopped, invalidated, or destroyed by a stopping MainLoopThread).
  static void dataDestroyed(gpointer data) {
    std::shared_ptr<State> state;
    {
      std::lock_guard holder(holderLock());
      auto* held = static_cast<std::shared_ptr<State>*>(data);
      state = std::move(*held);
      delete held;
    }
    std::function<bool()> released;  // destroyed last, outside the lock
    {
      std::lock_guard lock(state->mutex);
      state->valid = false;
      // Not while a tick runs (it may be destroying its own timer): fired() releases it then.
      if (!state->ticking) released = std::move(state->tick);
    }
    detail::untrackMainSource(state->source);
  }
};

RepeatingTimer::RepeatingTimer(Duration interval, std::function<bool()> tick) : state_(std::make_shared<State>()) {
  std::lock_guard lock(state_->mutex);  // publishes tick to the main thread (GLib's locks are invisible to TSan)
  if (!tick) {
    state_->valid = false;
    return;
  }
  state_->tick = std::move(tick);
  const auto ms = std::max<long long>(1, std::chrono::ceil<std::chrono::milliseconds>(interval).count());
  const guint period = ms >= static_cast<long long>(G_MAXUINT) ? G_MAXUINT : static_cast<guint>(ms);
  state_->source = g_timeout_source_new(period);
  g_source_set_name(state_->source, "platform::dispatch RepeatingTimer");
  std::shared_ptr<State>* holder;
  {
    std::lock_guard publish(holderLock());
    holder = new std::shared_ptr<State>(state_);
  }
  g_source_set_callback(state_->source, &State::fired, holder, &State::dataDestroyed);
  detail::attachTrackedMainSource(state_->source);
}

std::unique_ptr<RepeatingTimer> RepeatingTimer::scheduleOnMain(Duration interval, std::function<bool()> tick) {
  return std::unique_ptr<RepeatingTimer>(new RepeatingTimer(interval, std::move(tick)));
}

RepeatingTimer::~RepeatingTimer() { invalidate(); }

void RepeatingTimer::invalidate() {
  State& st = *state_;
  std::function<bool()> released;
  {
    std::unique_lock lock(st.mutex);
    st.valid = false;
    // From another thread, wait for a running tick so none runs after invalidate() returns. From
    // inside the tick, the tick is still executing: fired() releases it afterwards.
    if (st.ticking && st.tickThread != std::this_thread::get_id()) {
      st.cv.wait(lock, [&] { return !st.ticking; });
    }
    if (!st.ticking) released = std::move(st.tick);
  }
  if (st.source) g_source_destroy(st.source);  // thread-safe, and harmless when already destroyed
}

bool RepeatingTimer::isValid() const {
  std::lock_guard lock(state_->mutex);
  return state_->valid;
}

// --- MainLoopThread ---

namespace {
std::atomic<bool> gLoopThreadExists{false};
}

struct MainLoopThread::State {
  std::thread thread;
  std::mutex mutex;
  std::condition_variable cv;
  bool running = false;
  GMainLoop* loop = nullptr;

  static gboolean started(gpointer data) {
    auto* st = static_cast<State*>(data);
    std::lock_guard lock(st->mutex);
    st->running = true;
    st->cv.notify_all();
    return G_SOURCE_REMOVE;
  }

  void run() {
    pthread_setname_np(pthread_self(), "main-loop");
    GMainContext* context = g_main_context_default();
    if (!g_main_context_acquire(context)) {
      std::fprintf(stderr, "platform::dispatch: MainLoopThread cannot acquire the default main context\n");
      std::abort();
    }
    const std::thread::id previous = detail::exchangeMainThread(std::this_thread::get_id());
    GMainLoop* mainLoop = g_main_loop_new(context, FALSE);
    {
      std::lock_guard lock(mutex);
      loop = mainLoop;
    }
    GSource* idle = g_idle_source_new();
    g_source_set_priority(idle, G_PRIORITY_HIGH);
    g_source_set_callback(idle, &State::started, this, nullptr);
    g_source_attach(idle, context);
    g_source_unref(idle);

    g_main_loop_run(mainLoop);

    detail::shutdownMain();
    g_main_loop_unref(mainLoop);
    detail::exchangeMainThread(previous);
    g_main_context_release(context);
  }
};

MainLoopThread::MainLoopThread() : state_(std::make_unique<State>()) {
  if (gLoopThreadExists.exchange(true)) {
    std::fprintf(stderr, "platform::dispatch: only one MainLoopThread may exist at a time\n");
    std::abort();
  }
  State* st = state_.get();
  st->thread = std::thread([st] { st->run(); });
  std::unique_lock lock(st->mutex);
  st->cv.wait(lock, [&] { return st->running; });
}

MainLoopThread::~MainLoopThread() {
  State* st = state_.get();
  if (std::this_thread::get_id() == st->thread.get_id()) {
    std::fprintf(stderr, "platform::dispatch: a MainLoopThread cannot be destroyed on its own thread\n");
    std::abort();
  }
  GMainLoop* loop = nullptr;
  {
    std::lock_guard lock(st->mutex);
    loop = st->loop;
  }
  // Queued behind everything already on main, so those tasks still run; later ones are dropped.
  mainQueue().async([loop] { g_main_loop_quit(loop); });
  st->thread.join();
  gLoopThreadExists.store(false);
}

void MainLoopThread::drain() {
  if (isMainThread()) {
    bool done = false;
    mainQueue().async([&done] { done = true; });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    return;
  }
  mainQueue().sync([] {});
}

}  // namespace platform::dispatch
