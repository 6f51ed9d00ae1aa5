// Where a path is read from: one of the application's folders, or a whole file URL text.
#pragma once

#include <optional>

namespace zphfile {

// The application's folder kinds.
enum class ZPHFILEDirectoryType { cache, document, library, notSyncedLibrary, temporary };

class ZPHFILESearchPath {
 public:
  // The path is relative to the folder of that kind.
  static ZPHFILESearchPath directory(ZPHFILEDirectoryType type) { return ZPHFILESearchPath(type); }
  // The path is itself a file URL text.
  static ZPHFILESearchPath raw() { return ZPHFILESearchPath(std::nullopt); }

  bool isRaw() const { return !type_; }
  // REQUIRES: !isRaw().
  ZPHFILEDirectoryType type() const { return *type_; }

  bool operator==(const ZPHFILESearchPath&) const = default;

 private:
  explicit ZPHFILESearchPath(std::optional<ZPHFILEDirectoryType> type) : type_(type) {}
  std::optional<ZPHFILEDirectoryType> type_;
};

}  // namespace zphfile
