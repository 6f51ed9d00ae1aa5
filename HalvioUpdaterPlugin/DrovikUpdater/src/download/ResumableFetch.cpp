/*
 * Downloads one body over HTTP, continuing from a partial file where one has bytes in it, and
 * sorts the ending into a single outcome. The constructor turns the partial's size into offset_,
 * and run() uses that number for the Range header, for checking the answer and for the place where
 * new bytes are joined on. The body passes through SpaceWatch into the caller's sink or into a
 * file. After a failed transfer, storePartialDownload saves what arrived through the same
 * storeDownloadedFile that joins a finished body, so a later start can resume further in.
 */
#include "updater/download/ResumableFetch.h"

#include "updater/ChunkBuffer.h"
#include "updater/FileDescriptor.h"
#include "updater/download/ContentCache.h"
#include "updater/TempFile.h"
#include "updater/records/Text.h"

#include <platform/Container.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace fs = std::filesystem;

namespace updater {
namespace {

// Call it straight after the failing system call, before anything else can change errno. The
// generic category matters: run() recognises a full disk only in errors of that category.
[[noreturn]] void failWithErrno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Appends the whole of `source` to `fd` from its current position, in chunks.
void copyAll(int source, int fd, const fs::path& from, const fs::path& to) {
  auto buffer = ChunkBuffer::forFile(source, ChunkBuffer::kFileChunkSize);
  for (;;) {
    const ssize_t n = ::read(source, buffer.data(), buffer.size());
    // A signal cut the read short before any byte arrived, so nothing is lost by asking again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failWithErrno("Cannot read downloaded file", from);
    if (n == 0) return;
    if (!writeAll(fd, buffer.data(), static_cast<std::size_t>(n))) failWithErrno("Cannot write downloaded file", to);
  }
}

std::string describe(const std::exception& failure) { return failure.what(); }

// Does nothing without a path, and a file already moved or removed is no error, so cleanup paths
// may call it twice.
void removeQuietly(const std::optional<fs::path>& file) {
  std::error_code ignored;
  if (file) fs::remove(*file, ignored);
}

// EDQUOT is a used-up quota: the volume may have room, but this user can't write more.
bool diskFull(int error) { return error == ENOSPC || error == EDQUOT; }

// Passes the body on to `inner` while the file system under `folder` has room: a write that finds
// it full, or free space below `keepFree`, stops the transfer and says why.
class SpaceWatch : public HttpSession::BodySink {
 public:
  static constexpr std::uint64_t kLookEvery = 262'144;

  SpaceWatch(HttpSession::BodySink& inner, fs::path folder, std::uint64_t keepFree)
      : inner_(inner), folder_(std::move(folder)), keepFree_(keepFree) {
    failure = inner_.failure;
  }

  bool write(int status, const char* bytes, std::size_t size) override {
    // The look comes before the write, and a keepFree_ of 0 turns it off. With writes of 65536
    // bytes, the first looks, the next three pass, and the fifth finds 262144 counted and looks
    // again. If the free space can't be read, the write goes ahead.
    if (keepFree_ > 0 && unlooked_ >= kLookEvery) {
      unlooked_ = 0;
      if (const auto free = platform::freeSpace(folder_); free && *free < keepFree_) {
        problem_ = "only " + std::to_string(*free) + " bytes are free, below the " + std::to_string(keepFree_) +
                   " a download leaves free";
        failure = HttpError::make(HttpError::cannotWriteToFile, *problem_);
        return false;
      }
    }
    unlooked_ += size;
    if (inner_.write(status, bytes, size)) return true;
    // errno is saved first, because the copying and string building below could overwrite it.
    const int error = errno;
    failure = inner_.failure;
    if (diskFull(error)) problem_ = std::string("the disk is full (") + std::strerror(error) + ")";
    return false;
  }
  void finish(bool complete) override { inner_.finish(complete); }

  const std::optional<std::string>& problem() const { return problem_; }

