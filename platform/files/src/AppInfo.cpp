/*
 * Reads the application's JSON description and either fills an AppInfo or throws a StartupError
 * naming the file. load() takes the file whole and hands its text to parse(), which checks the
 * syntax, then that the value is an object, then the fields it keeps. The first problem ends the
 * parse, so no half-filled value is returned.
 */
#include "platform/AppInfo.h"

#include "platform/StartupError.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

// Only a missing key gives nothing; a key present with null throws, as a number would.
std::optional<std::string> optionalText(const nlohmann::json& info, const char* key,
                                        const std::filesystem::path& file) {
  auto it = info.find(key);
  if (it == info.end()) return std::nullopt;
  if (!it->is_string())
    throw StartupError::inFile(file, std::string("\"") + key + "\" must be a text, found " + it->type_name());
  return it->get<std::string>();
}

}  // namespace

// Container::defaultRoot() uses the id as a folder name, so "/" and a leading "." (".." included)
// are refused.
bool isValidAppId(std::string_view id) {
  if (id.empty() || id.size() > 255 || id.front() == '.') return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

AppInfo AppInfo::parse(std::string_view text, const std::filesystem::path& file) {
  nlohmann::json raw;
  try {
    raw = nlohmann::json::parse(text);
  } catch (const nlohmann::json::parse_error& e) {
    throw StartupError::fromParseError(file, text, e);
  }
  if (!raw.is_object()) throw StartupError::inFile(file, std::string("must hold an object, found ") + raw.type_name());

  AppInfo info;
  auto id = optionalText(raw, "CFBundleIdentifier", file);
  if (!id) throw StartupError::inFile(file, "\"CFBundleIdentifier\" is missing");
  if (!isValidAppId(*id))
    throw StartupError::inFile(file, "\"CFBundleIdentifier\" is not a valid application id (1 to 255 of "
                                     "A-Z a-z 0-9 . - _, not starting with .): \"" + *id + "\"");
  info.id = *id;
  info.name = optionalText(raw, "CFBundleName", file).value_or(info.id);
  info.shortVersion = optionalText(raw, "CFBundleShortVersionString", file);
  info.build = optionalText(raw, "CFBundleVersion", file);
  // Moved last, since the lookups above still read `raw`.
  info.raw = std::move(raw);
  return info;
}

AppInfo AppInfo::load(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw StartupError::inFile(file, std::string("cannot read: ") + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  // An empty file sets the fail bit on `text`, not on `in`, so parse() reports it, at 1:1.
  if (in.bad()) throw StartupError::inFile(file, "cannot read");
  return parse(text.str(), file);
}

}  // namespace platform
