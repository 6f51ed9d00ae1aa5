#include "updater/client/HttpSession.h"
#include "updater/client/ServiceAddress.h"

#include <platform/Boundary.h>

#include <curl/curl.h>
#include <pthread.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace updater {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kDownloadBufferBytes = 256 * 1024;
constexpr long kMaxRedirects = 16;
constexpr auto kMaxPollWait = std::chrono::milliseconds(1000);

void initialiseCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Header octets: texts whose scalars all fit ISO-8859-1 go out as those bytes (so "é" is one
// octet, as HTTP expects); anything else is sent as it is. CR, LF and NUL never reach the wire,
// so no value can start a header of its own.
std::string headerOctets(std::string_view text) {
  std::string clean;
  clean.reserve(text.size());
  for (char c : text)
    if (c != '\r' && c != '\n' && c != '\0') clean += c;
  std::string latin1;
  for (std::size_t i = 0; i < clean.size(); ++i) {
    const auto byte = static_cast<unsigned char>(clean[i]);
    if (byte < 0x80) {
      latin1 += static_cast<char>(byte);
    } else if ((byte == 0xC2 || byte == 0xC3) && i + 1 < clean.size() &&
               (static_cast<unsigned char>(clean[i + 1]) & 0xC0) == 0x80) {
      latin1 += static_cast<char>(((byte & 0x03) << 6) | (static_cast<unsigned char>(clean[i + 1]) & 0x3F));
      ++i;
    } else {
      return clean;
    }
  }
  return latin1;
}

// The curl results a caller can act on, by the error code they become; the rest are unknown.
constexpr std::array<std::pair<CURLcode, int>, 24> kCurlErrors{{
    {CURLE_URL_MALFORMAT, HttpError::badURL},
    {CURLE_UNSUPPORTED_PROTOCOL, HttpError::unsupportedURL},
    {CURLE_COULDNT_RESOLVE_HOST, HttpError::cannotFindHost},
    {CURLE_COULDNT_RESOLVE_PROXY, HttpError::cannotFindHost},
    {CURLE_COULDNT_CONNECT, HttpError::cannotConnectToHost},
    {CURLE_OPERATION_TIMEDOUT, HttpError::timedOut},
    {CURLE_WEIRD_SERVER_REPLY, HttpError::badServerResponse},
    {CURLE_HTTP2, HttpError::networkConnectionLost},
    {CURLE_HTTP2_STREAM, HttpError::networkConnectionLost},
    {CURLE_HTTP3, HttpError::networkConnectionLost},
    {CURLE_PARTIAL_FILE, HttpError::networkConnectionLost},
    {CURLE_GOT_NOTHING, HttpError::networkConnectionLost},
    {CURLE_SEND_ERROR, HttpError::networkConnectionLost},
    {CURLE_RECV_ERROR, HttpError::networkConnectionLost},
    {CURLE_TOO_MANY_REDIRECTS, HttpError::httpTooManyRedirects},
    {CURLE_BAD_CONTENT_ENCODING, HttpError::cannotDecodeContentData},
    {CURLE_SSL_CONNECT_ERROR, HttpError::secureConnectionFailed},
    {CURLE_PEER_FAILED_VERIFICATION, HttpError::secureConnectionFailed},
    {CURLE_SSL_CERTPROBLEM, HttpError::secureConnectionFailed},
    {CURLE_SSL_CIPHER, HttpError::secureConnectionFailed},
    {CURLE_SSL_CACERT_BADFILE, HttpError::secureConnectionFailed},
    {CURLE_SSL_ISSUER_ERROR, HttpError::secureConnectionFailed},
    {CURLE_ABORTED_BY_CALLBACK, HttpError::cancelled},
    {CURLE_WRITE_ERROR, HttpError::cannotWriteToFile},
}};

int errorCodeFor(CURLcode code) {
  for (const auto& [curl, mapped] : kCurlErrors)
    if (curl == code) return mapped;
  return HttpError::unknown;
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Whether a URL may be fetched at all, the "scheme://host:port" its connection limit counts, and
// the URL as parsed, for the transfer to use as it is instead of parsing the text again.
struct Target {
  std::optional<HttpError> problem;
  std::string hostKey;
  UrlHandle parsed{nullptr, curl_url_cleanup};
};

Target inspect(const std::string& url) {
  UrlHandle parts(curl_url(), curl_url_cleanup);
  if (!parts) return {HttpError::make(HttpError::unknown, "out of memory"), ""};
  switch (checkServiceAddress(url, parts.get()).fault) {
    case AddressFault::none: break;
    case AddressFault::notAUrl: return {HttpError::make(HttpError::badURL), ""};
    case AddressFault::notHttpWithHost: return {HttpError::make(HttpError::unsupportedURL), ""};
  }
  auto part = [&](CURLUPart which) {
    char* text = nullptr;
    std::string value;
    if (curl_url_get(parts.get(), which, &text, CURLU_DEFAULT_PORT) == CURLUE_OK && text) value = text;
    curl_free(text);
    std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
    return value;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  std::string hostKey = scheme + "://" + part(CURLUPART_HOST) + ":" + part(CURLUPART_PORT);
  return {std::nullopt, std::move(hostKey), std::move(parts)};
}

// A request's own time-out, as the longest quiet spell its transfer may have (zero: unbounded).
Clock::duration idleTimeoutOf(const HttpRequest& request) {
  const double seconds = request.timeoutSeconds;
  if (!std::isfinite(seconds) || seconds <= 0) return Clock::duration::zero();
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(std::min(seconds, 1e9)));
}

}  // namespace

struct HttpSession::Transfer {
  enum class Kind { data, download };

  Kind kind = Kind::data;
  HttpRequest request;
  HttpSession::BodySink* sink = nullptr;  // a download's, for as long as it runs
  platform::dispatch::Queue* queue = nullptr;
  DataCompletion dataCompletion;
  Progress progress;
  std::size_t maxBodyBytes = 0;
  Clock::duration idleTimeout = Clock::duration::zero();  // zero: unbounded

  // Owned by the thread that runs the transfer (the session's, or a download's caller) while it runs.
  CURL* easy = nullptr;
  curl_slist* headerList = nullptr;
  char errorText[CURL_ERROR_SIZE] = {};
  std::string body;
  std::uint64_t written = 0;
  curl_off_t uploaded = 0;
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  std::optional<HttpResponse> response;
  std::optional<HttpError> failure;  // decided by a callback or the session, wins over curl's code
  bool cutShort = false;             // the least speed or the deadline ended it

  std::atomic<Clock::rep> lastActivity{Clock::now().time_since_epoch().count()};
  std::atomic<bool> cancelRequested{false};
  // Until then the transfer waits for a connection to its host; waiting is not idling.
  std::atomic<bool> started{false};
  std::string hostKey;
  UrlHandle url{nullptr, curl_url_cleanup};  // the request's URL as inspect() parsed it

  mutable std::mutex stopMutex;
  std::condition_variable stopped;
  bool isStopped = false;

  void touch() { lastActivity.store(Clock::now().time_since_epoch().count()); }
  Clock::time_point lastActive() const {
    return started.load() ? Clock::time_point(Clock::duration(lastActivity.load())) : Clock::now();
  }

  // curl's callbacks at a boundary: what one throws (a sink, a progress function) ends the
  // transfer with it as the failure instead of unwinding through curl.
  template <typename Body>
  static std::size_t atCallbackBoundary(Transfer& t, const char* where, Body&& body) {
    std::size_t taken = 0;
    platform::atBoundary(where, [&] { taken = body(); },
                         [&](const std::string& text) {
                           t.failure = HttpError::make(HttpError::unknown, text);
                           taken = 0;
                         });
    return taken;
  }

  static std::size_t onBody(char* bytes, std::size_t size, std::size_t count, void* context) {
    auto& t = *static_cast<Transfer*>(context);
    return atCallbackBoundary(t, "an HTTP transfer's body callback", [&] { return takeBody(t, bytes, size * count); });
  }

  static std::size_t onHeader(char* bytes, std::size_t size, std::size_t count, void* context) {
    auto& t = *static_cast<Transfer*>(context);
    return atCallbackBoundary(t, "an HTTP transfer's header callback",
                              [&] { return takeHeader(t, bytes, size * count); });
  }

  static std::size_t takeBody(Transfer& t, char* bytes, std::size_t length) {
    t.touch();
    if (t.cancelRequested.load()) return 0;
    if (t.kind == Kind::data) {
      if (t.body.size() + length > t.maxBodyBytes) {
        t.failure = HttpError::make(HttpError::dataLengthExceedsMaximum);
        return 0;
      }
      t.body.append(bytes, length);
      return length;
    }
    long status = 0;
    curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &status);
    if (!t.sink->write(static_cast<int>(status), bytes, length)) {
      t.failure = t.sink->failure ? *t.sink->failure : HttpError::make(HttpError::cannotWriteToFile);
      return 0;
    }
    t.written += length;
    if (t.progress) {
      curl_off_t expected = -1;
      curl_easy_getinfo(t.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
      t.progress(t.written, expected >= 0 ? std::optional<std::uint64_t>(expected) : std::nullopt);
    }
    return length;
  }

  static std::size_t takeHeader(Transfer& t, char* bytes, std::size_t length) {
    t.touch();
    std::string_view line(bytes, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t.responseHeaders.clear();  // a new response (after a redirect or an interim answer)
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0) {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      t.responseHeaders.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return length;
  }

  static int onProgress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t uploadedNow) {
    auto& t = *static_cast<Transfer*>(context);
    if (uploadedNow != t.uploaded) {
      t.uploaded = uploadedNow;
      t.touch();
    }
    return t.cancelRequested.load() ? 1 : 0;
  }

  void markStopped() {
    std::lock_guard lock(stopMutex);
    isStopped = true;
    stopped.notify_all();
  }

  // Takes what the finished handle knows (status, where a redirect led) and decides the failure:
  // `forced` wins, then a callback's, then curl's own code.
  void settle(CURLcode code, std::optional<HttpError> forced) {
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    char* effectiveUrl = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effectiveUrl);
    if (status > 0)
      response = HttpResponse{static_cast<int>(status), effectiveUrl ? effectiveUrl : request.url,
                              std::move(responseHeaders)};
    if (forced) {
      failure = std::move(forced);
    } else if (!failure && code == CURLE_OPERATION_TIMEDOUT && checksLowSpeed()) {
      // Our own limits end quiet transfers before any of curl's; this is the least speed.
      failure = HttpError::make(HttpError::timedOut, "slower than " + std::to_string(request.lowSpeedBytesPerSecond) +
                                                         " bytes/s for " + std::to_string(request.lowSpeedSeconds) +
                                                         " s");
      cutShort = true;
    } else if (!failure && code != CURLE_OK) {
      int mapped = errorCodeFor(code);
      // A refused protocol after a status line is a redirect to somewhere we do not go; without one
      // the server sent no valid status line.
      if (code == CURLE_UNSUPPORTED_PROTOCOL && status == 0) mapped = HttpError::badServerResponse;
      failure = HttpError::make(mapped, errorText[0] ? errorText : curl_easy_strerror(code));
    }
  }

  bool checksLowSpeed() const {
    return kind == Kind::download && request.lowSpeedBytesPerSecond > 0 && request.lowSpeedSeconds > 0;
  }

  // Tells the sink of a download that no longer runs and settles the result.
  DownloadResult finishDownload() {
    sink->finish(!failure);
    DownloadResult result;
    result.response = std::move(response);
    result.error = std::move(failure);
    result.bytesWritten = written;
    result.cutShort = cutShort && result.error.has_value();
    return result;
  }
};

