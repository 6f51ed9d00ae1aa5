// One file of the bundle answered as a web server answers for a static file, for the app scheme and
// the media server alike: the request's path names the file (resolveRequestPath), which is opened
// without blocking (a named pipe in the bundle never waits for a writer) and answered only when it
// is a regular file, with its type, the plan of its answer (AppFileResponse) and its validators
// ("ETag", "Last-Modified"). The file that is opened is the one judged and measured: it may be
// replaced meanwhile. The answer hands over the open descriptor its body is read from.
//
// A navigation (a document of a frame) to a path with no extension that names no file of the
// bundle gets the bundle's "index.html", as hosts of single-page apps are set up to answer: the
// page routes by its path ("/users/42") and a reload asks for it. A missing file with an
// extension, and any other request of a missing path, stay missing.
//
// A range is given only of the file its "If-Range" names, when there is one: its entity tag,
// compared strongly. A date there never matches: a bundle's files may carry the times of the
// archive they came in, so two bundles' different files can share one, and a resumed range would
// splice them.
//
// Thread-safety: plain values and functions, safe from any thread.
#pragma once

#include "runtime/webkit/AppFileResponse.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace runtime::webkit {

// An open descriptor, closed when it goes.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  // The descriptor, which the caller closes from now on.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

class BundleFileResponder {
 public:
  struct Request {
    std::string_view method = "GET";
    std::string_view path;   // as the URL has it, still percent-encoded, from the folder's root
    std::string_view range;    // the "Range" header; empty when there is none
    std::string_view ifRange;  // the "If-Range" header; empty when there is none
    bool navigation = false;   // a frame's document is asked for
  };

  // Which files are served: every file, typed by its name as a web server types it; or only audio
  // and video (anything else is missing), typed by the content where the name says nothing.
  enum class Files { all, media };

  struct Answer {
    // unavailable: the file may be there, but the process is out of descriptors (or memory) to
    // open it: a request to repeat later. notMedia: with Files::media, a file is there, but it is
    // neither audio nor video, so it is as missing.
    enum class Kind { file, missing, notMedia, unavailable };
    Kind kind = Kind::missing;
    AppFileResponse response;  // of a file
    FileDescriptor body;       // of a file whose answer has a body (response.length > 0)
  };

  static Answer answer(const std::filesystem::path& folder, const Request& request, Files files = Files::all);

  // The strong entity tag of a file of this identity, size and time of change (in nanoseconds):
  // another file in its place, or the same file changed, has another.
  static std::string entityTag(std::uint64_t inode, std::uint64_t size, std::int64_t changedNs);
};

}  // namespace runtime::webkit
