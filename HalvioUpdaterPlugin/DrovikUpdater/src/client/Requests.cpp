// Request building and the blocking transport: every exchange with the update service and the
// download hosts goes through these, on the caller's background thread.
#include "updater/client/ServiceClient.h"

#include "updater/records/SystemRandom.h"
#include "updater/client/UserAgent.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <thread>

namespace fs = std::filesystem;

namespace updater {
namespace {

using Clock = std::chrono::steady_clock;

// Longer waits are treated as this long, so that deadlines stay representable.
constexpr double kLongestWaitSeconds = 1e9;

// With nanosecond ticks, 1e9 seconds is 1e18, which fits a signed 64-bit count and leaves room to
// add the current time. An infinite wait becomes the same limit.
Clock::duration waitDuration(double seconds) {
  return std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(std::min(seconds, kLongestWaitSeconds)));
}

// Drops the fraction: 12.7 gives "12". From 9.2e18 on, just under the largest 64-bit integer, the
// cast would be undefined, so the number is printed as a double instead.
std::string wholeSeconds(double seconds) {
  if (seconds >= 9.2e18) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", std::floor(seconds));
    return text;
  }
  return std::to_string(static_cast<std::int64_t>(seconds));
}

// Tells whether the value can be sent as JSON without loss, looking into arrays and objects to any
// depth. The library writes NaN and infinity as null, so without this check a wrong number would
// go out unnoticed.
bool isValidJsonValue(const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case nlohmann::ordered_json::value_t::number_float:
      return std::isfinite(value.get<double>());
    case nlohmann::ordered_json::value_t::binary:
    case nlohmann::ordered_json::value_t::discarded:
      return false;
    case nlohmann::ordered_json::value_t::array:
    case nlohmann::ordered_json::value_t::object:
      for (const auto& element : value)
        if (!isValidJsonValue(element)) return false;
      return true;
    default:
      return true;
  }
}

// A random (version 4) UUID in its canonical upper-case text form.
std::string newUuidText() {
  std::array<unsigned char, 16> bytes{};
  fillRandom(bytes.data(), bytes.size());
  // The high four bits of byte 6 hold the version and the top two bits of byte 8 the variant: 0xAB
  // becomes 0x4B, and 0xC5 becomes 0x85. The remaining 122 bits stay random.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

}  // namespace

// The HTTP session is not made here but on first use, in httpSession(). The serial queue runs the
// completion handlers of performRequestBlocking one after another.
ServiceClient::ServiceClient(std::shared_ptr<Settings> settings, std::shared_ptr<const BundleStore> store)
    : settings_(std::move(settings)),
      store_(std::move(store)),
      networkResponseQueue_(platform::dispatch::makeSerialQueue("org.halvio.updater.network-response")) {}

// Two lanes per processor, kept between 8 and 64: 4 processors give 8, 6 give 12 and 40 give 64. A
// count of 0, which the standard library returns when it does not know, is taken as 1 and gives 8.
// Capping the count first keeps the conversion to int and the doubling in range.
int ServiceClient::manifestConcurrencyFor(unsigned processors) {
  const int p = static_cast<int>(std::min(std::max(1u, processors), 64u));
  return std::min(64, std::max(8, 2 * p));
}

int ServiceClient::manifestConcurrency() {
  static const int value = manifestConcurrencyFor(std::thread::hardware_concurrency());
  return value;
}

std::shared_ptr<HttpSession> ServiceClient::httpSession() {
  // Made once; every download asks for it, from as many threads as the manifest has lanes.
  std::call_once(httpSessionMade_, [this] {
    httpSession_ = std::make_shared<HttpSession>(HttpSession::Configuration{userAgent(), manifestConcurrency()});
  });
  return httpSession_;
}

std::string ServiceClient::userAgent() const { return buildUserAgent(settings_->appId(), settings_->pluginVersion(), settings_->versionOs()); }

// Five seconds more than the request's own timeout, so that the transfer normally ends by itself
// before the wait around it gives up, and never under 10: a timeout of 20 waits 25, one of 3 waits
// 10. NaN also gives 10.
double ServiceClient::requestWaitSeconds(double timeout) {
  const double wait = timeout + 5;
  return std::isnan(wait) || wait <= 10 ? 10 : wait;
}

std::string ServiceClient::timedOutMessage(const std::string& label, double waitSeconds) {
  return label + " timed out after " + wholeSeconds(waitSeconds) + "s";
}

// An override replaces the whole computed wait, including the 10 second floor.
double ServiceClient::blockingWaitSeconds() const {
  return settings_->blockingWaitOverride().value_or(requestWaitSeconds(settings_->timeout()));
}

void ServiceClient::applyRequestTimeout(HttpRequest& request) const { request.timeoutSeconds = settings_->timeout(); }

