// The engine's form of a failed operating-system call: what() reads "<step> '<path>': <reason>".
#pragma once

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zphfile {

inline std::system_error systemError(std::string_view step, const std::filesystem::path& path, std::error_code ec) {
  return std::system_error(ec, std::string(step) + " '" + path.string() + "'");
}

inline std::system_error systemError(std::string_view step, const std::filesystem::path& path, int error = errno) {
  return systemError(step, path, std::error_code(error, std::generic_category()));
}

}  // namespace zphfile
