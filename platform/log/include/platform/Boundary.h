// The one place an exception stops. GLib and GTK callbacks, curl callbacks, the entry of a thread
// and a timer's tick run their bodies through atBoundary: nothing may unwind through C frames or
// end a thread (either ends the process), and whoever waits on the callback is still owed an
// answer. An exception is logged with its text, the boundary's `owed` gives that answer (a page
// call rejected with a code, a transfer failed, a refusal), and the process goes on.
//
// Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace platform {

namespace boundary {
// The text of the exception being handled: what() of a std::exception, else a fixed text.
std::string currentExceptionText() noexcept;
// Logs "<where> threw: <text>" as an error in the system log (category "halvio").
void report(std::string_view where, std::string_view text) noexcept;
}  // namespace boundary

// Runs `body`. When it throws, reports the exception with `where` (what the boundary is, such as
// "the window's delete-event handler") and calls `owed(text)` with the exception's text; what
// `owed` throws in turn is reported and dropped. True when `body` returned normally.
template <typename Body, typename Owed>
bool atBoundary(std::string_view where, Body&& body, Owed&& owed) noexcept {
  std::string text;
  try {
    std::forward<Body>(body)();
    return true;
  } catch (...) {
    text = boundary::currentExceptionText();
  }
  boundary::report(where, text);
  try {
    std::forward<Owed>(owed)(text);
  } catch (...) {
    boundary::report(where, "while answering: " + boundary::currentExceptionText());
  }
  return false;
}

// The same for a boundary that owes nothing but the log line.
template <typename Body>
bool atBoundary(std::string_view where, Body&& body) noexcept {
  return atBoundary(where, std::forward<Body>(body), [](const std::string&) {});
}

}  // namespace platform
