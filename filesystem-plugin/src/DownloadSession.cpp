/*
 * Runs one HTTP transfer per call with a curl easy handle on the calling thread, and turns curl's
 * outcome into a response, an error text and a byte count. While curl_easy_perform blocks, curl
 * calls back on that thread: headers collect cookies, body pieces go to the file descriptor, and
 * the progress hook decides whether to go on. The callbacks share one Transfer on download's stack
 * and note there why they stopped, which download reads afterwards to choose the error. What
 * outlives a single transfer is in State, held by shared pointer: the closing flag and the count
 * of running transfers that close waits on.
 */
#include "fsplugin/DownloadSession.h"

#include <platform/Boundary.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>

namespace fsplugin {

namespace {

using Clock = std::chrono::steady_clock;

// The descriptions a person reads for transport failures, by curl's code.
constexpr std::array<std::pair<CURLcode, const char*>, 16> kFailureTexts{{
    {CURLE_OPERATION_TIMEDOUT, "The request timed out."},
    {CURLE_COULDNT_CONNECT, "Could not connect to the server."},
    {CURLE_COULDNT_RESOLVE_HOST, "A server with the specified hostname could not be found."},
    {CURLE_COULDNT_RESOLVE_PROXY, "A server with the specified hostname could not be found."},
    {CURLE_PARTIAL_FILE, "The network connection was lost."},
    {CURLE_RECV_ERROR, "The network connection was lost."},
    {CURLE_SEND_ERROR, "The network connection was lost."},
    {CURLE_GOT_NOTHING, "The network connection was lost."},
    {CURLE_UNSUPPORTED_PROTOCOL, "unsupported URL"},
    {CURLE_URL_MALFORMAT, "bad URL"},
    {CURLE_TOO_MANY_REDIRECTS, "too many HTTP redirects"},
    {CURLE_SSL_CONNECT_ERROR, "An SSL error has occurred and a secure connection to the server cannot be made."},
    {CURLE_PEER_FAILED_VERIFICATION, "The certificate for this server is invalid."},
    {CURLE_SSL_CACERT_BADFILE, "An SSL error has occurred and a secure connection to the server cannot be made."},
    {CURLE_WRITE_ERROR, "The downloaded file could not be written."},
    {CURLE_BAD_CONTENT_ENCODING, "cannot decode raw data"},
}};

// Codes missing from the table fall back to curl's own wording, so there is text for every code.
std::string describe(CURLcode code) {
  for (const auto& [value, text] : kFailureTexts)
    if (value == code) return text;
  return curl_easy_strerror(code);
}

// The explicit length 3 keeps the NUL in the search set; without it the string would end before
// that character.
bool hasLineBreakOrNul(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

// Accepts the characters HTTP allows in a method or header name; empty text fails. Taking unsigned
// char matters because isalnum is undefined for negative values.
bool isToken(const std::string& text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  });
}

void initialiseCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// True while this thread is inside download. close reads it to avoid waiting for a transfer that
// cannot finish until close itself returns.
thread_local bool onTransferThread = false;

// State of one transfer, used only on its own thread except for the atomic closing flag. The three
// bools and thrown record why a callback stopped, since curl's code alone would not tell.
struct Transfer {
  int fd = -1;
  std::atomic<bool>* closing = nullptr;
  const DownloadSession::Progress* progress = nullptr;
  CURL* easy = nullptr;
  std::chrono::milliseconds idleLimit{0};
  Clock::time_point lastActivity = Clock::now();
  // Holds the sum of downloaded and uploaded bytes at the last change, not downloads alone.
  curl_off_t lastDown = 0;
  bool idleTimedOut = false;
  bool cancelled = false;
  bool writeFailed = false;
  std::optional<std::string> thrown;  // what a callback threw; the transfer stops with it
  std::uint64_t written = 0;
  std::vector<std::string> setCookies;
};

bool successful(CURL* easy) {
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  return status >= 200 && status <= 299;
}

// curl's callbacks stop the transfer with what they threw instead of unwinding through curl.
size_t atCallbackBoundary(Transfer& t, const char* where, size_t (*body)(Transfer&, char*, size_t), char* data,
                          size_t bytes) {
  size_t taken = 0;
  platform::atBoundary(where, [&] { taken = body(t, data, bytes); },
                       [&](const std::string& text) {
                         // Zero taken for a non-empty piece makes curl abort the transfer, and
                         // download then reports the saved text.
                         t.thrown = text;
                         taken = 0;
                       });
  return taken;
}

size_t takeBody(Transfer& transfer, char* data, size_t bytes) {
  auto* t = &transfer;
  t->lastActivity = Clock::now();
  if (!successful(t->easy)) return bytes;  // the body of an error answer is not kept
  // write may take only part of the piece, or be interrupted by a signal before taking anything;
  // the loop carries on from what is done.
  for (size_t done = 0; done < bytes;) {
    ssize_t n = ::write(t->fd, data + done, bytes - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      t->writeFailed = true;
      return 0;
    }
    done += static_cast<size_t>(n);
  }
  // Counted only once the whole piece is on file, so after a failure midway the file can hold more
  // than this says.
  t->written += bytes;
  if (t->progress && *t->progress) {
    curl_off_t expected = -1;
    curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    (*t->progress)(static_cast<std::int64_t>(t->written), expected < 0 ? -1 : static_cast<std::int64_t>(expected));
  }
  return bytes;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  return atCallbackBoundary(*static_cast<Transfer*>(user), "a download's body callback", takeBody, data, size * count);
}

size_t takeHeader(Transfer& transfer, char* data, size_t bytes) {
  auto* t = &transfer;
  std::string_view line(data, bytes);
  t->lastActivity = Clock::now();
  // curl passes the headers of each answer in a redirect chain, one line per call, so clearing at
  // a status line leaves only the last answer's cookies.
  if (line.substr(0, 5) == "HTTP/") t->setCookies.clear();  // a new answer (after a redirect)
  constexpr std::string_view kSetCookie = "set-cookie:";
  if (line.size() > kSetCookie.size()) {
    std::string name(line.substr(0, kSetCookie.size()));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    if (name == kSetCookie) {
      // For "Set-Cookie: a=1" and its line end, the 11-character prefix matches in lower case and
      // "a=1" is stored.
      auto value = line.substr(kSetCookie.size());
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
      t->setCookies.emplace_back(value);
    }
  }
  return bytes;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  return atCallbackBoundary(*static_cast<Transfer*>(user), "a download's header callback", takeHeader, data,
                            size * count);
}

// Stops the transfer when the session closes or when nothing has moved for the time-out.
int onProgress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<Transfer*>(user);
  if (t->closing->load()) {
    t->cancelled = true;
    return 1;
  }
  // Any change in the sum counts as movement, uploads included, so a long request body does not
  // time out while it is being sent.
  if (down + up != t->lastDown) {
    t->lastDown = down + up;
    t->lastActivity = Clock::now();
  } else if (Clock::now() - t->lastActivity > t->idleLimit) {
    t->idleTimedOut = true;
    return 1;
  }
  return 0;
}

}  // namespace

