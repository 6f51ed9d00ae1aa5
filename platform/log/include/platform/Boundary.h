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
#include <type_traits>
#include <utility>

namespace platform {

namespace boundary {
// The text of the exception being handled: what() of a std::exception, else a fixed text.
std::string currentExceptionText() noexcept;
// Logs "<where> threw: <text>" as an error in the system log (category "halvio").
void report(std::string_view where, std::string_view text) noexcept;
// Inside a catch block: logs what the answer of a boundary threw.
void reportWhileAnswering(std::string_view where) noexcept;
}  // namespace boundary

// Runs `body`. When it throws, reports the exception with `where` (what the boundary is, such as
// "the window's delete-event handler") and calls `owed(text)` with the exception's text; what
// `owed` throws in turn is reported and dropped. True when `body` returned normally.
//
// `where` is a text, or a callable that makes it, for boundaries on a hot path: it is called only
// once something was thrown.
template <typename Where, typename Body, typename Owed>
bool atBoundary(Where&& where, Body&& body, Owed&& owed) noexcept {
  std::string text;
  try {
    std::forward<Body>(body)();
    return true;
  } catch (...) {
    text = boundary::currentExceptionText();
  }
  std::string named;
  std::string_view place;
  if constexpr (std::is_invocable_v<Where>) {
    try {
      named = where();
    } catch (...) {
      named = "a boundary";
    }
    place = named;
  } else {
    place = std::string_view(where);
  }
  boundary::report(place, text);
  try {
    std::forward<Owed>(owed)(text);
  } catch (...) {
    boundary::reportWhileAnswering(place);
  }
  return false;
}

// The same for a boundary that owes nothing but the log line.
template <typename Where, typename Body>
bool atBoundary(Where&& where, Body&& body) noexcept {
  return atBoundary(std::forward<Where>(where), std::forward<Body>(body), [](const std::string&) {});
}

}  // namespace platform