struct HttpSession::Engine {
  explicit Engine(const Configuration& configuration)
      : multi(curl_multi_init()), perHostLimit(std::max(1, configuration.maxConnectionsPerHost)) {
    if (!multi) throw std::runtime_error("Cannot create the HTTP session");
    // Transfers beyond the limit wait in our own queue (see begin()); curl's limit only catches
    // redirects to a busy host.
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(perHostLimit));
    userAgent = headerOctets(configuration.userAgent);
  }
  ~Engine() {
    for (CURL* easy : idleHandles) curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }

  void submit(std::shared_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex);
      if (!stopping) {
        incoming.push_back(std::move(transfer));
        transfer = nullptr;
      }
    }
    if (transfer) {
      transfer->failure = HttpError::make(HttpError::cancelled);
      deliver(*transfer);
      return;
    }
    wake();
  }

  void wake() { curl_multi_wakeup(multi); }

  void stop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake();
  }

  // The session's thread. A transfer that cannot start fails alone; what escapes a round anyway
  // fails every transfer in flight (their callers get an answer) and the thread goes on serving
  // the later ones.
  void run() {
    while (!platform::atBoundary("the HTTP session's thread", [&] { serve(); },
                                 [&](const std::string& text) { failEverything(text); })) {
    }
  }

  void failEverything(const std::string& text) {
    std::vector<std::shared_ptr<Transfer>> added;
    {
      std::lock_guard lock(mutex);
      added.swap(incoming);
    }
    for (auto& transfer : added) {
      transfer->failure = HttpError::make(HttpError::unknown, text);
      deliver(*transfer);
    }
    for (auto& [host, queue] : waiting)
      for (auto& transfer : queue) {
        transfer->failure = HttpError::make(HttpError::unknown, text);
        deliver(*transfer);
      }
    waiting.clear();
    while (!active.empty()) end(active.begin()->first, CURLE_OK, HttpError::make(HttpError::unknown, text));
    activePerHost.clear();  // a round cut short may not have counted its ended transfers down
  }

  // Runs rounds of transfers until the session stops.
  void serve() {
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> added;
      bool stop = false;
      {
        std::lock_guard lock(mutex);
        added.swap(incoming);
        stop = stopping;
      }
      for (auto& transfer : added) {
        platform::atBoundary("starting an HTTP transfer", [&] { begin(transfer); },
                             [&](const std::string& text) {
                               transfer->failure = HttpError::make(HttpError::unknown, text);
                               deliver(*transfer);
                             });
      }
      if (stop) {
        for (auto& [host, queue] : waiting)
          for (auto& transfer : queue) {
            transfer->failure = HttpError::make(HttpError::cancelled);
            deliver(*transfer);
          }
        waiting.clear();
        while (!active.empty()) end(active.begin()->first, CURLE_OK, HttpError::make(HttpError::cancelled));
        return;
      }
      endCancelledAndIdle();
      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left))
        if (message->msg == CURLMSG_DONE) end(message->easy_handle, message->data.result, std::nullopt);
      curl_multi_poll(multi, nullptr, 0, pollWaitMs(), nullptr);
    }
  }

  void begin(std::shared_ptr<Transfer> transfer) {
    Transfer& t = *transfer;
    if (t.failure) return deliver(t);  // its file could not be created
    if (t.cancelRequested.load()) {
      t.failure = HttpError::make(HttpError::cancelled);
      return deliver(t);
    }
    Target target = inspect(t.request.url);
    if (target.problem) {
      t.failure = std::move(target.problem);
      return deliver(t);
    }
    // Transfers beyond a host's limit wait here, not in curl: a waiting transfer is not idle, and
    // a cancelled one leaves at once.
    t.hostKey = std::move(target.hostKey);
    t.url = std::move(target.parsed);
    if (activePerHost[t.hostKey] >= perHostLimit) {
      waiting[t.hostKey].push_back(std::move(transfer));
      return;
    }
    launch(std::move(transfer));
  }

  void launch(std::shared_ptr<Transfer> transfer) {
    Transfer& t = *transfer;
    t.easy = takeHandle();
    if (!t.easy) {
      t.failure = HttpError::make(HttpError::unknown, "out of memory");
      return deliver(t);
    }
    configure(t);
    if (curl_multi_add_handle(multi, t.easy) != CURLM_OK) {
      t.failure = HttpError::make(HttpError::unknown, "cannot start the transfer");
      release(t);
      return deliver(t);
    }
    t.touch();
    t.started.store(true);
    ++activePerHost[t.hostKey];
    active.emplace(t.easy, std::move(transfer));
  }

  // A slot of `host` is free again: the next waiting transfer that is still wanted gets it.
  void launchWaiting(const std::string& host) {
    auto found = waiting.find(host);
    while (found != waiting.end() && !found->second.empty() && activePerHost[host] < perHostLimit) {
      std::shared_ptr<Transfer> next = std::move(found->second.front());
      found->second.pop_front();
      if (next->cancelRequested.load()) {
        next->failure = HttpError::make(HttpError::cancelled);
        deliver(*next);
      } else {
        launch(std::move(next));
      }
    }
    if (found != waiting.end() && found->second.empty()) waiting.erase(found);
  }

  void configure(Transfer& t) {
    CURL* e = t.easy;
    // Always set: a reused handle must not keep the previous transfer's parsed URL, which would
    // win over the text.
    curl_easy_setopt(e, CURLOPT_CURLU, t.url.get());
    if (!t.url) curl_easy_setopt(e, CURLOPT_URL, t.request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    if (t.kind == Transfer::Kind::data) {
      curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");  // whatever this libcurl decodes
    } else {
      curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kDownloadBufferBytes);  // identity: Range offsets stay byte offsets
      // Always set: a lane's handle is not reset between plain downloads.
      const bool slowEnds = t.checksLowSpeed();
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, slowEnds ? static_cast<long>(t.request.lowSpeedBytesPerSecond) : 0L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, slowEnds ? static_cast<long>(t.request.lowSpeedSeconds) : 0L);
    }

    const std::string& method = t.request.method;
    const bool sendsBody = t.request.body && method != "GET" && method != "HEAD";
    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      curl_easy_setopt(e, CURLOPT_POST, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (sendsBody || method == "POST") {
      const std::string& body = t.request.body ? *t.request.body : t.body;  // t.body is empty here
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    }

    bool hasUserAgent = false;
    bool hasContentType = false;
    for (const auto& [name, value] : t.request.headers) {
      const std::string cleanName = headerOctets(name);
      if (cleanName.empty() || cleanName.find(':') != std::string::npos) continue;
      hasUserAgent = hasUserAgent || sameHeaderName(cleanName, "User-Agent");
      hasContentType = hasContentType || sameHeaderName(cleanName, "Content-Type");
      const std::string octets = headerOctets(value);
      // "Name;" is how curl sends a header with an empty value.
      const std::string line = octets.empty() ? cleanName + ";" : cleanName + ": " + octets;
      t.headerList = curl_slist_append(t.headerList, line.c_str());
    }
    if (!hasUserAgent && !userAgent.empty())
      t.headerList = curl_slist_append(t.headerList, ("User-Agent: " + userAgent).c_str());
    // No form type the caller did not ask for, and no 100-continue round trip before a body.
    if (!hasContentType) t.headerList = curl_slist_append(t.headerList, "Content-Type:");
    t.headerList = curl_slist_append(t.headerList, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headerList);
  }

  void endCancelledAndIdle() {
    const auto now = Clock::now();
    std::vector<std::pair<CURL*, HttpError>> ending;
    for (const auto& [easy, transfer] : active) {
      if (transfer->cancelRequested.load()) {
        ending.emplace_back(easy, HttpError::make(HttpError::cancelled));
      } else if (transfer->idleTimeout > Clock::duration::zero() &&
                 now - transfer->lastActive() >= transfer->idleTimeout) {
        ending.emplace_back(easy, HttpError::make(HttpError::timedOut));
      }
    }
    for (auto& [easy, error] : ending) end(easy, CURLE_OK, std::move(error));
    for (auto& [host, queue] : waiting) {
      std::erase_if(queue, [&](const std::shared_ptr<Transfer>& transfer) {
        if (!transfer->cancelRequested.load()) return false;
        transfer->failure = HttpError::make(HttpError::cancelled);
        deliver(*transfer);
        return true;
      });
    }
  }

  int pollWaitMs() const {
    auto wait = std::chrono::duration_cast<Clock::duration>(kMaxPollWait);
    const auto now = Clock::now();
    for (const auto& [easy, transfer] : active) {
      if (transfer->idleTimeout <= Clock::duration::zero()) continue;
      wait = std::min(wait, std::max(Clock::duration::zero(), transfer->lastActive() + transfer->idleTimeout - now));
    }
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
  }

  void end(CURL* easy, CURLcode code, std::optional<HttpError> forced) {
    auto found = active.find(easy);
    if (found == active.end()) return;
    std::shared_ptr<Transfer> transfer = std::move(found->second);
    active.erase(found);
    Transfer& t = *transfer;
    t.settle(code, std::move(forced));
    curl_multi_remove_handle(multi, easy);
    release(t);
    deliver(t);
    if (--activePerHost[t.hostKey] <= 0) activePerHost.erase(t.hostKey);
    launchWaiting(t.hostKey);
  }

  // A finished transfer's handle serves the next one: making and freeing one per file was a good
  // part of the session thread's work on a manifest of small files.
  CURL* takeHandle() {
    if (idleHandles.empty()) return curl_easy_init();
    CURL* easy = idleHandles.back();
    idleHandles.pop_back();
    curl_easy_reset(easy);
    return easy;
  }

  void release(Transfer& t) {
    if (t.easy && idleHandles.size() < static_cast<std::size_t>(2 * perHostLimit)) {
      idleHandles.push_back(t.easy);
    } else if (t.easy) {
      curl_easy_cleanup(t.easy);
    }
    t.easy = nullptr;
    if (t.headerList) curl_slist_free_all(t.headerList);
    t.headerList = nullptr;
  }

  // Finishes a data transfer that no longer runs: settles the result, marks it stopped and hands
  // the result to its queue.
  void deliver(Transfer& t) {
    DataResult result;
    result.response = std::move(t.response);
    result.error = std::move(t.failure);
    if (!result.error || result.error->code != HttpError::dataLengthExceedsMaximum) result.body = std::move(t.body);
    const int status = result.response ? result.response->statusCode : 0;
    if (!result.error && result.body && result.body->empty() && status != 204 && status != 205 &&
        t.request.method != "HEAD")
      result.error = HttpError::make(HttpError::zeroByteResource);
    t.body.clear();
    t.markStopped();
    // A queue that cannot take the answer loses it, and only it.
    platform::atBoundary("handing an HTTP answer to its queue", [&] {
      t.queue->async([completion = std::move(t.dataCompletion), result = std::move(result)]() mutable {
        if (completion) completion(std::move(result));
      });
    });
  }

  // A multi handle with one easy handle, borrowed by a calling thread for one download; the
  // connections it opened stay with it for the next borrower.
  struct Lane {
    Lane() : multi(curl_multi_init()), easy(curl_easy_init()) {}
    ~Lane() {
      if (easy) curl_easy_cleanup(easy);
      if (multi) curl_multi_cleanup(multi);
    }
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    CURLM* multi;
    CURL* easy;
    // A handle set up for a plain GET download needs no reset for the next one: configure() sets
    // every option such a transfer uses, and a reset would give up the receive buffer each time.
    bool setUpForGet = false;
    // The thread that used the lane last: curl keeps memory per transfer in the handles, and a
    // thread that frees or grows another thread's allocations waits on that thread's heap.
    std::thread::id lastUser;
  };

  // Runs a download on the calling thread, at most perHostLimit at once to one host. The wait for
  // a free connection is not idleness.
  HttpSession::BlockingDownloadResult performHere(Transfer& t, Clock::duration abandonAfter) {
    bool abandoned = false;
    if (!t.failure) {
      Target target = inspect(t.request.url);
      if (target.problem) {
        t.failure = std::move(target.problem);
      } else {
        t.hostKey = std::move(target.hostKey);
        t.url = std::move(target.parsed);
        abandoned = runOnLane(t, abandonAfter);
      }
    }
    HttpSession::BlockingDownloadResult result;
    static_cast<HttpSession::DownloadResult&>(result) = t.finishDownload();
    if (abandoned) {
      // What the server had said no longer counts: the caller gave up on it.
      result.response.reset();
      result.error.reset();
      result.file.reset();
      result.abandoned = true;
    }
    t.markStopped();
    return result;
  }

  // Returns whether the caller's limit ended the transfer.
  bool runOnLane(Transfer& t, Clock::duration abandonAfter) {
    std::unique_ptr<Lane> lane = takeLane(t.hostKey);
    if (!lane->multi || !lane->easy) {
      t.failure = HttpError::make(HttpError::unknown, "out of memory");
      giveBack(std::move(lane), t.hostKey);
      return false;
    }
    const bool get = t.request.method == "GET";
    if (!(get && lane->setUpForGet)) curl_easy_reset(lane->easy);
    lane->setUpForGet = get;
    t.easy = lane->easy;
    configure(t);
    bool abandoned = false;
    if (curl_multi_add_handle(lane->multi, t.easy) != CURLM_OK) {
      t.failure = HttpError::make(HttpError::unknown, "cannot start the transfer");
    } else {
      t.touch();
      t.started.store(true);
      CURLcode code = CURLE_OK;
      std::optional<HttpError> forced;
      for (;;) {
        int running = 0;
        curl_multi_perform(lane->multi, &running);
        int left = 0;
        bool done = false;
        while (CURLMsg* message = curl_multi_info_read(lane->multi, &left))
          if (message->msg == CURLMSG_DONE) {
            code = message->data.result;
            done = true;
          }
        if (done) break;
        const auto now = Clock::now();
        const auto quiet = now - t.lastActive();
        if (t.idleTimeout > Clock::duration::zero() && quiet >= t.idleTimeout) {
          forced = HttpError::make(HttpError::timedOut);
          break;
        }
        if (abandonAfter > Clock::duration::zero() && quiet >= abandonAfter) {
          forced = HttpError::make(HttpError::cancelled);
          abandoned = true;
          break;
        }
        if (t.request.deadline && now >= *t.request.deadline) {
          forced = HttpError::make(HttpError::timedOut, "its time limit passed");
          t.cutShort = true;
          break;
        }
        auto wait = std::chrono::duration_cast<Clock::duration>(kMaxPollWait);
        if (t.request.deadline) wait = std::min(wait, std::max(Clock::duration::zero(), *t.request.deadline - now));
        if (t.idleTimeout > Clock::duration::zero()) wait = std::min(wait, t.idleTimeout - quiet);
        if (abandonAfter > Clock::duration::zero()) wait = std::min(wait, abandonAfter - quiet);
        curl_multi_poll(lane->multi, nullptr, 0,
                        static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()), nullptr);
      }
      t.settle(code, std::move(forced));
      curl_multi_remove_handle(lane->multi, t.easy);
    }
    t.easy = nullptr;
    if (t.headerList) curl_slist_free_all(t.headerList);
    t.headerList = nullptr;
    giveBack(std::move(lane), t.hostKey);
    return abandoned;
  }

  std::unique_ptr<Lane> takeLane(const std::string& host) {
    std::unique_lock lock(laneMutex);
    laneFreed.wait(lock, [&] { return lanesPerHost[host] < perHostLimit; });
    ++lanesPerHost[host];
    if (idleLanes.empty()) return std::make_unique<Lane>();
    // The lane this thread used last, if it is free; else the one freed last.
    auto mine = std::find_if(idleLanes.rbegin(), idleLanes.rend(),
                             [self = std::this_thread::get_id()](const auto& idle) { return idle->lastUser == self; });
    auto taken = mine == idleLanes.rend() ? std::prev(idleLanes.end()) : std::prev(mine.base());
    std::unique_ptr<Lane> lane = std::move(*taken);
    idleLanes.erase(taken);
    return lane;
  }

  void giveBack(std::unique_ptr<Lane> lane, const std::string& host) {
    lane->lastUser = std::this_thread::get_id();
    {
      std::lock_guard lock(laneMutex);
      if (--lanesPerHost[host] <= 0) lanesPerHost.erase(host);
      if (idleLanes.size() < static_cast<std::size_t>(2 * perHostLimit)) idleLanes.push_back(std::move(lane));
    }
    laneFreed.notify_all();
  }

  CURLM* multi;
  std::string userAgent;
  std::mutex mutex;  // guards incoming and stopping
  std::vector<std::shared_ptr<Transfer>> incoming;
  bool stopping = false;
  const int perHostLimit;
  // The session's thread only:
  std::map<CURL*, std::shared_ptr<Transfer>> active;
  std::map<std::string, int> activePerHost;
  std::map<std::string, std::deque<std::shared_ptr<Transfer>>> waiting;
  std::vector<CURL*> idleHandles;
  std::thread worker;
  // Downloads on their callers' threads:
  std::mutex laneMutex;  // guards the two below
  std::condition_variable laneFreed;
  std::map<std::string, int> lanesPerHost;
  std::vector<std::unique_ptr<Lane>> idleLanes;
};