// Each running download holds its own reference, so this survives a session destroyed from a
// callback. The mutex guards running; closing is atomic because callbacks read it without the
// lock.
struct DownloadSession::State {
  std::atomic<bool> closing{false};
  std::mutex mutex;
  std::condition_variable idle;
  int running = 0;
};

DownloadSession::DownloadSession() : state_(std::make_shared<State>()) { initialiseCurl(); }

DownloadSession::~DownloadSession() { close(); }

void DownloadSession::close() {
  // Set before waiting, so running transfers see it at their next progress call. It is never
  // reset.
  state_->closing = true;
  if (onTransferThread) return;  // the transfer on this thread ends as soon as it returns here
  std::unique_lock lock(state_->mutex);
  state_->idle.wait(lock, [&] { return state_->running == 0; });
}

DownloadSession::Result DownloadSession::download(const Request& request, const std::filesystem::path& file,
                                                  const Progress& progress) {
  auto state = state_;
  {
    std::lock_guard lock(state->mutex);
    // Counted before closing is checked: a close that found no running transfer has already set
    // the flag, so a download entering later sees it and ends as cancelled.
    ++state->running;
  }
  // Undoes the registration on every return path. Restoring the earlier flag matters when a
  // progress callback starts another download: clearing it would make a later close on this thread
  // wait for the outer transfer forever.
  struct Leave {
    std::shared_ptr<State> state;
    bool wasOnTransferThread = onTransferThread;
    ~Leave() {
      onTransferThread = wasOnTransferThread;
      std::lock_guard lock(state->mutex);
      if (--state->running == 0) state->idle.notify_all();
    }
  } leave{state};
  onTransferThread = true;

  Result result;
  if (state->closing) {
    result.error = "cancelled";
    return result;
  }
  // The method goes into the request line as given, so it is checked before the file is opened and
  // truncated.
  if (!isToken(request.method)) {
    result.error = "bad URL";
    return result;
  }
  Transfer t;
  // The file is emptied before the status is known, so a 404 or a failed connection leaves an
  // empty file behind.
  t.fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (t.fd < 0) {
    result.error = "The downloaded file could not be written.";
    return result;
  }
  t.closing = &state->closing;
  t.progress = &progress;
  t.idleLimit = request.timeout;

  CURL* easy = curl_easy_init();
  t.easy = easy;
  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers) {
    // A line break would start a header of its own: such headers are not sent.
    if (!isToken(name) || hasLineBreakOrNul(value)) continue;
    // curl copies the text, so the temporary may go; the list itself must last until the transfer
    // ends.
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  }
  curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, 16L);
  // Keeps curl from using signals, which are process-wide and unsuited to transfers on several
  // threads.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
  // HEAD needs NOBODY, or curl would wait for a body that never comes. A GET with a body needs its
  // name set explicitly, because POSTFIELDS switches curl to POST.
  if (request.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET" || request.body) {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    // The explicit size lets a body contain NUL bytes. curl does not copy POSTFIELDS, so the
    // request must stay unchanged until perform returns.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->c_str());
  }
  if (headers) curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  // curl leaves the progress callback uncalled by default; without this line neither closing nor
  // the idle limit would stop a stalled transfer.
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &t);

  CURLcode code = curl_easy_perform(easy);
  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  // Closing can report a delayed write error; it replaces only a success, so an earlier failure
  // keeps its own code.
  if (::close(t.fd) != 0 && code == CURLE_OK) code = CURLE_WRITE_ERROR;

  // Response and error can both be present, as when the connection drops after a 200. A complete
  // 404 gives a response, no error and zero bytes.
  if (status > 0) result.response = Response{status, std::move(t.setCookies)};
  result.bytesWritten = t.written;
  // The callbacks' own reasons come before curl's code: a throwing progress callback, for
  // instance, reaches curl only as a write error.
  if (t.cancelled) {
    result.error = "cancelled";
  } else if (t.idleTimedOut) {
    result.error = describe(CURLE_OPERATION_TIMEDOUT);
  } else if (t.thrown) {
    result.error = *t.thrown;
  } else if (t.writeFailed) {
    result.error = describe(CURLE_WRITE_ERROR);
  } else if (code != CURLE_OK) {
    result.error = describe(code);
  }
  return result;
}

}  // namespace fsplugin
