/*
 * Fetches a preview payload over HTTP and decodes it, blocking the caller, which therefore has to
 * be off the main thread. The transfer is asynchronous: its completion leaves the result in a
 * shared exchange while the caller waits up to a deadline. The result is then sorted into timeout,
 * transport failure, HTTP failure or a body to decode. One mutex guards the session, created on
 * first use, and the timeout.
 */
#include "updater/plugin/previews/PreviewPayloadClient.h"

#include "updater/plugin/base/PluginHelpers.h"

#include "updater/client/HttpSession.h"
#include "updater/records/DecodingError.h"
#include "updater/records/Text.h"

#include <platform/Dispatch.h>
#include <platform/JsonReader.h>

namespace updater::plugin {

namespace dispatch = platform::dispatch;

// Text that is not JSON throws DecodingError, which fetchPreviewPayload catches for failed
// responses and lets through for successful ones.
PreviewPayload PreviewPayload::decode(const std::string& body) {
  using namespace platform::jsonread;
  auto parsed = parseBounded(body);
  if (!parsed) throw DecodingError("", "The given data was not valid JSON.");
  const nlohmann::json& json = *parsed;
  requireObject(json);
  PreviewPayload payload;
  payload.version = optionalString(json, "version");
  payload.url = optionalString(json, "url");
  payload.checksum = optionalString(json, "checksum");
  payload.sessionKey = optionalString(json, "sessionKey");
  payload.message = optionalString(json, "message");
  payload.error = optionalString(json, "error");
  payload.manifest = ManifestEntry::decodeManifestOf(json);
  return payload;
}

PreviewPayloadClient::PreviewPayloadClient() = default;
PreviewPayloadClient::~PreviewPayloadClient() = default;

void PreviewPayloadClient::setTimeoutForTesting(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  timeout_ = timeout;
}

// One session is created on first use and kept, so the connection limit covers all fetches of this
// client together.
std::shared_ptr<HttpSession> PreviewPayloadClient::session() {
  std::lock_guard lock(mutex_);
  if (!session_) {
    HttpSession::Configuration configuration;
    configuration.userAgent = "HalvioPreview";
    configuration.maxConnectionsPerHost = 4;
    configuration.maxBodyBytes = kMaxPayloadBytes;
    session_ = std::make_shared<HttpSession>(configuration);
  }
  return session_;
}

PreviewPayload PreviewPayloadClient::fetchPreviewPayload(const std::string& url) {
  dispatch::requireOffMain("PreviewPayloadClient::fetchPreviewPayload");
  std::chrono::milliseconds timeout;
  {
    // The timeout is copied once, so a change made during a fetch applies from the next one.
    std::lock_guard lock(mutex_);
    timeout = timeout_;
  }
  // Where the completion leaves the answer; once the caller has given up, nothing more is written.
  struct Exchange {
    std::mutex mutex;
    bool abandoned = false;
    std::optional<HttpSession::DataResult> result;
    dispatch::Semaphore done{0};
  };
  // Shared by the caller and the completion, because the completion may still run after this
  // function has thrown.
  auto exchange = std::make_shared<Exchange>();
  HttpRequest request;
  request.url = url;
  request.setHeader("Accept", "application/json");
  // The deadline below decides; the transfer's own idle limit only backs it up.
  request.timeoutSeconds = std::chrono::duration<double>(timeout).count() + 5;
  auto task = session()->data(std::move(request), dispatch::globalQueue(dispatch::QoS::UserInitiated),
                              [exchange](HttpSession::DataResult result) {
                                std::lock_guard lock(exchange->mutex);
                                if (exchange->abandoned) return;
                                exchange->result = std::move(result);
                                exchange->done.signal();
                              });
  if (!exchange->done.waitFor(timeout)) {
    {
      // A result that lands between the end of the wait and this lock still counts as timed out
      // and is dropped with the exchange.
      std::lock_guard lock(exchange->mutex);
      exchange->abandoned = true;
    }
    // Called with the lock released, so a completion triggered by the cancel can take the mutex
    // without a deadlock.
    task->cancel();
    throw makePreviewError("Preview payload request timed out");
  }
  HttpSession::DataResult result;
  {
    std::lock_guard lock(exchange->mutex);
    // The completion stores the result before it signals, so the optional holds a value once the
    // wait has succeeded.
    result = std::move(*exchange->result);
  }
  // An empty body is an answer like any other here; every other failure is the transport's.
  const bool emptyBody = result.error && result.error->code == HttpError::zeroByteResource && result.response;
  // The transfer's own timeout is reported in the same words as the deadline above, so callers see
  // one kind of timeout.
  if (result.error && result.error->isTimedOut()) throw makePreviewError("Preview payload request timed out");
  if (result.error && !emptyBody) throw std::runtime_error(result.error->description);
  const std::string body = result.body.value_or("");
  const int status = result.response ? result.response->statusCode : 0;
  // Status 0 stands for no response; the first condition keeps it from being reported as an HTTP
  // failure.
  if (result.response && (status < 200 || status > 299)) {
    const std::string fallback = "Preview payload request failed with HTTP " + std::to_string(status);
    std::string message;
    try {
      PreviewPayload payload = PreviewPayload::decode(body);
      // The service's message is preferred, then its error: a 404 with {"error":"gone"} is
      // reported as "gone". The text with the status number is used when both are absent.
      message = payload.message ? *payload.message : payload.error ? *payload.error : fallback;
    } catch (const DecodingError&) {
      // A body that cannot be decoded, such as plain text from a proxy, becomes the message itself
      // if it is valid UTF-8.
      message = text::isValidUtf8(body) ? body : fallback;
    }
    throw makePreviewError(message);
  }
  return PreviewPayload::decode(body);
}

}  // namespace updater::plugin
