// The error a start-up step throws when the application cannot start as configured: a resource file
// that does not parse or lacks a required value, a container folder that cannot be made.
//
// what() is always one line that names the file first, so a user can go straight to it:
//   "/x/Info.json:3:14: parse error: syntax error while parsing value - invalid literal; ..."
//   "/x/Info.json: \"CFBundleIdentifier\" is missing"
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace platform {

class StartupError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;

  // "<file>: <message>".
  static StartupError inFile(const std::filesystem::path& file, std::string_view message) {
    return StartupError(file.string() + ": " + std::string(oneLine(message)));
  }

  // "<file>:<line>:<column>: parse error: <detail>" for a JSON text that did not parse. `text` is
  // the text that was given to the parser; the position comes from the exception's byte offset.
  static StartupError fromParseError(const std::filesystem::path& file, std::string_view text,
                                     const nlohmann::json::parse_error& error) {
    auto [line, column] = lineAndColumn(text, error.byte);
    return StartupError(file.string() + ":" + std::to_string(line) + ":" + std::to_string(column) +
                        ": parse error: " + oneLine(parseErrorDetail(error.what())));
  }

  // Line and column (both counted from 1, the column in bytes) of the character at `byte`, which
  // counts from 1 the way nlohmann's parse_error::byte does (the last character the parser read;
  // text.size() + 1 means the end of the text).
  static std::pair<std::size_t, std::size_t> lineAndColumn(std::string_view text, std::size_t byte) {
    std::size_t index = byte == 0 ? 0 : byte - 1;
    if (index > text.size()) index = text.size();
    std::size_t line = 1, lineStart = 0;
    for (std::size_t i = 0; i < index; ++i)
      if (text[i] == '\n') {
        ++line;
        lineStart = i + 1;
      }
    return {line, index - lineStart + 1};
  }

 private:
  // nlohmann's text is "[json.exception.parse_error.101] parse error at line 1, column 2: <detail>";
  // we print our own position, so only the detail is kept.
  static std::string parseErrorDetail(std::string_view what) {
    auto at = what.find("parse error");
    if (at != std::string_view::npos) {
      auto colon = what.find(": ", at);
      if (colon != std::string_view::npos) return std::string(what.substr(colon + 2));
    }
    return std::string(what);
  }

  static std::string oneLine(std::string_view text) {
    std::string out(text);
    for (char& c : out)
      if (c == '\n' || c == '\r') c = ' ';
    return out;
  }
};

}  // namespace platform
