// Reading the service's JSON the way its records decode: a missing key or JSON null is absent, a
// key of another JSON type fails the whole record (DecodingError), unknown keys are ignored.
#pragma once

#include "updater/records/DecodingError.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace updater::jsonfields {

// Deeper nesting than this is refused, so that no answer can exhaust the stack of whoever copies,
// compares or prints the value later.
inline constexpr int kMaxDepth = 256;

// The parsed text; none for text that is not JSON or nests deeper than kMaxDepth.
std::optional<nlohmann::json> parseBounded(std::string_view text);

// Throws DecodingError when `value` is not a JSON object.
void requireObject(const nlohmann::json& value, const std::string& path = "");

std::optional<std::string> optionalString(const nlohmann::json& object, const char* key);
std::optional<bool> optionalBool(const nlohmann::json& object, const char* key);
// An integer, or a number with an integral value in range.
std::optional<std::int64_t> optionalInt64(const nlohmann::json& object, const char* key);
// An object whose values are all texts.
std::optional<std::map<std::string, std::string>> optionalStringMap(const nlohmann::json& object, const char* key);

}  // namespace updater::jsonfields
