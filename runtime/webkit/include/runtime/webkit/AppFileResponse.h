// What the app scheme answers for one file, as a web server answers for a static file: the status,
// the headers (type, length, byte ranges) and which bytes of the file form the body. Plain values
// and functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace runtime::webkit {

// Which bytes of a file of `size` bytes a request's "Range" header asks for. One range of bytes
// ("bytes=100-199", "bytes=100-", "bytes=-100") is honoured; an absent, malformed or unknown-unit
// header, or one of several ranges, asks for the whole file; a range that starts at or past the end
// (or a suffix of no bytes, or any range of an empty file) cannot be satisfied.
struct ByteRange {
  enum class Kind { whole, part, unsatisfiable };
  Kind kind = Kind::whole;
  std::uint64_t first = 0;  // of a part: its first and last byte, both inside the file
  std::uint64_t last = 0;

  static ByteRange fromHeader(std::string_view header, std::uint64_t size);
};

// A header's value without the blanks around it (spaces, tabs, and a line's closing CR).
std::string_view trimmedHeaderValue(std::string_view text);

struct AppFileResponse {
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;  // in the order they are sent
  std::uint64_t offset = 0;  // where the body starts in the file
  std::uint64_t length = 0;  // how many bytes the body holds: none for HEAD and 416

  // The answer to `method` for a file of `size` bytes and `contentType`, with the request's
  // "Range" header `range` (empty when it has none). Ranges count for GET only; HEAD gets the
  // headers GET would get for the whole file and no body.
  static AppFileResponse forFile(std::string_view method, std::string_view range, std::uint64_t size,
                                 const std::string& contentType);
};

}  // namespace runtime::webkit
