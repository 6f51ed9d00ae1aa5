// The process-wide block window opened by a 429 answer, and the one-time report of the first rate
// limit. Every read and write of the window happens under rateLimitLock(), never held while
// logging, sending or waiting. The window is a span on the monotonic clock: a service's "reset at"
// date is turned into a span once, when the answer arrives, so that no later step of the wall clock
// stretches or ends it.
#include "updater/client/ServiceClient.h"

#include "updater/records/Text.h"

#include <platform/JsonReader.h>

#include <charconv>
#include <chrono>
#include <cmath>

namespace updater {
namespace {

constexpr double kDayMs = 86'400'000.0;
using Monotonic = EngineClock::MonotonicTime;

ServiceClient::RemoteBlockState& remoteBlock() {
  // Guarded by rateLimitLock(). Never destroyed: a request still running on a pool thread while
  // the process exits reads it.
  static auto* state = new ServiceClient::RemoteBlockState;
  return *state;
}

// Milliseconds since the Unix epoch on the wall clock, used to measure the distance to a
// "rateLimitResetAt" date and for nothing that is stored.
double wallMs(const EngineClock& clock) {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wallNow().time_since_epoch()).count());
}

// The whole text as one decimal number ("120", "1.5", "1e3"); a date or anything else gives none.
std::optional<double> decimalNumber(const std::string& text) {
  double value = 0;
  // from_chars takes a leading minus but no leading plus, so one plus is stepped over here. "+-5"
  // keeps its plus and therefore fails, where skipping it would have read -5.
  const char* begin = text.data() + (text.starts_with('+') && !text.starts_with("+-") ? 1 : 0);
  const char* end = text.data() + text.size();
  const auto [stop, problem] = std::from_chars(begin, end, value, std::chars_format::general);
  // Requiring stop to reach the end is what turns down a date or "120s", whose leading digits
  // would otherwise pass. A number too large for a double reports a range error and gives none as
  // well.
  if (problem != std::errc() || stop != end) return std::nullopt;
  return value;
}

// A number written as a JSON string counts as absent, the same as a missing key.
std::optional<double> numberAt(const nlohmann::json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

}  // namespace

// One lock for all clients in the process, like the state it guards. It is not recursive: code
// that holds it must not call isRemotelyBlocked, remoteBlockState, resetRemoteBlock or
// storeRemoteBlock, which take it themselves.
std::mutex& ServiceClient::rateLimitLock() {
  static std::mutex lock;
  return lock;
}

// Asks and tidies in one step: a window whose end has been reached, the exact instant included, is
// closed here. Only the end is cleared; the error and message stay, so a caller that reads
// remoteBlockState() just afterwards still finds the texts.
bool ServiceClient::isRemotelyBlocked(const EngineClock& clock) {
  std::lock_guard lock(rateLimitLock());
  auto& block = remoteBlock();
  if (!block.until) return false;
  if (*block.until <= clock.monotonicNow()) {
    block.until.reset();
    return false;
  }
  return true;
}

// Returns a copy taken under the lock, so the caller can log or compare it after the lock is
// released. The end in it may already have passed, since expiry is not checked here.
ServiceClient::RemoteBlockState ServiceClient::remoteBlockState() {
  std::lock_guard lock(rateLimitLock());
  return remoteBlock();
}

// Also clears rateLimitStatSent, so the next qualifying 429 reports its statistic again.
void ServiceClient::resetRemoteBlock() {
  std::lock_guard lock(rateLimitLock());
  remoteBlock() = RemoteBlockState{};
}

