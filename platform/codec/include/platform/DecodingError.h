// A record that could not be read from JSON: a missing or mistyped key, or a value out of range.
#pragma once

#include <stdexcept>
#include <string>

namespace platform {

class DecodingError : public std::runtime_error {
 public:
  // `codingPath` names the key being read ("" at the top); `description` says what was wrong.
  DecodingError(std::string codingPath, const std::string& description)
      : std::runtime_error(description), codingPath_(std::move(codingPath)) {}

  const std::string& codingPath() const { return codingPath_; }

 private:
  std::string codingPath_;
};

}  // namespace platform
