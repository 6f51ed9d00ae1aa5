/*
 * Parses version text, prints it back and orders two versions by semantic version precedence.
 * parse() peels the text step by step: blanks, a leading "v", the build after "+", the pre-release
 * after "-", then the dotted numbers; one bad piece refuses the whole text. The pieces are views
 * into the caller's text, and what the version keeps is copied. compare() leaves the build out, so
 * versions differing in it alone are equal.
 */
#include "updater/plugin/base/SemanticVersion.h"

#include <algorithm>
#include <charconv>

namespace updater::plugin {
namespace {

bool isDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool isIdentifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// from_chars reports overflow, so digits beyond 64 bits, such as "18446744073709551616", give
// nullopt. parse() then refuses the version, while compare() treats such an identifier as text.
std::optional<std::uint64_t> number(std::string_view s) {
  if (!isDigits(s)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Empty parts are kept: "1..2" gives "1", "" and "2", and the callers' checks refuse the empty
// one. The result has at least one part, even for empty text.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t at; (at = s.find(separator, start)) != std::string_view::npos; start = at + 1)
    parts.push_back(s.substr(start, at - start));
  parts.push_back(s.substr(start));
  return parts;
}

}  // namespace

std::optional<SemanticVersion> SemanticVersion::parse(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t' || text.front() == '\n')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n')) text.remove_suffix(1);
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  SemanticVersion version;
  // The build goes first because it may hold a dash: in "1.0.0+a-b" the search for a pre-release
  // would otherwise cut inside it.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    std::string_view build = text.substr(plus + 1);
    for (auto part : split(build, '.'))
      if (!isIdentifier(part)) return std::nullopt;
    version.build_ = std::string(build);
    text = text.substr(0, plus);
  }
  // The first dash alone separates: "1.0.0-rc-1" has the single identifier "rc-1".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (!isIdentifier(part)) return std::nullopt;
      version.preRelease_.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  auto parts = split(text, '.');
  if (parts.empty() || parts.size() > 3) return std::nullopt;
  // Numbers fill the fields from the left, so "1.2" sets major and minor and leaves patch at its
  // initial value.
  std::uint64_t* fields[] = {&version.major_, &version.minor_, &version.patch_};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    auto value = number(parts[i]);
    if (!value) return std::nullopt;
    *fields[i] = *value;
  }
  return version;
}

std::string SemanticVersion::toString() const {
  std::string text = std::to_string(major_) + "." + std::to_string(minor_) + "." + std::to_string(patch_);
  for (std::size_t i = 0; i < preRelease_.size(); ++i) text += (i == 0 ? "-" : ".") + preRelease_[i];
  if (!build_.empty()) text += "+" + build_;
  return text;
}

int SemanticVersion::compare(const SemanticVersion& other) const {
  auto three = [](std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); };
  if (int c = three(major_, other.major_)) return c;
  if (int c = three(minor_, other.minor_)) return c;
  if (int c = three(patch_, other.patch_)) return c;
  // A pre-release comes before its release.
  if (preRelease_.empty() || other.preRelease_.empty())
    return preRelease_.empty() == other.preRelease_.empty() ? 0 : (preRelease_.empty() ? 1 : -1);
  for (std::size_t i = 0; i < std::min(preRelease_.size(), other.preRelease_.size()); ++i) {
    const auto& a = preRelease_[i];
    const auto& b = other.preRelease_[i];
    auto na = number(a), nb = number(b);
    if (na && nb) {
      if (int c = three(*na, *nb)) return c;
    } else if (na || nb) {
      return na ? -1 : 1;  // numeric identifiers come first
    } else if (a != b) {
      return a < b ? -1 : 1;
    }
  }
  // All shared identifiers are equal here, so the longer list comes later: "1.0.0-rc" is before
  // "1.0.0-rc.1".
  return three(preRelease_.size(), other.preRelease_.size());
}

}  // namespace updater::plugin
