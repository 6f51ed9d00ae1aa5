#include "MediaServer.h"

#include "runtime/webkit/AppFileResponse.h"
#include "runtime/webkit/AppScheme.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <vector>

namespace runtime::webkit {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxHead = 16 * 1024;  // a media player's request is a few hundred bytes
constexpr std::size_t kMaxConnections = 32;
constexpr int kIdleSeconds = 60;  // a connection that neither asks nor reads for this long is closed
constexpr std::size_t kChunk = 64 * 1024;

bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool isMedia(const std::string& type) {
  return type.rfind("audio/", 0) == 0 || type.rfind("video/", 0) == 0 || type == "application/ogg";
}

// The media type that a file's first bytes show; empty when they show none.
std::string sniffedMediaType(int fd) {
  unsigned char head[12] = {};
  if (pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return {};
  auto at = [&](std::size_t offset, std::string_view magic) {
    return std::equal(magic.begin(), magic.end(), head + offset, [](char m, unsigned char h) { return static_cast<unsigned char>(m) == h; });
  };
  if (at(0, "\x1a\x45\xdf\xa3")) return "video/webm";
  if (at(0, "OggS")) return "application/ogg";
  if (at(4, "ftyp")) return "video/mp4";
  if (at(0, "RIFF") && at(8, "WAVE")) return "audio/wav";
  if (at(0, "fLaC")) return "audio/flac";
  if (at(0, "ID3") || (head[0] == 0xff && (head[1] & 0xe0) == 0xe0)) return "audio/mpeg";
  return {};
}

// A short answer with a text body.
bool sendPlain(int fd, int status, const char* reason, bool keepAlive, const char* extra = "") {
  const std::string body = std::string(reason) + "\n";
  const std::string head = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: text/plain\r\n" +
                           "Content-Length: " + std::to_string(body.size()) + "\r\n" + extra +
                           (keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n");
  return sendAll(fd, head.data(), head.size()) && sendAll(fd, body.data(), body.size()) && keepAlive;
}

}  // namespace

MediaServer::MediaServer(Folder folder, std::string token) : folder_(std::move(folder)), token_(std::move(token)) {
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::system_error(errno, std::generic_category(), "media server socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(listenFd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listenFd_, 16) != 0 ||
      getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int code = errno;
    close(listenFd_);
    throw std::system_error(code, std::generic_category(), "media server on 127.0.0.1");
  }
  wakeFd_ = eventfd(0, EFD_CLOEXEC);
  if (wakeFd_ < 0) {
    const int code = errno;
    close(listenFd_);
    throw std::system_error(code, std::generic_category(), "media server eventfd");
  }
  baseURL_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/" + token_ + "/";
  acceptor_ = std::thread([this] { acceptLoop(); });
}

MediaServer::~MediaServer() {
  {
    std::lock_guard lock(connectionsMutex_);
    stopping_ = true;
    // Wakes every connection thread from its wait for the peer; their descriptors are closed below,
    // after the threads are gone, so a number is never reused under them.
    for (auto& connection : connections_) shutdown(connection.fd, SHUT_RDWR);
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] auto written = write(wakeFd_, &one, sizeof one);
  acceptor_.join();
  for (auto& connection : connections_) {
    connection.thread.join();
    close(connection.fd);
  }
  close(listenFd_);
  close(wakeFd_);
}

void MediaServer::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const timeval idle{kIdleSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);

    std::lock_guard lock(connectionsMutex_);
    // Connections that have ended give their place back.
    for (auto it = connections_.begin(); it != connections_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      close(it->fd);
      it = connections_.erase(it);
    }
    if (stopping_ || connections_.size() >= kMaxConnections) {
      close(fd);
      continue;
    }
    auto& connection = connections_.emplace_back();
    connection.fd = fd;
    connection.thread = std::thread([this, &connection] {
      serve(connection.fd);
      // The peer sees the end now, after what was sent; the descriptor itself is closed once the
      // thread is joined (what the peer still sends until then is not read).
      shutdown(connection.fd, SHUT_WR);
      connection.done = true;
    });
  }
}

void MediaServer::serve(int fd) {
  std::string buffer;
  for (;;) {
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (buffer.size() > kMaxHead) {
        sendPlain(fd, 431, "Request Header Fields Too Large", false);
        return;
      }
      char chunk[4096];
      const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return;
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    if (end > kMaxHead) {
      sendPlain(fd, 431, "Request Header Fields Too Large", false);
      return;
    }
    const std::string head = buffer.substr(0, end + 2);
    buffer.erase(0, end + 4);
    if (!answer(fd, head)) return;
  }
}

