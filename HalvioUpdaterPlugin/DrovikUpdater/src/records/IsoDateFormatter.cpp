/*
 * Writes a time point as UTC text with three millisecond digits and a closing Z, through one
 * shared formatter.
 */
#include "updater/records/IsoDateFormatter.h"

#include <cstdio>
#include <ctime>

namespace updater {

std::string IsoDateFormatter::string(TimePoint date) const {
  using namespace std::chrono;
  // floor, not truncation, so that times before 1970 keep a millisecond part in 0..999
  const auto ms = floor<milliseconds>(date.time_since_epoch());
  // Floored again so that ms - secs stays in 0..999: -1 ms gives second -1 and 999 ms, written as
  // 1969-12-31T23:59:59.999Z.
  const auto secs = floor<seconds>(ms);
  const std::time_t t = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  // gmtime_r fills the local tm, so calls on several threads share no buffer.
  gmtime_r(&t, &tm);
  char text[80];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>((ms - secs).count()));
  return text;
}

const IsoDateFormatter& isoDateFormatter() {
  static const IsoDateFormatter formatter;
  return formatter;
}

}  // namespace updater
