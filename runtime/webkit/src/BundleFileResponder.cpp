/*
 * Turns a request path into an open regular file with the status and headers to send for it, or
 * into a kind telling why there is none. The path is first resolved inside the folder and opened;
 * the size, the guess by content and the body then all come from that one descriptor. For
 * media-only callers the type decides whether the file is given at all, and the entity tag built
 * from fstat decides whether a requested range is honoured. An answer whose kind is never set
 * stays missing.
 */
#include "BundleFileResponder.h"

#include "runtime/webkit/AppScheme.h"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

namespace runtime::webkit {
namespace fs = std::filesystem;

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

namespace {

bool isMedia(const std::string& type) {
  return type.rfind("audio/", 0) == 0 || type.rfind("video/", 0) == 0 || type == "application/ogg";
}

// What the file's first bytes say it is, by the desktop's shared type database, with the web's
// names where the database has its own (a WAV file "audio/x-wav", Vorbis "audio/x-vorbis+ogg").
std::string typeOfContent(int fd) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kWebNames{{
      {"audio/x-wav", "audio/wav"},
      {"audio/x-vorbis+ogg", "audio/ogg"},
      {"audio/x-opus+ogg", "audio/ogg"},
      {"audio/x-flac+ogg", "audio/ogg"},
      {"audio/x-speex+ogg", "audio/ogg"},
      {"video/x-theora+ogg", "video/ogg"},
      {"audio/x-flac", "audio/flac"},
      {"audio/x-m4a", "audio/mp4"},
      {"audio/x-matroska", "audio/webm"},
  }};
  unsigned char head[4096];
  ssize_t got;
  do got = pread(fd, head, sizeof head, 0);
  while (got < 0 && errno == EINTR);
  // An empty file (0) and a failed read (-1) both get the generic type, which isMedia() refuses,
  // so the caller ends with notMedia.
  if (got <= 0) return "application/octet-stream";
  char* contentType = g_content_type_guess(nullptr, head, static_cast<gsize>(got), nullptr);
  char* mime = contentType ? g_content_type_get_mime_type(contentType) : nullptr;
  std::string type = mime ? mime : "application/octet-stream";
  g_free(mime);
  g_free(contentType);
  for (const auto& [desktop, web] : kWebNames)
    if (type == desktop) return std::string(web);
  return type;
}

// Whether the path's last segment names no extension ("/users/42", not "/app.js").
bool hasNoExtension(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  const auto slash = path.rfind('/');
  // The search starts at the last slash, so dots in folders do not count: "/v1.2/users" has no
  // extension, "/v1/app.js" has one. The query is cut before, so "/users/42?f=a.b" has none
  // either.
  return path.find('.', slash == std::string_view::npos ? 0 : slash) == std::string_view::npos;
}

std::string httpDate(std::int64_t seconds) {
  GDateTime* time = g_date_time_new_from_unix_utc(seconds);
  char* text = time ? soup_date_time_to_string(time, SOUP_DATE_HTTP) : nullptr;
  std::string date = text ? text : "";
  g_free(text);
  if (time) g_date_time_unref(time);
  return date;
}

}  // namespace

std::string BundleFileResponder::entityTag(std::uint64_t inode, std::uint64_t size, std::int64_t changedNs) {
  char tag[64];
  // Inode 26, size 255 and time 16 give "1a-ff-10", quotes included. Three 64-bit values take at
  // most 48 digits, so the buffer always suffices.
  std::snprintf(tag, sizeof tag, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(inode),
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(changedNs));
  return tag;
}

BundleFileResponder::Answer BundleFileResponder::answer(const fs::path& folder, const Request& request, Files files) {
  Answer answer;
  const std::optional<fs::path> file = resolveRequestPath(folder, request.path);
  if (!file) return answer;
  std::string type = mimeTypeFor(*file);
  // A name that says nothing of the type ("clip", "take.bin") leaves it to the content, for media.
  const bool judgedByContent = files == Files::media && type == "application/octet-stream";
  // O_NONBLOCK: a named pipe must not hold the caller waiting for a writer.
  FileDescriptor fd(open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  // Must come right after open(), while errno is still its own; the checks below read the same
  // value.
  if (fd.get() < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM)) {
    answer.kind = Answer::Kind::unavailable;
    return answer;
  }
  // Goes one level deep at most: the second request has navigation cleared, so a folder without an
  // index ends as missing. Method, range and If-Range carry over to the index.
  if (fd.get() < 0 && (errno == ENOENT || errno == ENOTDIR) && request.navigation && hasNoExtension(request.path)) {
    Request index = request;
    index.path = "/index.html";
    index.navigation = false;
    return BundleFileResponder::answer(folder, index, files);
  }
  struct stat status {};
  if (fd.get() < 0 || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return answer;
  if (judgedByContent) type = typeOfContent(fd.get());
  if (files == Files::media && !isMedia(type)) {
    answer.kind = Answer::Kind::notMedia;
    return answer;
  }
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const std::int64_t changedNs = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  const std::string tag = entityTag(static_cast<std::uint64_t>(status.st_ino), size, changedNs);
  // A range of another file than the one the reader holds the start of would splice the two.
  const std::string_view ifRange = trimmedHeaderValue(request.ifRange);
  // The comparison is of the exact text, quotes included, so a weak tag (W/"...") fails too and
  // the range is dropped.
  const bool sameFile = ifRange.empty() || ifRange == tag;
  answer.kind = Answer::Kind::file;
  answer.response = AppFileResponse::forFile(request.method, sameFile ? request.range : "", size, type);
  answer.response.headers.emplace_back("ETag", tag);
  answer.response.headers.emplace_back("Last-Modified", httpDate(status.st_mtim.tv_sec));
  // Without a body the descriptor stays in `fd` and closes on return.
  if (answer.response.length > 0) answer.body = std::move(fd);
  return answer;
}

}  // namespace runtime::webkit
