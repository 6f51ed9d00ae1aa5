// A semantic version (major.minor.patch, pre-release and build), parsed leniently: a leading "v",
// missing minor or patch numbers (read as 0) and blanks around the text are accepted.
//
// A plain value: safe to copy and share between threads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updater::plugin {

class SemanticVersion {
 public:
  SemanticVersion() = default;
  SemanticVersion(std::uint64_t major, std::uint64_t minor, std::uint64_t patch)
      : major_(major), minor_(minor), patch_(patch) {}

  // None when the text is not a version.
  static std::optional<SemanticVersion> parse(std::string_view text);

  std::uint64_t major() const { return major_; }
  std::uint64_t minor() const { return minor_; }
  std::uint64_t patch() const { return patch_; }

  // "1.2.3", "1.2.3-beta.1", "1.2.3-beta.1+build.5".
  std::string toString() const;

  // Precedence as the versioning rules give it (build metadata does not count).
  int compare(const SemanticVersion& other) const;
  bool operator<(const SemanticVersion& other) const { return compare(other) < 0; }
  bool operator==(const SemanticVersion& other) const { return compare(other) == 0; }

 private:
  std::uint64_t major_ = 0;
  std::uint64_t minor_ = 0;
  std::uint64_t patch_ = 0;
  std::vector<std::string> preRelease_;
  std::string build_;
};

}  // namespace updater::plugin