HttpSession::Task::Task(std::shared_ptr<Transfer> transfer, std::weak_ptr<Engine> engine)
    : transfer_(std::move(transfer)), engine_(std::move(engine)) {}

void HttpSession::Task::cancel() {
  transfer_->cancelRequested.store(true);
  if (auto engine = engine_.lock()) engine->wake();
}

void HttpSession::Task::waitUntilStopped() {
  std::unique_lock lock(transfer_->stopMutex);
  transfer_->stopped.wait(lock, [&] { return transfer_->isStopped; });
}

bool HttpSession::Task::isStopped() const {
  std::lock_guard lock(transfer_->stopMutex);
  return transfer_->isStopped;
}

std::chrono::steady_clock::time_point HttpSession::Task::lastActivity() const { return transfer_->lastActive(); }

void HttpSession::prepareLibrary() { initialiseCurlOnce(); }

HttpSession::HttpSession(Configuration configuration) : configuration_(std::move(configuration)) {
  initialiseCurlOnce();
  engine_ = std::make_shared<Engine>(configuration_);
}

HttpSession::~HttpSession() {
  engine_->stop();
  if (!engine_->worker.joinable()) return;  // no data request ever ran
  if (engine_->worker.get_id() == std::this_thread::get_id()) {
    engine_->worker.detach();
  } else {
    engine_->worker.join();
  }
}

