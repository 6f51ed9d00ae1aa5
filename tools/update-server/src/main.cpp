// update-server --root DIR [--port N] [--key FILE]: serves DIR on 127.0.0.1 until SIGINT or SIGTERM,
// signing the checksums it fills in with the RSA private key in FILE when one is given.
// Prints "listening on 127.0.0.1:PORT" once it accepts connections, so scripts can read the port.
#include <pthread.h>

#include <charconv>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "updateserver/UpdateServer.h"

namespace {

int usage(int code) {
  (code == 0 ? std::cout : std::cerr) << "usage: update-server --root DIR [--port N] [--key FILE]\n";
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  std::filesystem::path root, key;
  int port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return usage(0);
    if (i + 1 >= argc) return usage(2);
    std::string value = argv[++i];
    if (arg == "--root") {
      root = value;
    } else if (arg == "--key") {
      key = value;
    } else if (arg == "--port") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (ec != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) return usage(2);
    } else {
      return usage(2);
    }
  }
  std::error_code ec;
  if (root.empty() || !std::filesystem::is_directory(root, ec)) {
    std::cerr << "update-server: --root must name a folder\n";
    return usage(2);
  }

  // Block the signals before the server starts its threads, so only sigwait below receives them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  updateserver::UpdateServer server;
  try {
    if (!key.empty()) {
      std::ifstream in(key, std::ios::binary);
      std::ostringstream pem;
      pem << in.rdbuf();
      if (!in) throw std::runtime_error("update-server: cannot read the key " + key.string());
      server.signWith(pem.str());
    }
    port = server.start(root, port);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  std::cout << "listening on 127.0.0.1:" << port << std::endl;
  int received = 0;
  sigwait(&signals, &received);
  server.stop();
  return 0;
}
