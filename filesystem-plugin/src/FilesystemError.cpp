/*
 * Turns a failed file operation into the code and message that the page receives. A
 * FilesystemError holds a case and, where they apply, a method, a path and an underlying reason;
 * code() depends on the case alone, while message() fills its sentence from the rest. One table of
 * method names serves lookups in both directions, so operations and error texts share one
 * spelling.
 */
#include "fsplugin/FilesystemError.h"

#include <array>
#include <cstdio>
#include <utility>

namespace fsplugin {

namespace {

constexpr std::array<std::pair<ZPHFileMethod, std::string_view>, 12> kMethodNames{{
    {ZPHFileMethod::readFile, "readFile"},
    {ZPHFileMethod::readFileInChunks, "readFileInChunks"},
    {ZPHFileMethod::writeFile, "writeFile"},
    {ZPHFileMethod::appendFile, "appendFile"},
    {ZPHFileMethod::deleteFile, "deleteFile"},
    {ZPHFileMethod::mkdir, "mkdir"},
    {ZPHFileMethod::rmdir, "rmdir"},
    {ZPHFileMethod::readdir, "readdir"},
    {ZPHFileMethod::stat, "stat"},
    {ZPHFileMethod::getUri, "getUri"},
    {ZPHFileMethod::rename, "rename"},
    {ZPHFileMethod::copy, "copy"},
}};

// These numbers become part of the code string, so renumbering a case changes what the page sees.
// The return after the switch covers a value outside the enumerators.
int numberOf(FilesystemError::Case errorCase) {
  using Case = FilesystemError::Case;
  switch (errorCase) {
    case Case::bridgeNotInitialised: return 4;
    case Case::invalidInput: return 5;
    case Case::invalidPath: return 6;
    case Case::fileNotFound: return 8;
    case Case::directoryAlreadyExists: return 10;
    case Case::parentDirectoryMissing: return 11;
    case Case::cannotDeleteChildren: return 12;
    case Case::operationFailed: return 13;
  }
  return 13;
}

std::string quoted(const std::string& path) { return "'" + path + "'"; }

}  // namespace

std::string_view toString(ZPHFileMethod method) {
  for (const auto& [value, name] : kMethodNames)
    if (value == method) return name;
  return "getUri";
}

std::optional<ZPHFileMethod> fileMethodFrom(std::string_view name) {
  for (const auto& [value, text] : kMethodNames)
    if (text == name) return value;
  return std::nullopt;
}

// A name missing from the table, such as checkPermissions, is reported as getUri, so an unknown
// method still yields a usable error.
ZPHFileMethod fileMethodOfCall(std::string_view methodName) {
  return fileMethodFrom(methodName).value_or(ZPHFileMethod::getUri);
}

std::string FilesystemError::code() const {
  char text[32];
  // Pads to four digits: fileNotFound has number 8 and gives QF-PLUG-FILE-0008, 17 characters plus
  // the terminator, which fits the buffer.
  std::snprintf(text, sizeof text, "QF-PLUG-FILE-%04d", numberOf(case_));
  return text;
}

std::string FilesystemError::message() const {
  const std::string method(toString(method_));
  switch (case_) {
    case Case::invalidInput: return "The '" + method + "' input parameters aren't valid.";
    // Path a.txt gives "Invalid 'a.txt' path."; an empty one drops the quotes and the extra space,
    // leaving "Invalid path."
    case Case::invalidPath: return "Invalid " + (path_.empty() ? "" : quoted(path_) + " ") + "path.";
    case Case::fileNotFound:
      return "'" + method + "' failed because file" + (path_.empty() ? "" : " at " + quoted(path_)) + " does not exist.";
    case Case::directoryAlreadyExists:
      return "Directory" + (path_.empty() ? "" : " at " + quoted(path_)) + " already exists, cannot be overwritten.";
    case Case::operationFailed: return "'" + method + "' failed with: " + underlying_;
    case Case::bridgeNotInitialised: return "Halvio bridge isn't initialized.";
    case Case::parentDirectoryMissing:
      return "Missing parent directory - possibly recursive=false was passed or parent directory creation failed.";
    case Case::cannotDeleteChildren:
      return "Cannot delete directory with children; received recursive=false but directory has contents.";
  }
  return "";
}

}  // namespace fsplugin
