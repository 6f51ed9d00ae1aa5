/*
 * Finds URLs inside free text, such as stack traces, and lets a callback rewrite each one.
 * replaceAll splits a trailing line and column off every URL, so the callback sees the two apart,
 * and copies the text between URLs unchanged.
 */
#include "runtime/UrlInText.h"

#include <cctype>

namespace runtime {
namespace {

bool isSchemeCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
}

bool endsUrl(char c) {
  return std::isspace(static_cast<unsigned char>(c)) || c == '(' || c == ')' || c == '"' || c == '<' || c == '>' ||
         c == '`';
}

}  // namespace

std::size_t UrlInText::positionStart(std::string_view token) {
  std::size_t end = token.size();
  for (int part = 0; part < 2; ++part) {
    std::size_t digits = end;
    while (digits > 0 && std::isdigit(static_cast<unsigned char>(token[digits - 1]))) --digits;
    if (digits == end || digits == 0 || token[digits - 1] != ':') break;
    end = digits - 1;
  }
  return end;
}

std::string UrlInText::replaceAll(std::string_view text, const std::function<std::string(const UrlInText&)>& replace) {
  std::string out;
  std::size_t copied = 0, search = 0;
  for (std::size_t separator; (separator = text.find("://", search)) != std::string_view::npos;) {
    std::size_t start = separator;
    while (start > 0 && isSchemeCharacter(text[start - 1])) --start;
    while (start < separator && !std::isalpha(static_cast<unsigned char>(text[start]))) ++start;
    std::size_t end = separator + 3;
    while (end < text.size() && !endsUrl(text[end])) ++end;
    search = end;
    // copied stays put, so this text goes out with the next append.
    if (start == separator) continue;  // no scheme before it
    const std::string_view token = text.substr(start, end - start);
    const std::size_t position = positionStart(token);
    out.append(text.substr(copied, start - copied));
    out += replace(UrlInText{token.substr(0, position), token.substr(position)});
    copied = end;
  }
  return out.append(text.substr(copied));
}

}  // namespace runtime