 private:
  HttpSession::BodySink& inner_;
  const fs::path folder_;
  const std::uint64_t keepFree_;
  std::uint64_t unlooked_ = kLookEvery;  // the first write looks
  std::optional<std::string> problem_;
};

}  // namespace

ResumableFetch::ResumableFetch(ServiceClient& client, std::string url, fs::path partial, bool mergeIntoPartial,
                               bool partialMayExist)
    : client_(client), url_(std::move(url)), partial_(std::move(partial)), mergeIntoPartial_(mergeIntoPartial) {
  if (!partialMayExist) return;
  std::error_code sizeError;
  if (const auto size = fs::file_size(partial_, sizeError); !sizeError) offset_ = static_cast<std::int64_t>(size);
  // An empty partial gives no range to ask for, yet the file exists. The flag lets run() remove it
  // when the body ends up elsewhere.
  emptyPartial_ = !sizeError && offset_ == 0;
}

ResumableFetch::Result ResumableFetch::run(const std::string& label, const std::optional<fs::path>& transfer,
                                           HttpSession::BodySink* sink) {
  HttpRequest request;
  request.url = url_;
  client_.applyRequestTimeout(request);
  request.deadline = deadline_;
  request.setHeader("User-Agent", client_.userAgent());
  const bool ranged = offset_ > 0;
  // A partial of 1000 bytes holds bytes 0 to 999, so the request is "bytes=1000-".
  if (ranged) request.setHeader("Range", "bytes=" + std::to_string(offset_) + "-");

  // A sink gets only whole bodies; a ranged answer would hand it the tail without the start, so
  // that goes to a file.
  const bool streamed = sink && transfer && !ranged;
  std::optional<HttpSession::FileSink> file;
  if (!streamed) file.emplace(transfer ? *transfer : fs::temp_directory_path() / TempFile::uuidText());
  SpaceWatch watch(streamed ? *sink : *file, (streamed ? *transfer : file->path()).parent_path(), keepFree_);
  auto result = client_.performDownloadBlocking(request, label, watch);
  if (streamed) {
    std::error_code ec;
    if (fs::exists(*transfer, ec)) result.fileURL = *transfer;  // the body, or what the sink left of it
  } else if (file->created()) {
    result.fileURL = file->path();  // the body, or what a failure left of it
  }
  Result fetched;
  // Tested before the other outcomes, since the failure branch below would otherwise store the
  // received bytes in the partial and keep the space occupied.
  if (watch.problem()) {
    // Nothing of a body that met a full disk is kept: the space goes back at once.
    removeQuietly(result.fileURL);
    removeQuietly(partial_);
    fetched.outcome = Outcome::outOfSpace;
    fetched.spaceProblem = *watch.problem();
    return fetched;
  }
  // Bytes of another range than the partial's end belong to no body we can finish: the partial
  // goes too, and the body is asked for whole.
  const bool otherRange = result.response && result.response->statusCode == 206 &&
                          !rangeStartsAt(*result.response, offset_);
  if (ranged && otherRange) {
    removeQuietly(result.fileURL);
    removeQuietly(partial_);
    client_.logger().warn("The range answered does not continue the partial download; downloading it whole");
    // With offset_ at 0 the repeated request carries no Range header and can't enter this branch
    // again, so there is at most one repeat. It may also stream to the sink now.
    offset_ = 0;
    emptyPartial_ = false;
    return run(label, transfer, sink);
  }
  if (result.timedOut || result.error) {
    // What arrived before the failure is kept for the next start, unless the sink decoded it (a
    // decoded body leaves no file) or it was a range nobody asked for.
    storePartialDownload(result, partial_, offset_, client_.logger());
    fetched.outcome = result.timedOut ? Outcome::timedOut : Outcome::transportFailed;
    fetched.error = result.error;
    // A stored body has already been moved or deleted; this clears one that was not kept.
    removeQuietly(result.fileURL);
    return fetched;
  }
  // The server has nothing from offset_ on: for a 5000-byte body and a 5000-byte partial,
  // "bytes=5000-" starts past the last byte. This must precede the general status check, which
  // would report a refusal.
  if (ranged && result.response && result.response->statusCode == 416) {
    removeQuietly(result.fileURL);
    fetched.outcome = Outcome::rangeComplete;
    fetched.body = partial_;
    return fetched;
  }
  // otherRange can still be true here only for a request without a range, answered by a 206 that
  // doesn't start at byte 0.
  if (result.response && (!result.response->isSuccess() || otherRange)) {
    removeQuietly(result.fileURL);
    fetched.outcome = Outcome::statusRefused;
    fetched.status = result.response->statusCode;
    return fetched;
  }
  fetched.throughSink = streamed;
  if (streamed) {
    // The sink holds the body, or left it in the transfer file.
    fetched.outcome = Outcome::received;
    fetched.body = *transfer;
    if (mergeIntoPartial_) {
      storeDownloadedFile(*transfer, partial_, 0, result.response);
      fetched.body = partial_;
    } else if (emptyPartial_) {
      removeQuietly(partial_);
    }
    return fetched;
  }
  std::error_code ec;
  if (!result.fileURL || !fs::exists(*result.fileURL, ec)) {
    fetched.outcome = Outcome::missing;
    return fetched;
  }
  fetched.outcome = Outcome::received;
  // A ranged request answered with a plain 200 also comes here; storeDownloadedFile then replaces
  // the partial instead of appending.
  if (ranged || mergeIntoPartial_) {
    try {
      storeDownloadedFile(*result.fileURL, partial_, offset_, result.response);
    } catch (const fs::filesystem_error& failure) {
      removeQuietly(result.fileURL);
      // Errors other than a full disk go on to the caller, and the partial stays in place.
      if (!diskFull(failure.code().value()) || failure.code().category() != std::generic_category()) throw;
      // The partial, grown by part of the body, is no start to resume from.
      removeQuietly(partial_);
      fetched.outcome = Outcome::outOfSpace;
      fetched.spaceProblem = std::string("the disk is full (") + failure.code().message() + ")";
      return fetched;
    } catch (...) {
      removeQuietly(result.fileURL);
      throw;
    }
    fetched.body = partial_;
  } else {
    if (emptyPartial_) removeQuietly(partial_);  // nothing was resumed from it
    fetched.body = *result.fileURL;
  }
  return fetched;
}

bool ResumableFetch::rangeStartsAt(const HttpResponse& answer, std::int64_t offset) {
  const auto value = answer.header("Content-Range");
  if (!value) return false;
  std::string_view text = *value;
  const auto skipSpaces = [&] {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  };
  skipSpaces();
  constexpr std::string_view unit = "bytes";
  if (text.size() < unit.size() || text::lowercased(text.substr(0, unit.size())) != unit) return false;
  text.remove_prefix(unit.size());
  if (text.empty() || (text.front() != ' ' && text.front() != '\t')) return false;
  skipSpaces();
  std::int64_t first = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), first);
  return error == std::errc() && end != text.data() + text.size() && *end == '-' && first == offset;
}

