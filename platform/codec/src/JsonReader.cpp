/*
 * Reads typed values out of parsed JSON and parses text under a nesting limit. The lenient readers
 * take a pointer, so the result of a member or key path lookup can be passed straight in, null
 * included. The record readers share one lookup that treats null as absent and one helper that
 * throws for a wrong type.
 */
#include "platform/JsonReader.h"

#include <cmath>
#include <limits>

namespace platform::jsonread {
namespace {

using nlohmann::json;

// Scans the raw text without recursion, counting open brackets outside strings. It does not match
// closers to openers; the parser refuses such text afterwards.
bool withinDepth(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and expose brackets
        // inside it to the count.
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// On a value that is not an object, find returns end, so every key reads as absent; requireObject
// is the check that tells the two apart.
const json* present(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

[[noreturn]] void wrongType(const char* key, const char* expected) {
  throw DecodingError(key, std::string("Expected to decode ") + expected + " for key \"" + key + "\"");
}

}  // namespace

std::optional<std::string> asString(const json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<bool> asBool(const json* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

std::optional<std::int64_t> asInt(const json* value) {
  if (value == nullptr) return std::nullopt;
  // is_number_integer() also holds for unsigned numbers, so those go first.
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    // Beyond this limit the cast would turn a large positive number negative.
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    // Truncating before the range check means 2.9 gives 2 and -2.9 gives -2. The lower bound is
    // inclusive because -2^63 itself fits.
    double d = std::trunc(value->get<double>());
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

std::optional<double> asDouble(const json* value) {
  // Integers are accepted too, though large ones may lose precision as a double.
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

std::optional<json> asObject(const json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  return *value;
}

std::optional<json> asArray(const json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  return *value;
}

// The pointer refers into the caller's value and is valid only while that value lives and the
// member stays in place.
const json* member(const json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

const json* atKeyPath(const json& object, const std::string& keyPath) {
  // With {"a.b": 1, "a": {"b": 2}}, the path "a.b" finds 1; without the literal key it would step
  // through "a" and find 2.
  if (const auto* literal = member(object, keyPath)) return literal;
  const json* current = &object;
  std::size_t start = 0;
  while (true) {
    auto dot = keyPath.find('.', start);
    // A level that is missing or not an object yields null, which ends the walk on the next line.
    current = member(*current, keyPath.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (current == nullptr || dot == std::string::npos) return current;
    start = dot + 1;
  }
}

std::optional<json> parseBounded(std::string_view text) {
  // Must run before parsing, so that text nested too deeply never becomes a value.
  if (!withinDepth(text)) return std::nullopt;
  // The last argument turns exceptions off; malformed text comes back as a discarded value
  // instead.
  json value = json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

void requireObject(const json& value, const std::string& path) {
  if (!value.is_object()) throw DecodingError(path, "Expected to decode a dictionary");
}

std::optional<std::string> optionalString(const json& object, const char* key) {
  const auto* value = present(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) wrongType(key, "a string");
  return value->get<std::string>();
}

std::optional<bool> optionalBool(const json& object, const char* key) {
  const auto* value = present(object, key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) wrongType(key, "a boolean");
  return value->get<bool>();
}

std::optional<std::int64_t> optionalInt64(const json& object, const char* key) {
  const auto* value = present(object, key);
  if (!value) return std::nullopt;
  // is_number_integer() also holds for unsigned numbers, which would wrap, so those go first.
  if (value->is_number_unsigned()) {
    const auto unsignedValue = value->get<std::uint64_t>();
    // A larger number falls through to the throw at the end, unlike in asInt, where it is absent.
    if (unsignedValue <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(unsignedValue);
  } else if (value->is_number_integer()) {
    return value->get<std::int64_t>();
  } else if (value->is_number_float()) {
    const double number = value->get<double>();
    // 3.0 is read as 3, while 3.5 is refused. The bounds lie just inside the 64-bit limits of
    // about 9.223e18, so the cast cannot overflow.
    if (std::isfinite(number) && std::trunc(number) == number && number >= -9.2e18 && number <= 9.2e18)
      return static_cast<std::int64_t>(number);
  }
  wrongType(key, "an integer");
}

std::optional<std::map<std::string, std::string>> optionalStringMap(const json& object, const char* key) {
  const auto* value = present(object, key);
  if (!value) return std::nullopt;
  if (!value->is_object()) wrongType(key, "a dictionary of strings");
  std::map<std::string, std::string> map;
  for (const auto& [name, entry] : value->items()) {
    // A null entry fails too, since only the map itself may be null; the error names the map's
    // key, not the entry's.
    if (!entry.is_string()) wrongType(key, "a dictionary of strings");
    map[name] = entry.get<std::string>();
  }
  return map;
}

}  // namespace platform::jsonread