bool MediaServer::answer(int fd, const std::string& head) {
  // The request line, then one header a line.
  const std::size_t lineEnd = head.find("\r\n");
  const std::string_view line(head.data(), lineEnd);
  const std::size_t space1 = line.find(' '), space2 = line.rfind(' ');
  if (space1 == std::string_view::npos || space2 == space1) return sendPlain(fd, 400, "Bad Request", false);
  const std::string method(line.substr(0, space1));
  const std::string target(line.substr(space1 + 1, space2 - space1 - 1));
  const std::string_view version = line.substr(space2 + 1);
  std::string range;
  bool keepAlive = version == "HTTP/1.1";
  bool hasBody = false;
  for (std::size_t at = lineEnd + 2; at < head.size();) {
    const std::size_t next = head.find("\r\n", at);
    const std::string_view field(head.data() + at, (next == std::string::npos ? head.size() : next) - at);
    at = next == std::string::npos ? head.size() : next + 2;
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return sendPlain(fd, 400, "Bad Request", false);
    const std::string_view name = field.substr(0, colon), value = trimmedHeaderValue(field.substr(colon + 1));
    if (equalsIgnoringCase(name, "Range")) range = value;
    else if (equalsIgnoringCase(name, "Connection") && equalsIgnoringCase(value, "close")) keepAlive = false;
    else if (equalsIgnoringCase(name, "Transfer-Encoding") || (equalsIgnoringCase(name, "Content-Length") && value != "0"))
      hasBody = true;
  }
  // A body is never read, so the connection cannot carry another request after it.
  if (hasBody) keepAlive = false;
  if (method != "GET" && method != "HEAD") return sendPlain(fd, 405, "Method Not Allowed", false, "Allow: GET, HEAD\r\n");

  const std::string prefix = "/" + token_ + "/";
  std::optional<fs::path> file;
  if (target.compare(0, prefix.size(), prefix) == 0) {
    if (auto folder = folder_()) file = resolveRequestPath(*folder, target.substr(prefix.size() - 1));
  }
  std::string type = file ? mimeTypeFor(*file) : "";
  // A name that says nothing: the file's first bytes say whether it is audio or video.
  const bool unnamed = type == "application/octet-stream";
  // O_NONBLOCK: a named pipe must not hold this connection (and the server's end) waiting for a writer.
  const int fileFd = isMedia(type) || unnamed ? open(file->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK) : -1;
  struct stat status {};
  if (fileFd >= 0 && fstat(fileFd, &status) == 0 && S_ISREG(status.st_mode) && unnamed) type = sniffedMediaType(fileFd);
  if (fileFd < 0 || !S_ISREG(status.st_mode) || !isMedia(type)) {
    if (fileFd >= 0) close(fileFd);
    return sendPlain(fd, 404, "Not Found", keepAlive);
  }
  const auto plan = AppFileResponse::forFile(method, range, static_cast<std::uint64_t>(status.st_size), type);
  std::string out = "HTTP/1.1 " + std::to_string(plan.status) + " " + plan.reason + "\r\n";
  for (const auto& [name, value] : plan.headers) out += name + ": " + value + "\r\n";
  // The page is of the app origin: its media elements ask with CORS, credentials or not, so that
  // canvas, WebGL and WebAudio may read what they play.
  out += std::string("Access-Control-Allow-Origin: ") + kAppOrigin + "\r\nAccess-Control-Allow-Credentials: true\r\nVary: Origin\r\n";
  out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
  bool sent = sendAll(fd, out.data(), out.size());
  std::vector<char> chunk(plan.length > 0 ? kChunk : 0);
  for (std::uint64_t offset = plan.offset, left = plan.length; sent && left > 0;) {
    const ssize_t got = pread(fileFd, chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk)),
                              static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // A file cut short meanwhile ends the connection: its length was promised.
    sent = got > 0 && sendAll(fd, chunk.data(), static_cast<std::size_t>(got));
    offset += static_cast<std::uint64_t>(std::max<ssize_t>(got, 0));
    left -= std::min<std::uint64_t>(left, static_cast<std::uint64_t>(std::max<ssize_t>(got, 0)));
  }
  close(fileFd);
  return sent && keepAlive;
}

}  // namespace runtime::webkit
