// A port of 127.0.0.1 that nobody listened on a moment ago: bound, then let go. For a service
// the test starts itself on it, or for an address where nothing listens.
//
// It is drawn below the kernel's range of ephemeral ports, so that a service another test starts
// on port 0 (or any outgoing connection) cannot be given it between the test's choice and its use.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>

namespace platform::testing {

namespace detail {

// The port `wanted` (0: one the kernel picks) if it could be bound on 127.0.0.1 just now, else 0.
inline int bindableLoopbackPort(int wanted) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(wanted));
  socklen_t length = sizeof address;
  const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
  if (fd >= 0) ::close(fd);
  return bound ? ntohs(address.sin_port) : 0;
}

}  // namespace detail

inline int freeLoopbackPort() {
  constexpr int kLowest = 10000;
  int ephemeralLow = 0;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeralLow;
  if (ephemeralLow > kLowest + 1000) {
    std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<int> below(kLowest, ephemeralLow - 1);
    for (int attempt = 0; attempt < 64; ++attempt)
      if (const int port = detail::bindableLoopbackPort(below(random))) return port;
  }
  if (const int port = detail::bindableLoopbackPort(0)) return port;
  throw std::runtime_error("no free port on 127.0.0.1");
}

}  // namespace platform::testing
