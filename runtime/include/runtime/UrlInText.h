// The URLs written in a text (an error message, a stack trace), for whoever must clean them before
// the text goes further: each "scheme://…" up to a space, a parenthesis, a double quote, an angle
// bracket or a backtick (none of which a URL holds unescaped, but for the parentheses of a stack
// frame's "f (url:1:2)"), with the ":line" or ":line:column" that a stack frame puts after it.
//
// Thread-safety: plain values and functions.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace runtime {

struct UrlInText {
  std::string_view url;
  std::string_view position;  // ":line", ":line:column" or empty

  // `text` with each URL in it, with its position, replaced by what `replace` makes of it.
  static std::string replaceAll(std::string_view text, const std::function<std::string(const UrlInText&)>& replace);
  // Where the ":line" or ":line:column" at the end of `token` starts; its size when it has none.
  static std::size_t positionStart(std::string_view token);
};

}  // namespace runtime
