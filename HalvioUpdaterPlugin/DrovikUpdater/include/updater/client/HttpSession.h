// The engine's HTTP client: one long-lived session per core. Data requests run on one thread of
// its own (made with the first of them), through a libcurl multi handle; downloads run on their
// callers' threads, so the many
// files of a manifest are received, written and checked side by side. Connections are reused, and
// at most `maxConnectionsPerHost` data requests (and as many downloads) are open to one host at
// once; transfers beyond that wait their turn.
//
// It is ephemeral: no cookies, no cache, nothing written to disk except download bodies. Transfers
// speak http and https only, redirects included, because URLs come from the update service and
// the page. Every status code is delivered as it is; only the caller judges it.
//
// Data completion handlers run once per transfer, on the queue the caller names, after the
// transfer has stopped (its body is no longer written).
//
// Thread-safety: every method may be called from any thread. The queues given to data() must
// outlive the session. Destroying the session cancels the data requests that still run; they
// still deliver their handlers.
#pragma once

#include "updater/FileDescriptor.h"
#include "updater/client/HttpError.h"
#include "updater/client/HttpRequest.h"
#include "updater/client/HttpResponse.h"

#include <platform/Dispatch.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace updater {

class HttpSession {
 public:
  struct Configuration {
    std::string userAgent;  // sent by every request that sets no "User-Agent" of its own
    int maxConnectionsPerHost = 8;
    // A data answer larger than this fails with dataLengthExceedsMaximum instead of filling memory.
    std::size_t maxBodyBytes = 16 * 1024 * 1024;
  };

  struct DataResult {
    std::optional<std::string> body;  // as received; empty when there was none; absent when too large
    std::optional<HttpResponse> response;  // absent when no status line arrived
    std::optional<HttpError> error;
  };

  struct DownloadResult {
    std::optional<std::filesystem::path> file;  // the destination, once the whole body is there
    std::optional<HttpResponse> response;
    std::optional<HttpError> error;
    std::uint64_t bytesWritten = 0;
    // Ended by the request's least speed or its deadline (a time-out error that says which), not
    // by a quiet spell.
    bool cutShort = false;
  };

  using DataCompletion = std::function<void(DataResult)>;
  // Bytes written so far and the body's announced length, if any.
  using Progress = std::function<void(std::uint64_t written, std::optional<std::uint64_t> expected)>;

  struct Transfer;
  struct Engine;

  // A running transfer, as its starter sees it.
  class Task {
   public:
    Task(std::shared_ptr<Transfer> transfer, std::weak_ptr<Engine> engine);
    // Asks the transfer to stop; it then completes with the cancelled error unless it had already
    // finished. The handler may still run afterwards.
    void cancel();
    // Returns once the transfer no longer writes anything (body, file) and its file is closed.
    void waitUntilStopped();
    bool isStopped() const;
    // When bytes last went out or came in (the transfer's start until then).
    std::chrono::steady_clock::time_point lastActivity() const;

   private:
    std::shared_ptr<Transfer> transfer_;
    std::weak_ptr<Engine> engine_;
  };

  // The name of the session's own thread, as the system lists it.
  static constexpr const char* kWorkerName = "http-session";

  // Starts the transfer library (and the TLS library under it) ahead of the first session, which
  // otherwise does it; any thread, any number of times.
  static void prepareLibrary();

  explicit HttpSession(Configuration configuration);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  const Configuration& configuration() const { return configuration_; }

  // Sends the request and collects the body in memory. An empty body is an error
  // (zeroByteResource) unless the status is 204 or 205 or the method is HEAD.
  std::shared_ptr<Task> data(HttpRequest request, platform::dispatch::Queue& queue, DataCompletion completion);

  // What a download brought back.
  struct BlockingDownloadResult : DownloadResult {
    // The caller's limit on quiet ran out first; `file`, `response` and `error` are then absent,
    // and whatever arrived stays where the sink put it.
    bool abandoned = false;
  };

  // Where the body of a download goes, piece by piece, on the thread that runs the download.
  class BodySink {
   public:
    virtual ~BodySink() = default;
    // Takes the next piece of the body of an answer with `status`. False stops the transfer, which
    // then fails with `failure` when the sink set one, or else with cannotWriteToFile.
    virtual bool write(int status, const char* bytes, std::size_t size) = 0;
    // The transfer has stopped; `complete` when the whole body arrived.
    virtual void finish(bool complete) = 0;

    // Set before the transfer, the transfer does not start and fails with it.
    std::optional<HttpError> failure;
  };

  // A body streamed into a new file at `path`, made at once (its folders too): a previous file
  // there is removed, not written into, so no other name of it changes and no link is followed.
  // An empty body is still a file; a failure before the first byte leaves none.
  class FileSink : public BodySink {
   public:
    explicit FileSink(std::filesystem::path path);
    bool write(int status, const char* bytes, std::size_t size) override;
    void finish(bool complete) override;
    const std::filesystem::path& path() const { return path_; }
    // Whether the file is there, with every byte written so far.
    bool created() const { return created_; }

   private:
    std::filesystem::path path_;
    FileDescriptor fd_;
    bool created_ = false;
    std::uint64_t written_ = 0;
  };

  // Sends the request and streams the body of any status into `sink`, on the calling thread, and
  // returns once the transfer has stopped and the sink is finished. The body is never held in
  // memory here. The request's own time-out ends a quiet transfer with timedOut; `abandonAfter`
  // (zero: never), likewise counted from the last byte, ends it as abandoned. Waiting for a free
  // connection to the host counts as neither. Progress runs on this thread.
  BlockingDownloadResult download(HttpRequest request, BodySink& sink, std::chrono::steady_clock::duration abandonAfter,
                                  Progress progress = {});
  // The same into a FileSink at `destination`; `file` names it once the whole body is there.
  BlockingDownloadResult download(HttpRequest request, std::filesystem::path destination,
                                  std::chrono::steady_clock::duration abandonAfter, Progress progress = {});

 private:
  std::shared_ptr<Task> start(std::shared_ptr<Transfer> transfer);

  const Configuration configuration_;
  std::shared_ptr<Engine> engine_;
  std::once_flag workerStarted_;
};

}  // namespace updater
