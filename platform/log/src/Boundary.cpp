/*
 * Turns the exception being handled into text and writes one error line for it to the system log.
 * Both reporting functions drop what logging throws, because they are called from a noexcept
 * function, where an escaping exception would end the process.
 */
#include "platform/Boundary.h"

#include "platform/Log.h"

#include <exception>

namespace platform::boundary {

std::string currentExceptionText() noexcept {
  try {
    // Rethrows to sort the exception by type, so a catch block must be active: with none, this
    // ends the process.
    throw;
  } catch (const std::exception& e) {
    try {
      return e.what();
    } catch (...) {
      return "an exception whose text could not be kept";
    }
  } catch (...) {
    return "an exception that is not a std::exception";
  }
}

void report(std::string_view where, std::string_view text) noexcept {
  try {
    std::string line;
    // The 8 is the length of " threw: ".
    line.reserve(where.size() + text.size() + 8);
    line.append(where).append(" threw: ").append(text);
    log::system(log::Priority::Error, "halvio", line);
  } catch (...) {
    // Out of memory while logging: nothing more can be said.
  }
}

void reportWhileAnswering(std::string_view where) noexcept {
  const std::string text = currentExceptionText();
  try {
    report(where, "while answering: " + text);
  } catch (...) {
  }
}

}  // namespace platform::boundary
