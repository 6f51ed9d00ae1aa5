// The HTTP client of the plugin's downloads: each transfer runs on the calling thread through
// libcurl and writes its body to a file. It speaks http and https only (redirects included),
// follows redirects, and gives up when no byte moves for the request's time-out.
//
// Thread-safety: download may be called from several threads at once. Destroying the session
// stops the transfers still running (they end with the "cancelled" failure) and waits for them,
// unless it happens on one of their threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace fsplugin {

class DownloadSession {
 public:
  struct Request {
    std::string url;
    std::string method = "GET";
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> body;
    std::chrono::milliseconds timeout{600000};
  };

  struct Response {
    long statusCode = 0;
    std::vector<std::string> setCookieHeaders;  // of the last response, after redirects
  };

  struct Result {
    std::optional<Response> response;   // absent when no status line arrived
    std::optional<std::string> error;   // the transport failure's description, worded for people
    std::uint64_t bytesWritten = 0;     // of a 2xx body; other bodies are not written
  };

  // Bytes of the body written so far and its announced length (-1 when there is none).
  using Progress = std::function<void(std::int64_t written, std::int64_t expected)>;

  DownloadSession();
  ~DownloadSession();  // close()
  DownloadSession(const DownloadSession&) = delete;
  DownloadSession& operator=(const DownloadSession&) = delete;

  // Sends the request and writes a 2xx body to `file` (created or truncated). Progress runs on
  // this thread after each piece of the body is written.
  Result download(const Request& request, const std::filesystem::path& file, const Progress& progress);
  // Stops the running transfers and every later one ("cancelled"); waits for the running ones
  // unless called on one of their threads.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace fsplugin
