// Typed reads of JSON values, in two flavours that callers choose by what a wrong type means to them:
//
//  - as*(): options and configuration sections, where a value of another type counts as absent;
//  - optional*(): records read from a service, where a missing key or JSON null is absent, a key of
//    another type fails the whole record (DecodingError), and unknown keys are ignored.
//
// Plain functions over values the caller owns, safe from any thread.
#pragma once

#include "platform/DecodingError.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform::jsonread {

// --- a value of another type is absent; `value` may be null ---

std::optional<std::string> asString(const nlohmann::json* value);
std::optional<bool> asBool(const nlohmann::json* value);
// Integral numbers as they are; fractional ones truncated toward zero; out of range is absent.
std::optional<std::int64_t> asInt(const nlohmann::json* value);
std::optional<double> asDouble(const nlohmann::json* value);
std::optional<nlohmann::json> asObject(const nlohmann::json* value);
std::optional<nlohmann::json> asArray(const nlohmann::json* value);

// The member `key` of an object, or null (also when `object` is not an object).
const nlohmann::json* member(const nlohmann::json& object, const std::string& key);
// A literal key first, then the dotted path one object level per component.
const nlohmann::json* atKeyPath(const nlohmann::json& object, const std::string& keyPath);

// --- records: another type throws DecodingError naming the key ---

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

}  // namespace platform::jsonread