// Without a body the request carries only the User-Agent header and the timeout. With one, the
// body must be a JSON object; a request that cannot be encoded is logged and gives none, so
// callers must check before sending.
std::optional<HttpRequest> ServiceClient::buildRequest(const std::string& url, const std::string& method,
                                                       const std::optional<nlohmann::ordered_json>& body) const {
  HttpRequest request;
  request.url = url;
  request.method = method;
  applyRequestTimeout(request);
  request.setHeader("User-Agent", userAgent());
  if (!body) return request;
  request.setHeader("Accept", "application/json");
  if (!body->is_object() || !isValidJsonValue(*body)) {
    log().error("Invalid JSON body for " + method + " " + url);
    return std::nullopt;
  }
  try {
    // dump throws on a string that is not valid UTF-8, which the check above does not look for.
    request.body = body->dump();
  } catch (const nlohmann::json::exception& failure) {
    log().error("Error encoding request body for " + method + " " + url);
    log().debug(std::string("Error: ") + failure.what());
    return std::nullopt;
  }
  request.setHeader("Content-Type", "application/json");
  return request;
}

// Turns the asynchronous request into a blocking one: the handler stores the answer in shared
// slots and signals, and this thread waits for the signal or the deadline. A failure comes back in
// the result. Callers should look at timedOut first, since an answer or error stored while the
// request was being cancelled can be in the result too.
ServiceClient::RequestResult ServiceClient::performRequestBlocking(const HttpRequest& request,
                                                                   const std::string& label) {
  platform::dispatch::requireOffMain("ServiceClient::performRequestBlocking");
  const double wait = blockingWaitSeconds();
  // Shared with the handler, which may still run after the wait gave up; once closed, nothing it
  // stores reaches the caller.
  struct Slots {
    std::mutex mutex;
    RequestResult result;
    bool closed = false;
  };
  auto slots = std::make_shared<Slots>();
  auto signal = std::make_shared<platform::dispatch::Semaphore>(0);
  const auto task = httpSession()->data(request, *networkResponseQueue_, [slots, signal](HttpSession::DataResult answer) {
    {
      std::lock_guard lock(slots->mutex);
      if (!slots->closed) {
        slots->result.data = std::move(answer.body);
        slots->result.response = std::move(answer.response);
        slots->result.error = std::move(answer.error);
      }
    }
    // Signalled after the slots are unlocked, so the woken thread does not run straight into the
    // lock.
    signal->signal();
  });
  const bool answered = signal->waitUntil(Clock::now() + waitDuration(wait));
  if (!answered) {
    task->cancel();
    // Cancelling only asks the transfer to end; this waits until it has stopped before the slots
    // are read.
    task->waitUntilStopped();
    log().error(timedOutMessage(label, wait));
  }
  std::lock_guard lock(slots->mutex);
  // Closing and copying happen under one lock, so a late handler either stored its whole answer
  // before the copy or stores nothing.
  slots->closed = true;
  RequestResult result = slots->result;
  result.timedOut = !answered;
  return result;
}

// Downloads into the given file, or into a randomly named one in the temporary directory. fileURL
// is set whenever the sink created a file, so its presence does not mean success: check error,
// timedOut and the response as well.
ServiceClient::DownloadRequestResult ServiceClient::performDownloadBlocking(const HttpRequest& request,
                                                                            const std::string& label,
                                                                            HttpSession::Progress progress,
                                                                            const std::optional<fs::path>& file) {
  HttpSession::FileSink sink(file ? *file : fs::temp_directory_path() / newUuidText());
  DownloadRequestResult result = performDownloadBlocking(request, label, sink, std::move(progress));
  if (sink.created()) result.fileURL = sink.path();  // the body, or what a failure left of it
  return result;
}

// Does the transfer for both overloads and blocks until it ends. The sink is borrowed by reference
// and must outlive the call.
ServiceClient::DownloadRequestResult ServiceClient::performDownloadBlocking(const HttpRequest& request,
                                                                            const std::string& label,
                                                                            HttpSession::BodySink& sink,
                                                                            HttpSession::Progress progress) {
  platform::dispatch::requireOffMain("ServiceClient::performDownloadBlocking");
  const double wait = blockingWaitSeconds();
  // A service that trickles keeps a transfer from ever being quiet: the least speed ends it.
  HttpRequest limited = request;
  const auto lowSpeed = settings_->lowSpeedLimit();
  limited.lowSpeedBytesPerSecond = lowSpeed.bytesPerSecond;
  limited.lowSpeedSeconds = lowSpeed.seconds;
  // The wait counts from the last byte: only a transfer that stalls runs out.
  auto answer = httpSession()->download(std::move(limited), sink, waitDuration(wait), std::move(progress));
  DownloadRequestResult result;
  result.response = std::move(answer.response);
  result.error = std::move(answer.error);
  result.bytesWritten = answer.bytesWritten;
  // A transfer cut short is reported with its byte count and returns before the timeout check, so
  // it is not also logged as a timeout.
  if (answer.cutShort && result.error) {
    log().error(label + " ended after " + std::to_string(result.bytesWritten) + " bytes: " + result.error->description);
    return result;
  }
  // Two endings count as a timeout: the session giving up on a stalled transfer, and an error that
  // is itself a timeout.
  result.timedOut = answer.abandoned || (result.error && result.error->isTimedOut());
  if (result.timedOut) log().error(timedOutMessage(label, wait));
  return result;
}

}  // namespace updater
