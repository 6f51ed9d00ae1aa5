// SIGTERM, SIGINT and SIGHUP: what a service manager, Ctrl-C and a closed terminal send, to the whole
// process group. The application handles them (g_unix_signal_add) and ends cleanly; the helper
// processes it starts must outlive the signal to take part in that end, so they are started with
// the three blocked.
//
// Thread-safety: holdTerminationSignals is called once, on the main thread, before any other thread
// starts; withTerminationSignalsUnblocked may be called from any thread.
#pragma once

#include <functional>

namespace platform::dispatch {

// Blocks the three signals in the calling thread, and so in every thread and child process started
// after it, and starts one thread of its own that keeps them unblocked, so handlers installed for
// them still run. Children see the signals only once they unblock them themselves.
void holdTerminationSignals();

// Runs `launch` with the three signals unblocked in the calling thread, so that a program it starts
// (a browser, a mail client) can be stopped by them like any other.
void withTerminationSignalsUnblocked(const std::function<void()>& launch);

}  // namespace platform::dispatch
