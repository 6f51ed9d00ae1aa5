// The bundle's audio and video over loopback HTTP. WebKit's media player reads http, https, blob
// and file URLs only: a <video> or <audio> of the app scheme never plays, whatever the scheme's
// handler answers. So the page's media URLs of the app origin are turned into URLs of this server
// (js/media-urls.js does that in the page), which serves the same files of the same folder with the
// same byte ranges, and nothing else: only audio and video files, only under a path that starts
// with a token made for this server, only on 127.0.0.1.
//
// Thread-safety: construct and destroy on one thread; baseURL() from any thread. The server's own
// threads (one that accepts, one per connection) end before the destructor returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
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
  // gone). Called on the server's threads.
  using Folder = std::function<std::optional<std::filesystem::path>()>;

  // Listens on a free port of 127.0.0.1, serving under "/<token>/" only (a random text nobody else
  // can guess); throws std::system_error when it cannot listen.
  MediaServer(Folder folder, std::string token);
  ~MediaServer();
  MediaServer(const MediaServer&) = delete;
  MediaServer& operator=(const MediaServer&) = delete;

  // "http://127.0.0.1:<port>/<token>/": a file's path in the folder, percent-encoded as in its app
  // URL, goes after it.
  const std::string& baseURL() const { return baseURL_; }

 private:
  struct Connection {
    int fd;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void acceptLoop();
  void serve(int fd);
  // Answers one request read from `head`; false when the connection is to close after it.
  bool answer(int fd, const std::string& head);

  const Folder folder_;
  const std::string token_;
  std::string baseURL_;
  int listenFd_ = -1;
  int wakeFd_ = -1;  // an eventfd: written once, when the server stops
  std::atomic<bool> stopping_{false};
  std::mutex connectionsMutex_;  // guards connections_
  std::list<Connection> connections_;
  std::thread acceptor_;
};

}  // namespace runtime::webkit
