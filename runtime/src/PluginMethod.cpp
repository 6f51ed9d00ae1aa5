/*
 * Converts a ReturnType to its text and back; the match is case-sensitive, and unknown text yields
 * no value.
 */
#include "runtime/PluginMethod.h"

namespace runtime {

std::string_view toString(ReturnType type) {
  return type == ReturnType::Callback ? "callback" : "promise";
}

std::optional<ReturnType> returnTypeFromString(std::string_view text) {
  if (text == "promise") return ReturnType::Promise;
  if (text == "callback") return ReturnType::Callback;
  return std::nullopt;
}

}  // namespace runtime
