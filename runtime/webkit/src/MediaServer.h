// The bundle's audio and video over loopback HTTP. WebKit's media player reads http, https, blob
// and file URLs only: a <video> or <audio> of the app scheme never plays, whatever the scheme's
// handler answers. So the page's media URLs of the app origin are turned into URLs of this server
// (js/media-urls.js does that in the page), which serves the same files of the same folder with the
// same byte ranges (BundleFileResponder), and nothing else: only audio and video files, only under a
// path that starts with a token made for this server, only on 127.0.0.1. The path names the folder
// too, by a key: only the current folder's is served, so that after a switch to another bundle a
// request made for the last one (a range a player resumes) is not found, never answered with
// another bundle's file of the same name. The app origin, and it alone, is granted the answers
// with CORS, credentials too, as a web server grants the origin of its own pages.
//
// The HTTP is libsoup's SoupServer (WebKitGTK links it), run on a thread of its own with a main
// context of its own, so that neither the window's loop nor this server ever waits for the other.
// What a server that any local process can reach needs on top of it is here: the connections are
// accepted here and handed to the library, at most `connections` at a time; each request has a
// deadline for its head (`head`, from the moment its connection waits for it), and its answer one
// for taking the next piece (`idle`), so connections that send nothing, trickle their head or read
// nothing cannot hold places. A connection beyond the limit takes the place of the one that has
// waited longest for a request; when every place is answering, it is answered 503 with Retry-After.
// Out of descriptors, what can still be accepted is answered 503, and accepting pauses rather than
// spinning on a listener that stays readable.
//
// Thread-safety: construct and destroy on one thread; baseURL() from any thread. The folder
// function runs on the server's thread, which ends before the destructor returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

namespace runtime::webkit {

// js/media-urls.js: a function expression to be called in the page with a server's baseURL() and
// the origins of the app's own documents (a JSON array of texts).
const std::string& mediaURLsScript();

class MediaServer {
 public:
  // The folder requests are served from now; nothing when there is none to serve (the page is
  // gone). Called on the server's thread.
  using Folder = std::function<std::optional<std::filesystem::path>()>;
  // Hears a request for a file of the folder served now that is not answered, being missing or
  // `neither` audio nor video: the file's app URL ("app://localhost/clip.webm"). Called on the
  // server's thread.
  using Missed = std::function<void(const std::string& appURL, bool neither)>;

  struct Limits {
    std::size_t connections = 32;
    std::chrono::milliseconds head{10000};
    std::chrono::milliseconds idle{60000};
  };

  // Listens on a free port of 127.0.0.1, serving under "/<token>/" only (a random text nobody else
  // can guess); throws std::system_error when it cannot listen or its thread cannot start.
  MediaServer(Folder folder, std::string token, Limits limits, Missed missed = nullptr);
  MediaServer(Folder folder, std::string token) : MediaServer(std::move(folder), std::move(token), Limits{}) {}
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // "http://127.0.0.1:<port>/<token>/".
  const std::string& baseURL() const { return baseURL_; }
  // The base URL of a folder's media on the server of base URL `baseURL`: "<baseURL><key>/". A
  // file's path in the folder, percent-encoded as in its app URL, goes after it.
  static std::string folderBase(const std::string& baseURL, const std::filesystem::path& folder);

  struct Server;  // the server's thread's own; public so that the library's callbacks reach it

 private:
  std::unique_ptr<Server> server_;
  std::string baseURL_;
  std::thread thread_;
};

}  // namespace runtime::webkit
