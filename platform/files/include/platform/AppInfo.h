// The application's identity, read from "Info.json" in its resource folder.
//
// An AppInfo is a plain value: safe to read from any thread once made.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct AppInfo {
  std::string name;                         // "CFBundleName"; the id when the file has none
  std::string id;                           // "CFBundleIdentifier", the application id
  std::optional<std::string> shortVersion;  // "CFBundleShortVersionString"
  std::optional<std::string> build;         // "CFBundleVersion"
  nlohmann::json raw;                       // the whole file, for any other key

  // Reads and checks `file`. Throws StartupError (naming the file, and the line and column for a
  // parse error) when the file cannot be read, does not parse, is not an object, lacks
  // "CFBundleIdentifier", holds one of the four keys above with a value that is not a text, or
  // holds an id that is not a valid application id.
  static AppInfo load(const std::filesystem::path& file);

  // As load, from a text already read; `file` only names the source in errors.
  static AppInfo parse(std::string_view text, const std::filesystem::path& file);
};

// The id becomes a folder name and a file name, so it is held to what bundle ids are made of:
// 1 to 255 of A-Z a-z 0-9 '.' '-' '_', not starting with '.'.
bool isValidAppId(std::string_view id);

}  // namespace platform
