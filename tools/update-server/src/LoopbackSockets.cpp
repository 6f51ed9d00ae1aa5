#include "LoopbackSockets.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <string>

namespace updateserver {
namespace {

// Calls `fn` with a private duplicate of each of this process's IPv4 sockets bound to
// 127.0.0.1:`port`. Duplicating first means the check and the action apply to the same socket even
// if its number is reused meanwhile.
template <typename Fn>
void forEachLoopbackSocket(int port, Fn fn) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    std::string name = entry.path().filename().string();
    if (std::from_chars(name.data(), name.data() + name.size(), fd).ec != std::errc()) continue;
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) continue;
    sockaddr_in local{};
    socklen_t localLength = sizeof local;
    if (getsockname(copy, reinterpret_cast<sockaddr*>(&local), &localLength) == 0 && local.sin_family == AF_INET &&
        local.sin_addr.s_addr == htonl(INADDR_LOOPBACK) && ntohs(local.sin_port) == port)
      fn(copy);
    close(copy);
  }
}

}  // namespace

void raiseListenBacklog(int port) {
  // Listening again on a listening socket only changes its backlog.
  forEachLoopbackSocket(port, [](int socket) {
    int listening = 0;
    socklen_t flagLength = sizeof listening;
    if (getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flagLength) == 0 && listening)
      listen(socket, SOMAXCONN);
  });
}

void shutDownConnections(int port) {
  forEachLoopbackSocket(port, [](int socket) {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) shutdown(socket, SHUT_RDWR);
  });
}

}  // namespace updateserver
