// Why a record could not be stored in, or read from, the user defaults. The description of each
// case is its text.
#pragma once

#include <stdexcept>

namespace updater {

class ObjectSavableError : public std::runtime_error {
 public:
  enum class Kind { unableToEncode, noValue, unableToDecode, checksum };

  explicit ObjectSavableError(Kind kind) : std::runtime_error(description(kind)), kind_(kind) {}

  Kind kind() const { return kind_; }

  static const char* description(Kind kind) {
    switch (kind) {
      case Kind::unableToEncode: return "Unable to encode object into data";
      case Kind::noValue: return "No data object found for the given key";
      case Kind::unableToDecode: return "Unable to decode object into given type";
      case Kind::checksum: return "Checksum failed";
    }
    return "";
  }

 private:
  Kind kind_;
};

}  // namespace updater
