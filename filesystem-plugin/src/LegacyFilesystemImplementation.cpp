/*
 * Downloads a web address into one of the app's folders. downloadFile() checks the options, builds
 * the request and creates a temporary file, then queues a background task in which the session
 * writes the body to that file. complete() examines the result, moves the file to its destination
 * and answers the call. A bad start is either rejected at once or thrown as DownloadStartError,
 * and queued tasks refer to the session weakly so that they don't prolong its life.
 */
#include "fsplugin/LegacyFilesystemImplementation.h"

#include <platform/Dispatch.h>
#include <runtime/CookieJar.h>
#include <runtime/UrlRequest.h>
#include <runtime/RuntimeLog.h>
#include <zphfile/FileURL.h>
#include <zphfile/ItemReplacement.h>

#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cmath>

namespace fsplugin {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Ten minutes, used when no time-out is given or the chosen one isn't positive.
constexpr double kDefaultTimeoutMs = 600000;
// curl takes its time-outs as a long of milliseconds; a month is more than any download waits.
constexpr double kLongestTimeoutMs = 31.0 * 24 * 3600 * 1000;

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The address for a log line: the query and fragment may carry tokens, so they stay out.
std::string loggedURL(const std::string& url) { return url.substr(0, url.find_first_of("?#")); }

bool isWebURL(const std::string& url) {
  auto colon = url.find("://");
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  // tolower is undefined for negative values, hence the detour through unsigned char.
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  auto hostEnd = url.find_first_of("/?#", colon + 3);
  return hostEnd != colon + 3 && url.size() > colon + 3;
}

// Only CACHE and LIBRARY are singled out; other names land in documents. The reference points into
// folders, which has to outlive it.
const fs::path& targetFolder(const std::string& directory, const zphfile::ZPHFILEFolders& folders) {
  if (directory == "CACHE") return folders.caches;
  if (directory == "LIBRARY") return folders.library;
  return folders.documents;
}

// The destination, inside its folder and not the folder itself. The download replaces whatever is
// there, so it may neither lie in nor enclose one of the engine's places.
std::optional<fs::path> destinationIn(const fs::path& folder, const std::string& path,
                                      const platform::EnginePlaces& engine) {
  auto destination = zphfile::containedPath(folder, path);
  if (!destination || *destination == folder || engine.encloses(*destination)) return std::nullopt;
  return destination;
}

std::string fileURLText(const fs::path& path) { return zphfile::FileURL(path.string()).absoluteString(); }

// A new empty file in the container's temporary folder for the body to arrive in.
fs::path makeTemporaryFile(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  std::string pattern = (folder / "download-XXXXXX.partial").string();
  // mkstemps fills in the six X in place, so pattern then holds the real name; 8 is the length of
  // ".partial". An error from create_directories is ignored above because a missing folder makes
  // this call fail.
  int fd = ::mkstemps(pattern.data(), 8);
  if (fd < 0) throw DownloadStartError("The downloaded file could not be written.");
  ::close(fd);
  return pattern;
}

// Carries what the background task needs once downloadFile() has returned. folder and path are
// kept apart so that the containment check can be repeated when the body has arrived.
struct Download {
  std::shared_ptr<runtime::PluginCall> call;
  DownloadSession::Request request;
  std::string urlText;
  fs::path folder;
  std::string path;
  platform::EnginePlaces engine;
  fs::path temporary;
  bool progress = false;
  LegacyFilesystemImplementation::Emitter emitter;
};

// Answers the call. The temporary file is gone before any answer, so a page that looks at once
// finds no trace of a failed download.
void complete(const Download& d, const DownloadSession::Result& result) {
  auto& call = *d.call;
  auto fail = [&](const std::string& message, std::optional<std::string> code, std::optional<std::string> error) {
    std::error_code ignored;
    fs::remove(d.temporary, ignored);
    call.reject(message, std::move(code), std::move(error));
  };
  if (result.error) {
    runtime::logError("Error on download file " + loggedURL(d.urlText) + " " + *result.error);
    return fail(*result.error, "DOWNLOAD", *result.error);
  }
  if (result.response) {
    long status = result.response->statusCode;
    if (status < 200 || status > 299) {
      // The status alone: response headers may carry cookies or tokens.
      runtime::logError("Error downloading file: " + loggedURL(d.urlText) + " status " + std::to_string(status));
      return fail("Error downloading file: " + d.urlText, "DOWNLOAD", std::nullopt);
    }
    // A response outside 200 to 299 has already returned, so its cookies aren't stored.
    runtime::CookieJar::shared().storeResponseCookies(d.urlText, result.response->setCookieHeaders);
  }
  // Looked at again: a link may have appeared on the way while the body arrived.
  auto destination = destinationIn(d.folder, d.path, d.engine);
  if (!destination) return fail("Invalid file path", std::nullopt, std::nullopt);
  std::string destinationText = fileURLText(*destination);
  runtime::logInfo("Attempting to write to file destination: " + destinationText);
  std::error_code ec;
  fs::create_directories(destination->parent_path(), ec);
  if (ec) {
    std::string why = "cannot create the folder '" + destination->parent_path().string() + "': " + ec.message();
    return fail("Unable to download file: " + why, "DOWNLOAD", why);
  }
  // symlink_status looks at the link itself, so a dangling link counts as existing. The test
  // affects the log alone.
  if (fs::exists(fs::symlink_status(*destination, ec)))
    runtime::logInfo("File already exists. Attempting to remove file before writing.");
  try {
    zphfile::replaceItem(d.temporary, *destination, true);
  } catch (const std::exception& e) {
    return fail(std::string("Unable to download file: ") + e.what(), "DOWNLOAD", std::string(e.what()));
  }
  runtime::logInfo("Downloaded file successfully! " + destinationText);
  call.resolve({{"path", destinationText}});
}

}  // namespace