std::shared_ptr<HttpSession::Task> HttpSession::start(std::shared_ptr<Transfer> transfer) {
  transfer->idleTimeout = idleTimeoutOf(transfer->request);
  auto task = std::make_shared<Task>(transfer, engine_);
  // Only data requests need the session's own thread; a session that only downloads never makes it.
  // The thread keeps the engine alive, so a session destroyed from its own thread can let go.
  std::call_once(workerStarted_, [&] {
    engine_->worker = std::thread([engine = engine_] {
      pthread_setname_np(pthread_self(), kWorkerName);
      engine->run();
    });
  });
  engine_->submit(std::move(transfer));
  return task;
}

std::shared_ptr<HttpSession::Task> HttpSession::data(HttpRequest request, platform::dispatch::Queue& queue,
                                                     DataCompletion completion) {
  auto transfer = std::make_shared<Transfer>();
  transfer->kind = Transfer::Kind::data;
  transfer->request = std::move(request);
  transfer->queue = &queue;
  transfer->dataCompletion = std::move(completion);
  transfer->maxBodyBytes = configuration_.maxBodyBytes;
  return start(std::move(transfer));
}

HttpSession::BlockingDownloadResult HttpSession::download(HttpRequest request, BodySink& sink,
                                                          std::chrono::steady_clock::duration abandonAfter,
                                                          Progress progress) {
  Transfer transfer;
  transfer.kind = Transfer::Kind::download;
  transfer.request = std::move(request);
  transfer.sink = &sink;
  transfer.failure = sink.failure;  // one that could not be made is no place for a body
  transfer.progress = std::move(progress);
  transfer.idleTimeout = idleTimeoutOf(transfer.request);
  return engine_->performHere(transfer, abandonAfter);
}

