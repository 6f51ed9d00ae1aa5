// Fetches a preview payload: the small JSON document at a tester's address that names a preview's
// latest version and how to download it. Its own HTTP session, so none of the engine's headers go
// to the tester's server; http and https only; answers over 1 MiB are refused.
//
// Thread-safety: every method may be called from any thread; fetchPreviewPayload blocks its caller
// (never the main thread) until the answer or the time-out.
#pragma once

#include "updater/records/ManifestEntry.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace updater {
class HttpSession;
}

namespace updater::plugin {

struct PreviewPayload {
  std::optional<std::string> version;
  std::optional<std::string> url;
  std::optional<std::string> checksum;
  std::optional<std::string> sessionKey;
  std::optional<std::vector<ManifestEntry>> manifest;
  std::optional<std::string> message;
  std::optional<std::string> error;

  // Every field optional, other keys ignored; a field of another type, or text that is not a JSON
  // object, throws DecodingError.
  static PreviewPayload decode(const std::string& body);
};

class PreviewPayloadClient {
 public:
  static constexpr std::size_t kMaxPayloadBytes = 1024 * 1024;

  PreviewPayloadClient();
  ~PreviewPayloadClient();
  PreviewPayloadClient(const PreviewPayloadClient&) = delete;
  PreviewPayloadClient& operator=(const PreviewPayloadClient&) = delete;

  // GET with "Accept: application/json". Throws the preview error "Preview payload request timed
  // out" when no answer came in time (the request is then cancelled and a late answer is dropped),
  // the transport error's description, the preview error of a non-2xx answer (its "message", else
  // its "error", else the body, else "Preview payload request failed with HTTP <status>"), or the
  // decoding error of a 2xx body.
  // REQUIRES: `url` passed PreviewRegistry::parsePreviewPayloadUrl.
  PreviewPayload fetchPreviewPayload(const std::string& url);

  void setTimeoutForTesting(std::chrono::milliseconds timeout);

 private:
  std::shared_ptr<HttpSession> session();

  std::mutex mutex_;
  std::shared_ptr<HttpSession> session_;
  std::chrono::milliseconds timeout_{60000};
};

}  // namespace updater::plugin
