/*
 * Turns a Retry-After header into a wait between zero and one day. retryAfterOf trims the text and
 * reads it as whole seconds if it is all digits, otherwise as a date through httpDate, whose
 * distance from the caller's wall time becomes the wait. None means there was no header or it
 * could not be read, while zero means a date already passed or a literal 0. Nothing is stored
 * between calls; the caller supplies the current time, which also decides the century of a
 * two-digit year.
 */
#include "RetryAfter.h"

#include "updater/records/Text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <string>
#include <string_view>

namespace updater {
namespace {

// The longest wait an answer's Retry-After may ask for.
constexpr std::chrono::milliseconds kLongestRetryAfter = std::chrono::hours(24);

// An HTTP date in any of its three forms (IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", the
// obsolete "Sunday, 06-Nov-94 08:49:37 GMT" and "Sun Nov  6 08:49:37 1994"), read without the
// process's locale.
std::optional<std::chrono::system_clock::time_point> httpDate(const std::string& text,
                                                           std::chrono::system_clock::time_point now) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, end = -1;
  char month[4] = {};
  const char* c = text.c_str();
  // %n stores how far the scan got, so a format counts only if it consumed the whole text; sscanf
  // alone would accept trailing characters. end goes back to -1 before each further attempt so
  // that an earlier one cannot vouch for it.
  const auto whole = [&] { return end >= 0 && static_cast<std::size_t>(end) == text.size(); };
  bool twoDigitYear = false;
  if (std::sscanf(c, "%*3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", &day, month, &year, &hour, &minute, &second,
                  &end) == 6 && whole()) {
  } else if (end = -1; std::sscanf(c, "%*[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d GMT%n", &day, month, &year, &hour,
                                   &minute, &second, &end) == 6 && whole()) {
    twoDigitYear = true;
  } else if (end = -1; std::sscanf(c, "%*3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", month, &day, &hour, &minute,
                                   &second, &year, &end) == 6 && whole()) {
  } else {
    return std::nullopt;
  }
  int monthIndex = -1;
  for (int i = 0; i < 12; ++i)
    if (std::string_view(month) == kMonths[i]) monthIndex = i;
  // A second of 60 is let through for leap seconds; timegm carries it into the next minute.
  if (monthIndex < 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::tm fields{};
  if (twoDigitYear) {
    // A two-digit year more than 50 years ahead is one of the past century.
    const std::time_t at = std::chrono::system_clock::to_time_t(now);
    std::tm today{};
    gmtime_r(&at, &today);
    year += 2000;
    // Read in 2025, "94" becomes 2094, which lies beyond 2075 and so turns into 1994, while "30"
    // stays 2030.
    if (year > today.tm_year + 1900 + 50) year -= 100;
  }
  fields.tm_year = year - 1900;
  fields.tm_mon = monthIndex;
  fields.tm_mday = day;
  fields.tm_hour = hour;
  fields.tm_min = minute;
  fields.tm_sec = second;
  // timegm reads the fields as UTC, where mktime would apply the device's time zone.
  const std::time_t when = timegm(&fields);
  if (when == static_cast<std::time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(when);
}

}  // namespace

std::optional<std::chrono::milliseconds> retryAfterOf(const std::optional<HttpResponse>& response,
                                                      std::chrono::system_clock::time_point wallNow) {
  if (!response) return std::nullopt;
  const auto header = response->header("Retry-After");
  if (!header) return std::nullopt;
  const std::string text = text::trimmed(*header);
  // An empty text is kept out because all_of is true for it. A sign or a decimal point also fails
  // here, and since "-5" and "1.5" are no dates either, they give none.
  if (!text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char ch) { return std::isdigit(ch); })) {
    // Ten digits or more skip the conversion, which could throw on a number too long for it. Up to
    // nine digits always fit, and the cap then applies: "90000" gives 86,400 seconds.
    if (text.size() > 9) return kLongestRetryAfter;
    return std::min<std::chrono::milliseconds>(std::chrono::seconds(std::stoll(text)), kLongestRetryAfter);
  }
  const auto date = httpDate(text, wallNow);
  if (!date) return std::nullopt;
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*date - wallNow);
  // A date already passed gives a negative difference, raised to zero here.
  return std::clamp<std::chrono::milliseconds>(wait, std::chrono::milliseconds(0), kLongestRetryAfter);
}


}  // namespace updater