HttpSession::BlockingDownloadResult HttpSession::download(HttpRequest request, fs::path destination,
                                                          std::chrono::steady_clock::duration abandonAfter,
                                                          Progress progress) {
  FileSink file(std::move(destination));
  auto result = download(std::move(request), file, abandonAfter, std::move(progress));
  if (!result.error && !result.abandoned && file.created()) result.file = file.path();
  return result;
}

// The file is made here, on the caller's thread, before any transfer: whatever was there goes
// first, so no older file (which another name may share) is ever written into, and no link is
// followed.
HttpSession::FileSink::FileSink(fs::path path) : path_(std::move(path)) {
  const auto create = [&] {
    return FileDescriptor(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  };
  fd_ = create();
  if (!fd_ && errno == ENOENT && path_.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path_.parent_path(), ec);
    fd_ = create();
  }
  if (!fd_ && errno == EEXIST) {
    ::unlink(path_.c_str());
    fd_ = create();
  }
  if (!fd_) failure = HttpError::make(HttpError::cannotCreateFile, std::strerror(errno));
  created_ = fd_.valid();
}

bool HttpSession::FileSink::write(int, const char* bytes, std::size_t size) {
  if (!writeAll(fd_.get(), bytes, size)) {
    failure = HttpError::make(HttpError::cannotWriteToFile, std::strerror(errno));
    return false;
  }
  written_ += size;
  return true;
}

void HttpSession::FileSink::finish(bool complete) {
  fd_.reset();
  // A failure before the first byte leaves no file.
  if (!complete && created_ && written_ == 0) {
    ::unlink(path_.c_str());
    created_ = false;
  }
}

}  // namespace updater
