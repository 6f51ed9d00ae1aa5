/*
 * Parses JSON text under a nesting limit and reads typed fields out of an object. The optional
 * readers follow one pattern: present() turns an absent key and a null alike into nullptr, which
 * they return as nullopt, while a value of the wrong type throws DecodingError through wrongType.
 * Callers can thus tell a missing field from a malformed one.
 */
#include "updater/records/JsonFields.h"

#include <cmath>

namespace updater::jsonfields {
namespace {

// Counts the brackets open at once, straight from the text, so that too deep a document is turned
// away before the parser runs. A depth of exactly kMaxDepth still passes. Whether brackets match
// is left to the parser.
bool withinDepth(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and let later brackets
        // inside it be counted.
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

// The result points into the object, so it must not outlive it or a change to it.
const nlohmann::json* present(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

// Being noreturn, it can end optionalInt64 without a return statement after it.
[[noreturn]] void wrongType(const char* key, const char* expected) {
  throw DecodingError(key, std::string("Expected to decode ") + expected + " for key \"" + key + "\"");
}

}  // namespace

std::optional<nlohmann::json> parseBounded(std::string_view text) {
  if (!withinDepth(text)) return std::nullopt;
  // With exceptions switched off, malformed text gives a discarded value; it becomes nullopt just
  // like too deep a text, so the caller cannot tell the two apart.
  nlohmann::json value = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

void requireObject(const nlohmann::json& value, const std::string& path) {
  if (!value.is_object()) throw DecodingError(path, "Expected to decode a dictionary");
}

std::optional<std::string> optionalString(const nlohmann::json& object, const char* key) {
  const auto* value = present(object, key);
  if (!value) return std::nullopt;
  if (!value->is_string()) wrongType(key, "a string");
  return value->get<std::string>();
}

std::optional<bool> optionalBool(const nlohmann::json& object, const char* key) {
  const auto* value = present(object, key);
  if (!value) return std::nullopt;
  if (!value->is_boolean()) wrongType(key, "a boolean");
  return value->get<bool>();
}

std::optional<std::int64_t> optionalInt64(const nlohmann::json& object, const char* key) {
  const auto* value = present(object, key);
  if (!value) return std::nullopt;
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_unsigned()) {
    const auto unsignedValue = value->get<std::uint64_t>();
    if (unsignedValue <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(unsignedValue);
  } else if (value->is_number_float()) {
    // A float counts as an integer only when finite and whole: 3.0 reads as 3, while 2.5 falls
    // through to wrongType. The bounds lie slightly inside the int64 range, so the cast cannot
    // overflow.
    const double number = value->get<double>();
    if (std::isfinite(number) && std::trunc(number) == number && number >= -9.2e18 && number <= 9.2e18)
      return static_cast<std::int64_t>(number);
  }
  wrongType(key, "an integer");
}

std::optional<std::map<std::string, std::string>> optionalStringMap(const nlohmann::json& object, const char* key) {
  const auto* value = present(object, key);
  if (!value) return std::nullopt;
  if (!value->is_object()) wrongType(key, "a dictionary of strings");
  std::map<std::string, std::string> map;
  for (const auto& [name, entry] : value->items()) {
    // One entry that is not a string fails the whole map, and the error names the key of the map,
    // not that of the entry.
    if (!entry.is_string()) wrongType(key, "a dictionary of strings");
    map[name] = entry.get<std::string>();
  }
  return map;
}

}  // namespace updater::jsonfields
