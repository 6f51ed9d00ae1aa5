// Names and paths taken from requests, held inside the served folder, and paths put into URLs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace updateserver {

bool startsWith(std::string_view s, std::string_view prefix);

// Channel names from requests become folder names, so they are held to a plain alphabet.
bool isPlainName(std::string_view name);

// Resolves a relative path taken from a request inside `base`. None when it could leave it: empty,
// absolute, with "." or ".." or empty components, backslashes, NUL, or a link that points outside.
std::optional<std::filesystem::path> resolveInside(const std::filesystem::path& base, std::string_view rel);

// None when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view in);

// Keeps "/" and the unreserved characters; encodes every other byte.
std::string percentEncodePath(std::string_view in);

}  // namespace updateserver
