#include "BundleFileResponder.h"

#include "runtime/webkit/AppScheme.h"

#include <libsoup/soup.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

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
  std::snprintf(tag, sizeof tag, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(inode),
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(changedNs));
  return tag;
}

BundleFileResponder::Answer BundleFileResponder::answer(const fs::path& folder, const Request& request, Files files) {
  Answer answer;
  const std::optional<fs::path> file = resolveRequestPath(folder, request.path);
  if (!file) return answer;
  const std::string type = mimeTypeFor(*file);
  if (files == Files::media && !isMedia(type)) return answer;
  // O_NONBLOCK: a named pipe must not hold the caller waiting for a writer.
  FileDescriptor fd(open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOMEM)) {
    answer.kind = Answer::Kind::unavailable;
    return answer;
  }
  struct stat status {};
  if (fd.get() < 0 || fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)) return answer;
  const auto size = static_cast<std::uint64_t>(status.st_size);
  const std::int64_t changedNs = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
  const std::string tag = entityTag(static_cast<std::uint64_t>(status.st_ino), size, changedNs);
  // A range of another file than the one the reader holds the start of would splice the two.
  const std::string_view ifRange = trimmedHeaderValue(request.ifRange);
  const bool sameFile = ifRange.empty() || ifRange == tag;
  answer.kind = Answer::Kind::file;
  answer.response = AppFileResponse::forFile(request.method, sameFile ? request.range : "", size, type);
  answer.response.headers.emplace_back("ETag", tag);
  answer.response.headers.emplace_back("Last-Modified", httpDate(status.st_mtim.tv_sec));
  if (answer.response.length > 0) answer.body = std::move(fd);
  return answer;
}

}  // namespace runtime::webkit
