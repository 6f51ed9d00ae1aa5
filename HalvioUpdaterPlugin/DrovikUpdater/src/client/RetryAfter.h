// What an answer's Retry-After asks of the statistics queue, read once when the answer arrives: the
// wait is then kept on the monotonic clock, so that no later step of the wall clock stretches or
// ends it. (The rate-limit window of a 429 reads its Retry-After by rules of its own: seconds as a
// decimal number, a date falling through to the body.)
#pragma once

#include "updater/client/HttpResponse.h"

#include <chrono>
#include <optional>

namespace updater {

// How long the answer asks a client to wait: its Retry-After in seconds or as an HTTP date in any
// of its three forms, read against `wallNow` (a date passed asks for nothing), at most a day, so
// that a service's mistake never stops a client for good; none without a Retry-After that reads.
std::optional<std::chrono::milliseconds> retryAfterOf(const std::optional<HttpResponse>& response,
                                                      std::chrono::system_clock::time_point wallNow);

}  // namespace updater