// Returns false only for a 206 that starts elsewhere, after deleting both files. Otherwise
// `downloaded` is consumed and `destination` holds the result; file errors are thrown.
bool ResumableFetch::storeDownloadedFile(const fs::path& downloaded, const fs::path& destination, std::int64_t offset,
                                         const std::optional<HttpResponse>& answer) {
  const bool partialContent = answer && answer->statusCode == 206;
  if (partialContent && !rangeStartsAt(*answer, offset)) {
    removeQuietly(downloaded);
    removeQuietly(destination);
    return false;
  }
  // Without a response the bytes count as a continuation; any status but 206 means a body from
  // byte 0, which must replace the old file.
  const bool append = offset > 0 && (!answer || partialContent);
  if (!append) {
    std::error_code ec;
    // symlink_status sees the link itself, so a link is removed and its target left alone, even
    // when the target is gone.
    if (fs::exists(fs::symlink_status(destination, ec)) && !fs::remove(destination, ec) && ec)
      throw fs::filesystem_error("Cannot replace file", destination, ec);
    ContentCache::moveFile(downloaded, destination);
    return true;
  }
  // No O_CREAT, because appending needs the earlier bytes to be there, and O_NOFOLLOW refuses a
  // link in the partial's place.
  const FileDescriptor out(::open(destination.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!out) failWithErrno("Cannot open file for appending", destination);
  if (::lseek(out.get(), offset, SEEK_SET) < 0) failWithErrno("Cannot seek in file", destination);
  {
    const FileDescriptor in(::open(downloaded.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) failWithErrno("Cannot open downloaded file", downloaded);
    copyAll(in.get(), out.get(), downloaded, destination);
  }
  // Bytes past the appended part would belong to an older body.
  const off_t end = ::lseek(out.get(), 0, SEEK_CUR);
  // Appending 500 bytes at offset 1000 ends at 1500; a file that had been 2000 bytes long is cut
  // there.
  if (end < 0 || ::ftruncate(out.get(), end) != 0) failWithErrno("Cannot finish file", destination);
  std::error_code ignored;
  fs::remove(downloaded, ignored);
  return true;
}

void ResumableFetch::storePartialDownload(const ServiceClient::DownloadRequestResult& result,
                                          const fs::path& destination, std::int64_t offset, Logger& log) {
  std::error_code ec;
  if (!result.fileURL || !fs::exists(*result.fileURL, ec)) return;
  // The body of an error answer is not part of the wanted file and must not be joined to it.
  if (result.response && !result.response->isSuccess()) return;
  try {
    if (storeDownloadedFile(*result.fileURL, destination, offset, result.response))
      log.info("Stored partial download for retry");
  } catch (const std::exception& failure) {
    // Failing to save is only logged, so run() still reports the transfer's own failure.
    log.error("Failed to store partial download");
    log.debug("Path: " + result.fileURL->string() + ", Error: " + describe(failure));
  }
}

}  // namespace updater
