// Typed reads of JSON values shared by call options and configuration sections: a value of
// another type counts as absent.
#pragma once

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace runtime::detail {

inline std::optional<std::string> asString(const nlohmann::json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

inline std::optional<bool> asBool(const nlohmann::json* value) {
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

// Integral numbers as they are; fractional ones truncated toward zero; out of range is absent.
inline std::optional<std::int64_t> asInt(const nlohmann::json* value) {
  if (value == nullptr) return std::nullopt;
  // is_number_integer() also holds for unsigned numbers, so those go first.
  if (value->is_number_unsigned()) {
    auto u = value->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (value->is_number_integer()) return value->get<std::int64_t>();
  if (value->is_number_float()) {
    double d = std::trunc(value->get<double>());
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

inline std::optional<double> asDouble(const nlohmann::json* value) {
  if (value == nullptr || !value->is_number()) return std::nullopt;
  return value->get<double>();
}

inline std::optional<nlohmann::json> asObject(const nlohmann::json* value) {
  if (value == nullptr || !value->is_object()) return std::nullopt;
  return *value;
}

inline std::optional<nlohmann::json> asArray(const nlohmann::json* value) {
  if (value == nullptr || !value->is_array()) return std::nullopt;
  return *value;
}

// The member `key` of an object, or null.
inline const nlohmann::json* member(const nlohmann::json& object, const std::string& key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A literal key first, then the dotted path one object level per component.
inline const nlohmann::json* atKeyPath(const nlohmann::json& object, const std::string& keyPath) {
  if (const auto* literal = member(object, keyPath)) return literal;
  const nlohmann::json* current = &object;
  std::size_t start = 0;
  while (true) {
    auto dot = keyPath.find('.', start);
    current = member(*current, keyPath.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (current == nullptr || dot == std::string::npos) return current;
    start = dot + 1;
  }
}

}  // namespace runtime::detail
