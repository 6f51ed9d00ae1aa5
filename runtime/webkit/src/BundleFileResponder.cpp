#include "BundleFileResponder.h"

#include "runtime/webkit/AppScheme.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace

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
  answer.kind = Answer::Kind::file;
  answer.response = AppFileResponse::forFile(request.method, request.range, static_cast<std::uint64_t>(status.st_size), type);
  if (answer.response.length > 0) answer.body = std::move(fd);
  return answer;
}

}  // namespace runtime::webkit
