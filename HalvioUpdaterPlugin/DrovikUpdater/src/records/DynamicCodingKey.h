// A JSON object key known only at run time, as a text and, when made from a number, an integer.
#pragma once

#include <optional>
#include <string>

namespace updater {

struct DynamicCodingKey {
  std::string stringValue;
  std::optional<int> intValue;

  explicit DynamicCodingKey(std::string text) : stringValue(std::move(text)) {}
  explicit DynamicCodingKey(int number) : stringValue(std::to_string(number)), intValue(number) {}
};

}  // namespace updater
