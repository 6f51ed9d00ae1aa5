// The update-service client: request building, the blocking transport over the one HTTP session,
// the process-wide rate-limit window, the latest-bundle and download-size queries, and the channel
// requests.
//
// Thread-safety: every method may be called from any thread. The blocking operations run on the
// caller's background thread and must never be called on the main thread or on
// networkResponseQueue(), where their answers arrive. The session is built once, under its own
// lock; the rate-limit window is shared by every client of the process, under rateLimitLock().
#pragma once

#include "updater/Settings.h"
#include "updater/client/HttpError.h"
#include "updater/client/HttpRequest.h"
#include "updater/client/HttpResponse.h"
#include "updater/client/HttpSession.h"
#include "updater/records/AppVersion.h"
#include "updater/records/GetChannel.h"
#include "updater/records/InfoObject.h"
#include "updater/records/ListChannels.h"
#include "updater/records/ManifestEntry.h"
#include "updater/records/SetChannel.h"
#include "updater/store/BundleStore.h"

#include <platform/Dispatch.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace updater {

class ServiceClient : public std::enable_shared_from_this<ServiceClient> {
 public:
  // What a blocking request brought back.
  struct RequestResult {
    std::optional<std::string> data;       // the body as received (may be empty)
    std::optional<HttpResponse> response;  // absent when no answer arrived
    std::optional<HttpError> error;        // the transfer's error (an empty body counts)
    bool timedOut = false;                 // the blocking wait ran out
  };

  // What a blocking download brought back. The caller owns the file and moves or removes it.
  struct DownloadRequestResult {
    std::optional<std::filesystem::path> fileURL;  // the file location (a path here) of the body, possibly partial
    std::optional<HttpResponse> response;
    std::optional<HttpError> error;
    // The wait ran out, or the transfer failed with the time-out error of a quiet spell (a transfer
    // below the least speed, or past the request's deadline, fails with an error saying so).
    bool timedOut = false;
    std::uint64_t bytesWritten = 0;
  };

  struct RateLimitResult {
    bool rateLimited = false;
    std::string error;
    std::string message;
  };

  // The process-wide block window, as the rate-limit handling keeps it.
  struct RemoteBlockState {
    // When requests may go again, on the monotonic clock (EngineClock); absent: no window.
    std::optional<std::chrono::steady_clock::time_point> until;
    std::string error = "too_many_requests";
    std::string message = "Too many requests";
    bool rateLimitStatSent = false;
  };

  ServiceClient(std::shared_ptr<Settings> settings, std::shared_ptr<const BundleStore> store);
  ServiceClient(const ServiceClient&) = delete;
  ServiceClient& operator=(const ServiceClient&) = delete;

  // min(64, max(8, 2 * max(1, processors))), computed once: connections per host, and the width of
  // the manifest downloads.
  static int manifestConcurrency();
  static int manifestConcurrencyFor(unsigned processors);

  Logger& logger() const { return settings_->logger(); }
  platform::dispatch::Queue& networkResponseQueue() const { return *networkResponseQueue_; }
  // Built on first use with the User-Agent of that moment and manifestConcurrency() connections per
  // host, and kept; the build happens once even when first used from several threads.
  std::shared_ptr<HttpSession> httpSession();

  // ---- requests and blocking transport
  // buildUserAgent of the current appId, pluginVersion and versionOs.
  std::string userAgent() const;
  // A request with the current time-out and User-Agent; with a body also "Accept" and
  // "Content-Type" of application/json and the compact JSON text. None (logged) when the body is not
  // a JSON object of texts, finite numbers, booleans, null, arrays and objects, or cannot be written.
  std::optional<HttpRequest> buildRequest(const std::string& url, const std::string& method,
                                          const std::optional<nlohmann::ordered_json>& body) const;
  // Sets the request's time-out to the current one.
  void applyRequestTimeout(HttpRequest& request) const;
  // The blocking wait for a time-out: timeout + 5 s, but at least 10 s.
  static double requestWaitSeconds(double timeout);
  // "<label> timed out after <whole seconds>s"
  static std::string timedOutMessage(const std::string& label, double waitSeconds);
  // Sends and waits at most requestWaitSeconds(timeout()) in all; then cancels and logs
  // "<label> timed out after <n>s". Returns only once the transfer has stopped.
  RequestResult performRequestBlocking(const HttpRequest& request, const std::string& label);
  // Streams the body of any status into `file` (a new file in the system's temporary folder when
  // absent; a file beside where the body is going spares a copy or a rename between folders).
  // The wait ends once requestWaitSeconds(timeout()) pass without a byte received, not at a total
  // deadline, so a large body on a slow link still arrives; one that stays below the settings'
  // least speed (Settings::lowSpeedLimit) ends, as does one that passes the request's own deadline.
  // Returns only once the transfer has stopped writing.
  DownloadRequestResult performDownloadBlocking(const HttpRequest& request, const std::string& label,
                                                HttpSession::Progress progress = {},
                                                const std::optional<std::filesystem::path>& file = std::nullopt);
  // The same into the caller's sink; `fileURL` is then absent, the sink knowing where the body lies.
  DownloadRequestResult performDownloadBlocking(const HttpRequest& request, const std::string& label,
                                                HttpSession::BodySink& sink, HttpSession::Progress progress = {});

