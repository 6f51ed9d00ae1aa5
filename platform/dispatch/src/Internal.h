// Private plumbing shared by the dispatch sources. Not installed, not part of the public API.
#pragma once

#include <glib.h>

#include <string_view>
#include <thread>

#include "platform/Dispatch.h"

namespace platform::dispatch::detail {

// Runs the task at a boundary (platform::atBoundary): exceptions must not unwind through GLib's C
// frames or out of a pool thread. A task that owes an answer catches for itself.
void runTask(const Task& task, std::string_view where) noexcept;

// Hands the task to the shared, growing thread pool.
void submitToPool(Task task);

// Calls `fire` on the timer thread at (or soon after) `when`. `fire` should only enqueue work.
void scheduleAt(Clock::time_point when, Task fire);

// Posts `task` with queue.async and blocks until it ran. If the queue drops the task without
// running it (the main loop stopped), returns anyway. Rethrows what the task threw.
void syncVia(Queue& queue, const Task& task);

// Sets the main thread id and returns the previous one.
std::thread::id exchangeMainThread(std::thread::id id);

// Attaches a source to the default main context and remembers it, so that a stopping
// MainLoopThread can destroy it. The destroy notify of the source's callback data must call
// untrackMainSource(source).
void attachTrackedMainSource(GSource* source);
void untrackMainSource(GSource* source);

// Called on the loop thread by MainLoopThread after its loop has stopped: destroys the tracked
// timer sources and drops the tasks still queued on main.
void shutdownMain();

}  // namespace platform::dispatch::detail