ProgressDelegate::ProgressDelegate(Emitter emitter, Clock clock)
    : emitter_(std::move(emitter)), clock_(clock ? std::move(clock) : Clock(nowSeconds)) {}

// Limits events to one per 0.1 seconds while the total is known: after an event at 10.00, a call
// at 10.05 is dropped and one at 10.12 goes out. An unknown total is reported as 0 and isn't held
// back.
void ProgressDelegate::didWriteData(std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) {
  double now = clock_();
  if (totalBytesExpectedToWrite < 1) {
    totalBytesExpectedToWrite = 0;
  } else if (now - lastEmitTimestamp_ < 0.1) {
    return;
  }
  emitter_(totalBytesWritten, totalBytesExpectedToWrite);
  lastEmitTimestamp_ = now;
}

std::string requestURLText(const std::string& url) {
  auto decoded = zphfile::percentDecode(url);
  if (!decoded || *decoded != url) return url;
  return zphfile::percentEncodeExcept(url, zphfile::kQueryCharacters);
}

// connectTimeout wins over readTimeout, even if it isn't positive and then gives way to the
// default. The negated test also catches not-a-number. Rounding up turns 0.4 into 1, so a positive
// value doesn't become 0, and the cap comes before the cast so that a huge or infinite value can
// be converted.
std::chrono::milliseconds requestTimeout(std::optional<double> connectTimeout, std::optional<double> readTimeout) {
  double ms = connectTimeout ? *connectTimeout : readTimeout ? *readTimeout : kDefaultTimeoutMs;
  if (!(ms > 0)) ms = kDefaultTimeoutMs;
  ms = std::min(std::ceil(ms), kLongestTimeoutMs);
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

LegacyFilesystemImplementation::LegacyFilesystemImplementation() : session_(std::make_shared<DownloadSession>()) {}
LegacyFilesystemImplementation::~LegacyFilesystemImplementation() { session_->close(); }

// A DownloadStartError leaves the answer to the caller, which rejects with its text; path problems
// are rejected here.
void LegacyFilesystemImplementation::downloadFile(const std::shared_ptr<runtime::PluginCall>& call, Emitter emitter,
                                                  const zphfile::ZPHFILEFolders& folders) {
  std::string directory = call->getString("directory", "DOCUMENTS");
  auto path = call->getString("path");
  if (!path) return call->reject("Invalid file path");
  auto url = call->getString("url");
  if (!url) throw DownloadStartError("bad URL");
  std::string method = call->getString("method", "GET");
  json headers = call->getObject("headers", json::object());
  json params = call->getObject("params", json::object());
  auto connectTimeout = call->getDouble("connectTimeout");
  auto readTimeout = call->getDouble("readTimeout");
  std::string urlText = requestURLText(*url);
  bool progress = call->getBool("progress", false);
  if (!isWebURL(urlText)) throw DownloadStartError("unsupported URL");

  Download d;
  d.folder = targetFolder(directory, folders);
  d.path = *path;
  // The destination is checked before anything is sent, and again before the file moves in.
  d.engine = folders.engine;
  if (!destinationIn(d.folder, d.path, d.engine)) return call->reject("Invalid file path");

  runtime::UrlRequestBuilder builder(urlText);
  builder.setMethod(method).setUrlParams(params).setHeaders(headers).setTimeout(requestTimeout(connectTimeout, readTimeout));
  // A null data option counts as absent, so no body is set.
  if (auto data = call->options().find("data"); data != call->options().end() && !data->is_null()) builder.setBody(*data);
  runtime::UrlRequest request = builder.build();
  d.request.url = request.url();
  d.request.method = request.method();
  d.request.headers = request.headers();
  d.request.body = request.body();
  d.request.timeout = request.timeout();
  d.call = call;
  d.urlText = urlText;
  d.progress = progress;
  d.emitter = std::move(emitter);
  // Created after the checks and the request building, so a call refused by them leaves no file
  // behind.
  d.temporary = makeTemporaryFile(folders.temporary);

  // If the owner is gone before the task starts, lock() fails and the call is answered with
  // "cancelled". During a download the task holds the session itself.
  std::weak_ptr<DownloadSession> weakSession = session_;
  platform::dispatch::globalQueue(platform::dispatch::QoS::UserInitiated).async([weakSession, d = std::move(d)] {
    runtime::answerAtBoundary(d.call, [&] {
      DownloadSession::Result result;
      if (auto session = weakSession.lock()) {
        // Lives outside the callback to remember the time of its last event. onProgress refers to
        // it, so it has to exist until download() returns; when no progress was requested,
        // onProgress stays empty.
        std::optional<ProgressDelegate> delegate;
        if (d.progress) delegate.emplace(d.emitter);
        DownloadSession::Progress onProgress;
        if (delegate) onProgress = [&delegate](std::int64_t written, std::int64_t expected) { delegate->didWriteData(written, expected); };
        result = session->download(d.request, d.temporary, onProgress);
      } else {
        result.error = "cancelled";
      }
      complete(d, result);
    });
  });
}

}  // namespace fsplugin