  // ---- device record and service queries
  InfoObject buildInfoObject(const std::optional<std::string>& appId = std::nullopt) const;
  // Posts the device record (a given channel goes under "defaultChannel") and maps the answer;
  // every failure is kind "failed" with an error code. Blocks up to the request wait.
  AppVersion getLatest(const std::string& url, const std::optional<std::string>& channel = std::nullopt,
                       const std::optional<std::string>& appId = std::nullopt);
  // <url's path>/manifest_size without the query.
  static std::string manifestSizeUrl(const std::string& updateUrl);
  nlohmann::ordered_json getBundleDownloadSize(const std::string& updateUrl, const std::optional<std::string>& version,
                                               const std::vector<ManifestEntry>& entries);
  static nlohmann::ordered_json downloadSizeResult(const std::vector<ManifestEntry>& entries, const std::string& code);

  // ---- rate limits (one window per process, shared by every client)
  static std::mutex& rateLimitLock();
  // Whether the window is open now; closes an expired one.
  static bool isRemotelyBlocked(const EngineClock& clock = *EngineClock::machine());
  static RemoteBlockState remoteBlockState();
  // For tests: no window, default texts, report not sent.
  static void resetRemoteBlock();
  // (false, "", "") unless the status is 429; then opens or keeps the window, may start the
  // one-time report and logs the warning.
  RateLimitResult handleRateLimit(std::optional<int> status, const std::optional<std::string>& body,
                                  const std::optional<HttpResponse>& response);
  static std::pair<std::optional<std::string>, std::optional<std::string>> parseRateLimitBody(
      const std::optional<std::string>& body);
  // How many milliseconds from now the answer lets requests go again; 0 or less when it names no
  // end. A "rateLimitResetAt" date is read against `wallNowMs` (milliseconds since 1970), once.
  static double retryAfterWait(const std::optional<std::string>& body, const std::optional<HttpResponse>& response,
                               double wallNowMs);
  // Opens the window for `waitMs` (at most a day) from the clock's monotonic now, unless a longer
  // one is open; a wait of 0 or less opens none but, with no window open, still takes the texts.
  static void storeRemoteBlock(const std::string& error, const std::string& message, double waitMs,
                               const EngineClock& clock = *EngineClock::machine());
  // The whole seconds left of `remainingMs`, rounded up, within [0, a day].
  static std::int64_t remainingBlockSeconds(double remainingMs);
  // Posts one "rate_limit_reached" record to the statistics URL and waits for its answer on main.
  void reportRateLimitOnce();

  // ---- channels (blocking; the defaults key names where the chosen channel is kept)
  SetChannel setChannel(const std::string& channel, const std::string& defaultsKey, bool allowSetDefaultChannel,
                        const std::string& configDefaultChannel);
  GetChannel getChannel(const std::string& defaultsKey);
  ListChannels listChannels();
  SetChannel unsetChannel(const std::string& defaultsKey, const std::string& configDefaultChannel);
  void syncDefaultChannel(const std::optional<std::string>& channel, const std::optional<std::string>& defaultsKey);

 private:
  // How a channel request ended short of an answer to read: rate limited (the limit's error and
  // message), timed out, failed in transport (logged with `failureLog` when there is one) or
  // answered with nothing. Absent when there is an answer.
  struct ChannelFailure {
    std::string error;
    std::string message;
    bool inTransport = false;
  };
  std::optional<ChannelFailure> channelRequestFailure(const RequestResult& r,
                                                      const std::optional<std::string>& failureLog);
  // Why `operation` (set or get) may not be sent to `url`: the remote block, or no usable URL.
  std::optional<ChannelFailure> channelRequestRefusal(const std::string& operation, const std::string& url);
  double blockingWaitSeconds() const;

  Logger& log() const { return settings_->logger(); }

  // The channel requests keep the settings' default channel in step with its defaults entry.
  const std::shared_ptr<Settings> settings_;
  const std::shared_ptr<const BundleStore> store_;

  // The channel field and its defaults entry change together.
  std::mutex defaultChannelStateMutex_;

  std::shared_ptr<platform::dispatch::Queue> networkResponseQueue_;
  // Declared after the queue it answers on, so it is destroyed (and its transfers stopped) first.
  std::once_flag httpSessionMade_;
  std::shared_ptr<HttpSession> httpSession_;  // set once, under httpSessionMade_
};

}  // namespace updater
