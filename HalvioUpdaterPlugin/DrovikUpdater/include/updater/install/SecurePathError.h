// Why a relative path from outside (an archive entry, a manifest file name) was refused, and the
// check that refuses it.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>

namespace updater {

class SecurePathError : public std::exception {
 public:
  enum class Kind { emptyPath, windowsPath, absolutePath, pathTraversal };

  explicit SecurePathError(Kind kind) : kind_(kind) {}
  Kind kind() const { return kind_; }
  const char* what() const noexcept override;

 private:
  Kind kind_;
};

// The location of `relative` inside `base`, "." and ".." components and repeated separators
// resolved on the text alone (nothing on disk is read). Throws SecurePathError, tested in this
// order: empty; a backslash or NUL anywhere; starting with "/" or "~"; leaving `base` (a sibling
// folder that shares base's name as a prefix counts as leaving). `base` itself is a valid result.
std::filesystem::path resolveSecurePath(const std::filesystem::path& base, std::string_view relative);

// The same as text, for many names in one folder: `base` is the folder's own result,
// resolveSecurePath(folder, ".").native(), so it is not standardised again for every name.
std::string resolveSecureText(const std::string& base, std::string_view relative);

}  // namespace updater
