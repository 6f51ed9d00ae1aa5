// One transfer of a body into a partial file that may already hold its beginning: the request
// asks for the rest by range, and what arrives is merged into the partial: appended after a 206
// whose Content-Range starts where the partial ends, replacing it after a 200. A 206 for any other
// range continues some other body: the partial goes and the body is fetched again whole. A
// transfer that finds the disk full, or the free space below what it must leave (keepFree), stops
// and keeps nothing, so a failed download never holds the space it took. Both downloads fetch this
// way; each maps the outcome to its own errors and statistics.
//
// Thread-safety: no state of its own; the client it is given may be shared.
#pragma once

#include "updater/client/HttpError.h"
#include "updater/client/ServiceClient.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace updater {

class ResumableFetch {
 public:
  enum class Outcome {
    received,          // the whole body lies at `body`
    rangeComplete,     // 416 on a ranged request: the partial already holds the whole body
    timedOut,          // what arrived was kept in the partial for a later start
    transportFailed,   // likewise; `error` says why
    statusRefused,     // a non-2xx answer, or a range nobody asked for; nothing kept
    missing,           // a 2xx answer without a body file
    outOfSpace,        // the disk filled or fell below keepFree(); the partial went too
  };

  struct Result {
    Outcome outcome = Outcome::missing;
    std::filesystem::path body;       // received or rangeComplete: the fetched body
    std::optional<HttpError> error;   // transportFailed
    int status = 0;                   // statusRefused
    bool throughSink = false;         // received: the body went to the sink given to run()
    std::string spaceProblem;         // outOfSpace: what the disk ran short of, as one phrase
  };

  // `partial`: where an earlier part of the body may lie, resumed from its size.
  // `mergeIntoPartial`: a fresh body is moved over the partial too, so that `body` is always the
  // partial; otherwise a fresh body stays where it was streamed.
  // `partialMayExist`: false when the caller knows there is none, which spares the look-up.
  ResumableFetch(ServiceClient& client, std::string url, std::filesystem::path partial, bool mergeIntoPartial,
                 bool partialMayExist = true);

  // Whether a 206 answer's Content-Range ("bytes <first>-<last>/<length or *>") begins at `offset`.
  static bool rangeStartsAt(const HttpResponse& answer, std::int64_t offset);
  // Appends `downloaded` at `offset` when the offset is above 0 and the answer is absent or a 206
  // that starts there; moves it over `destination` when the answer is no 206 (or a 206 from byte
  // 0 at offset 0). A 206 for another range fits neither: both files are removed and false is
  // returned. Throws std::filesystem::filesystem_error.
  static bool storeDownloadedFile(const std::filesystem::path& downloaded, const std::filesystem::path& destination,
                                  std::int64_t offset, const std::optional<HttpResponse>& answer);
  // Keeps what a failed transfer received (a 2xx or no answer) for a later resumption; never throws.
  static void storePartialDownload(const ServiceClient::DownloadRequestResult& result,
                                   const std::filesystem::path& destination, std::int64_t offset, Logger& log);

  // Stops the transfer once the file system it writes to has fewer than `bytes` free (looked at
  // before the first byte and every 256 KiB), so that a download never fills the disk. Without it
  // only a write that finds the disk full stops the transfer.
  void keepFree(std::uint64_t bytes) { keepFree_ = bytes; }
  // When the transfer ends whatever it is doing (HttpRequest::deadline); none: never.
  ResumableFetch& until(std::optional<std::chrono::steady_clock::time_point> deadline) {
    deadline_ = deadline;
    return *this;
  }

  // The partial's size when the fetch began: above 0 when the request asked for a range.
  // 0 again once a mismatched range made the fetch start over.
  std::int64_t offset() const { return offset_; }
  // Sends, waits (see ServiceClient::performDownloadBlocking) and merges; after a 206 for another
  // range than the one asked for, sends once more without a range. The new bytes stream
  // into `transfer` (beside their final place spares a copy); absent: the system's temporary
  // folder. Throws std::filesystem::filesystem_error when the merge fails.
  //
  // With a `sink` (and a `transfer`) a fresh body goes to the sink instead, which leaves it in the
  // transfer file or keeps it elsewhere; `body` is then that file, or the partial it was merged
  // into. Whatever a failure left there is kept as from a plain transfer. A fetch that resumes a
  // partial ignores the sink.
  Result run(const std::string& label, const std::optional<std::filesystem::path>& transfer = std::nullopt,
             HttpSession::BodySink* sink = nullptr);

 private:
  ServiceClient& client_;
  const std::string url_;
  const std::filesystem::path partial_;
  const bool mergeIntoPartial_;
  std::int64_t offset_ = 0;
  bool emptyPartial_ = false;
  std::uint64_t keepFree_ = 0;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace updater
