/*
 * Works out the status, headers and byte window for one file from the request's method, its Range
 * header and the file's size, without touching the file itself. forFile lets ByteRange::fromHeader
 * classify the header, then builds the answer for that kind.
 */
#include "runtime/webkit/AppFileResponse.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <optional>

namespace runtime::webkit {

// The result points into the caller's characters and must not outlive them.
std::string_view trimmedHeaderValue(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

namespace {

// Decimal digits only; a number past 64 bits stays at the largest value, which lies past any file's
// end, so a huge first byte cannot be satisfied and a huge last byte means the end.
std::optional<std::uint64_t> number(std::string_view digits) {
  // No digits is not zero: this lets "bytes=-" be told apart from "bytes=-0".
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so nothing wraps. At 1844674407370955161 a further 5 still fits
    // exactly, while a 6 gives kMax, and kMax then stays put.
    value = value > (kMax - digit) / 10 ? kMax : value * 10 + digit;
  }
  return value;
}

bool startsWithBytesUnit(std::string_view text) {
  constexpr std::string_view kUnit = "bytes=";
  // Keeps the loop below from reading past the end of a short header.
  if (text.size() < kUnit.size()) return false;
  for (std::size_t i = 0; i < kUnit.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != kUnit[i]) return false;
  return true;
}

}  // namespace

ByteRange ByteRange::fromHeader(std::string_view header, std::uint64_t size) {
  const ByteRange whole{};
  const ByteRange unsatisfiable{Kind::unsatisfiable};
  header = trimmedHeaderValue(header);
  if (!startsWithBytesUnit(header)) return whole;
  const std::string_view spec = trimmedHeaderValue(header.substr(6));
  // Several ranges would need a multipart body; the whole file answers them as well.
  if (spec.find(',') != std::string_view::npos) return whole;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return whole;
  const std::string_view firstText = spec.substr(0, dash), lastText = spec.substr(dash + 1);
  if (firstText.empty()) {  // the last so many bytes
    const auto count = number(lastText);
    if (!count) return whole;  // "bytes=-", or garbage
    // Also keeps size - 1 below from wrapping for an empty file.
    if (*count == 0 || size == 0) return unsatisfiable;
    // For 1000 bytes, "bytes=-100" gives 900 to 999, and "bytes=-5000" is cut to 0 to 999.
    return {Kind::part, size - std::min(*count, size), size - 1};
  }
  const auto first = number(firstText);
  // For an empty file size - 1 wraps, but the value goes unused because a first byte of 0 or more
  // is already unsatisfiable.
  const auto last = lastText.empty() ? std::optional<std::uint64_t>(size - 1) : number(lastText);
  // Comes before the size check, so a reversed "bytes=5000-100" counts as malformed and gets the
  // whole file. An open end is not compared, or "bytes=5000-" of 1000 bytes would look reversed
  // instead of unsatisfiable.
  if (!first || !last || (!lastText.empty() && *last < *first)) return whole;
  if (*first >= size) return unsatisfiable;
  return {Kind::part, *first, std::min(*last, size - 1)};
}

AppFileResponse AppFileResponse::forFile(std::string_view method, std::string_view range, std::uint64_t size,
                                         const std::string& contentType) {
  AppFileResponse answer;
  const bool head = method == "HEAD";
  const ByteRange wanted = method == "GET" ? ByteRange::fromHeader(range, size) : ByteRange{};
  const std::string sizeText = std::to_string(size);
  std::uint64_t bodyLength = size;
  switch (wanted.kind) {
    case ByteRange::Kind::whole:
      answer.headers = {{"Content-Type", contentType}, {"Content-Length", sizeText}};
      break;
    case ByteRange::Kind::part:
      answer.status = 206;
      answer.reason = "Partial Content";
      answer.offset = wanted.first;
      // Both ends are included: 100 to 199 is 100 bytes.
      bodyLength = wanted.last - wanted.first + 1;
      answer.headers = {{"Content-Type", contentType},
                        {"Content-Length", std::to_string(bodyLength)},
                        {"Content-Range", "bytes " + std::to_string(wanted.first) + "-" +
                                              std::to_string(wanted.last) + "/" + sizeText}};
      break;
    case ByteRange::Kind::unsatisfiable:
      answer.status = 416;
      answer.reason = "Range Not Satisfiable";
      bodyLength = 0;
      answer.headers = {{"Content-Type", contentType}, {"Content-Length", "0"}, {"Content-Range", "bytes */" + sizeText}};
      break;
  }
  answer.headers.emplace_back("Accept-Ranges", "bytes");
  // Clears the body for HEAD after the headers are built, so Content-Length still tells the full
  // size.
  answer.length = head ? 0 : bodyLength;
  return answer;
}

}  // namespace runtime::webkit
