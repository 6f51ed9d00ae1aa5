// The file-system plugin's failures as the page sees them: a message and a code
// "QF-PLUG-FILE-<number>", built afresh from the value each time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fsplugin {

// The twelve file methods, as their names appear in messages.
enum class ZPHFileMethod { readFile, readFileInChunks, writeFile, appendFile, deleteFile, mkdir, rmdir, readdir, stat,
                           getUri, rename, copy };

std::string_view toString(ZPHFileMethod method);
// Exact, case-sensitive; any other name gives nothing.
std::optional<ZPHFileMethod> fileMethodFrom(std::string_view name);
// The method of a call by its name; getUri for a name that is none of the twelve.
ZPHFileMethod fileMethodOfCall(std::string_view methodName);

class FilesystemError {
 public:
  enum class Case {
    invalidInput,
    invalidPath,
    fileNotFound,
    directoryAlreadyExists,
    operationFailed,
    bridgeNotInitialised,
    parentDirectoryMissing,
    cannotDeleteChildren,
  };

  static FilesystemError invalidInput(ZPHFileMethod method) { return FilesystemError(Case::invalidInput, method, "", ""); }
  static FilesystemError invalidPath(std::string path) { return FilesystemError(Case::invalidPath, {}, std::move(path), ""); }
  static FilesystemError fileNotFound(ZPHFileMethod method, std::string path) {
    return FilesystemError(Case::fileNotFound, method, std::move(path), "");
  }
  static FilesystemError directoryAlreadyExists(std::string path) {
    return FilesystemError(Case::directoryAlreadyExists, {}, std::move(path), "");
  }
  // `underlying` is the underlying error's description.
  static FilesystemError operationFailed(ZPHFileMethod method, std::string underlying) {
    return FilesystemError(Case::operationFailed, method, "", std::move(underlying));
  }
  static FilesystemError bridgeNotInitialised() { return FilesystemError(Case::bridgeNotInitialised, {}, "", ""); }
  static FilesystemError parentDirectoryMissing() { return FilesystemError(Case::parentDirectoryMissing, {}, "", ""); }
  static FilesystemError cannotDeleteChildren() { return FilesystemError(Case::cannotDeleteChildren, {}, "", ""); }

  Case errorCase() const { return case_; }
  // "QF-PLUG-FILE-" and the case's number, at least four digits.
  std::string code() const;
  std::string message() const;

 private:
  FilesystemError(Case errorCase, ZPHFileMethod method, std::string path, std::string underlying)
      : case_(errorCase), method_(method), path_(std::move(path)), underlying_(std::move(underlying)) {}

  Case case_;
  ZPHFileMethod method_;
  std::string path_;
  std::string underlying_;
};

}  // namespace fsplugin