// The first value is "error", the second "message". Each is none on its own when missing or not a
// string; both are none when the body is absent, does not parse or is not an object.
std::pair<std::optional<std::string>, std::optional<std::string>> ServiceClient::parseRateLimitBody(
    const std::optional<std::string>& body) {
  if (!body) return {};
  const auto parsed = platform::jsonread::parseBounded(*body);
  if (!parsed || !parsed->is_object()) return {};
  auto textAt = [&](const char* key) -> std::optional<std::string> {
    const auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  return {textAt("error"), textAt("message")};
}

// The wait in milliseconds, from the first source that gives one: the Retry-After header, then
// "retryAfterSeconds", then "rateLimitResetAt", the last two looked up inside "moreInfo" before
// the top level. The result is not bounded here: it can be negative for a reset date already
// passed, or infinite, and storeRemoteBlock deals with both.
double ServiceClient::retryAfterWait(const std::optional<std::string>& body,
                                     const std::optional<HttpResponse>& response, double wallNowMs) {
  if (response) {
    if (const auto header = response->header("Retry-After")) {
      const auto seconds = decimalNumber(text::trimmed(*header));
      // "1.5" gives 1500 ms. Zero is an answer too and ends the search, while a negative number or
      // a date goes on to the body.
      if (seconds && *seconds >= 0) return *seconds * 1000;
    }
  }
  if (!body) return 0;
  const auto parsed = platform::jsonread::parseBounded(*body);
  if (!parsed || !parsed->is_object()) return 0;
  const nlohmann::json* moreInfo = nullptr;
  if (const auto it = parsed->find("moreInfo"); it != parsed->end() && it->is_object()) moreInfo = &*it;

  std::optional<double> seconds = moreInfo ? numberAt(*moreInfo, "retryAfterSeconds") : std::nullopt;
  // The top level is read only when "moreInfo" has no number. A negative number found there is not
  // replaced by the top-level one; it leads on to the reset date.
  if (!seconds) seconds = numberAt(*parsed, "retryAfterSeconds");
  if (seconds && *seconds >= 0) return *seconds * 1000;

  std::optional<double> resetAt = moreInfo ? numberAt(*moreInfo, "rateLimitResetAt") : std::nullopt;
  if (!resetAt) resetAt = numberAt(*parsed, "rateLimitResetAt");
  // The date is in epoch milliseconds: a reset at 1,000,060,000 read at 1,000,000,000 gives a wait
  // of 60,000 ms.
  return resetAt ? *resetAt - wallNowMs : 0;
}

// Opens or extends the window, never shortens it. With 60 s left, an answer asking for 30 s
// changes nothing, and one asking for 90 s replaces the end and both texts together, so the texts
// belong to the answer that set the end.
void ServiceClient::storeRemoteBlock(const std::string& error, const std::string& message, double waitMs,
                                     const EngineClock& clock) {
  std::lock_guard lock(rateLimitLock());
  auto& block = remoteBlock();
  const auto now = clock.monotonicNow();
  // An expired end is dropped first, so that a 429 without a usable wait counts as having no open
  // window and still records its texts below.
  if (block.until && *block.until <= now) block.until.reset();
  // Infinity and NaN become 0, which opens no window; a finite wait is cut to a day before the
  // conversion to clock ticks, which a huge value could overflow.
  const double bounded = std::isfinite(waitMs) ? std::min(waitMs, kDayMs) : 0;
  const std::optional<Monotonic> until =
      bounded > 0 ? std::optional<Monotonic>(now + std::chrono::duration_cast<Monotonic::duration>(
                                                       std::chrono::duration<double, std::milli>(bounded)))
                  : std::nullopt;
  if (until && (!block.until || *until > *block.until)) {
    block.until = until;
    block.error = error;
    block.message = message;
  } else if (!block.until) {
    block.error = error;
    block.message = message;
  }
  // Otherwise a longer window is open: a later answer never shortens it, and its texts stay.
}

// Rounds up so that a window still open never shows as 0: 1 ms gives 1 and 1500 ms gives 2. A
// passed, infinite or NaN remainder gives 0, and the result is at most 86400.
std::int64_t ServiceClient::remainingBlockSeconds(double remainingMs) {
  const double seconds = std::ceil(remainingMs / 1000);
  if (!std::isfinite(seconds) || seconds <= 0) return 0;
  return static_cast<std::int64_t>(std::min(seconds, 86400.0));
}

// Anything but a 429 returns the default result and touches no shared state. For a 429 it stores
// the window first, then starts the one-time report, then logs, taking the lock separately for
// each access.
ServiceClient::RateLimitResult ServiceClient::handleRateLimit(std::optional<int> status,
                                                              const std::optional<std::string>& body,
                                                              const std::optional<HttpResponse>& response) {
  if (!status || *status != 429) return {};
  auto [parsedError, parsedMessage] = parseRateLimitBody(body);
  const std::string errorCode = parsedError && !parsedError->empty() ? *parsedError : "too_many_requests";
  const std::string message = parsedMessage && !parsedMessage->empty() ? *parsedMessage : "Too many requests";
  const auto clock = settings_->clock();
  storeRemoteBlock(errorCode, message, retryAfterWait(body, response, wallMs(*clock)), *clock);

  if (errorCode == "too_many_requests" && !settings_->previewSession() && !settings_->statsUrl().empty()) {
    bool start = false;
    {
      std::lock_guard lock(rateLimitLock());
      // Setting the flag and reading its old value under one lock lets a single caller win when
      // several 429 answers arrive at once.
      start = !std::exchange(remoteBlock().rateLimitStatSent, true);
    }
    if (start)
      platform::dispatch::globalQueue(platform::dispatch::QoS::Utility).async([self = shared_from_this()] {
        self->reportRateLimitOnce();
      });
  }
  std::int64_t seconds = 0;
  // Read back from the shared state, so the logged seconds are those of the window in force, which
  // may be longer than this answer asked for.
  if (const auto until = remoteBlockState().until)
    seconds = remainingBlockSeconds(std::chrono::duration<double, std::milli>(*until - clock->monotonicNow()).count());
  log().warn("Received 429 (" + text::escapedForLog(errorCode) + "). Honouring Retry-After: " + std::to_string(seconds) +
       "s.");
  return {true, errorCode, message};
}

// Must run off the main thread: the completion handler is delivered on the main queue, and waiting
// for it there would block the very thread that has to run it. A send that fails is logged and not
// repeated, because the flag stays set.
void ServiceClient::reportRateLimitOnce() {
  const std::string url = settings_->statsUrl();
  if (url.empty()) {
    std::lock_guard lock(rateLimitLock());
    remoteBlock().rateLimitStatSent = false;  // a later 429 may report again
    return;
  }
  InfoObject info = buildInfoObject();
  info.version_name = store_->getCurrentBundle().getVersion();
  info.old_version_name = "";
  info.action = "rate_limit_reached";
  HttpRequest request;
  request.url = url;
  request.method = "POST";
  // The replace handler swaps invalid UTF-8 for the replacement character; the default one would
  // throw, and nothing here catches it.
  request.body = infoObjectToDictionary(info).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  request.setHeader("Content-Type", "application/json");
  applyRequestTimeout(request);

  auto done = std::make_shared<platform::dispatch::Semaphore>(0);
  httpSession()->data(request, platform::dispatch::mainQueue(),
                      [settings = settings_, done](HttpSession::DataResult answer) {
                        auto log = [&](LogLevel level, const std::string& line) { settings->logger().log(level, line); };
                        if (answer.error) {
                          log(LogLevel::error, "Error sending rate limit statistic");
                          log(LogLevel::debug, "Error: " + answer.error->description);
                        } else if (answer.response && answer.response->isSuccess()) {
                          log(LogLevel::info, "Rate limit statistic sent");
                        } else {
                          log(LogLevel::error, "Error sending rate limit statistic");
                          log(LogLevel::debug, "Response code: " + (answer.response
                                                                        ? std::to_string(answer.response->statusCode)
                                                                        : std::string("nil")));
                        }
                        done->signal();
                      });
  done->wait();
}

}  // namespace updater
