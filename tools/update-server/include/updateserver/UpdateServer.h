// A small update service for tests and the demo: it answers the engine's HTTP JSON protocol
// (latest bundle, download sizes, statistics, channels, bundle and file downloads) from a folder,
// on 127.0.0.1 only. Test switches, set over HTTP, make chosen paths misbehave (429, slow, stalled,
// 5xx, truncated, wrong checksum, empty, 204). With a private key it signs the checksums it fills
// in. tools/update-server/README.md describes the folder layout, the endpoints and the switches.
//
// Thread-safety: start() and stop() are for one controlling thread; requests are served on the
// server's own threads and may arrive concurrently.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace updateserver {

class UpdateServer {
 public:
  UpdateServer();
  ~UpdateServer();  // stops a running server

  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  // Serves `root` on 127.0.0.1:`port` (0 picks a free port) and returns the port in use.
  // Throws std::runtime_error when the server already runs or the port cannot be bound.
  int start(const std::filesystem::path& root, int port = 0);

  // Stops serving and closes every open connection; stalled and slow requests are released at
  // once. Does nothing when not running.
  void stop();

  // From now on the checksums and manifest file hashes the server fills in are signed with this
  // RSA private key (PEM), the way the engine with the matching public key reads them; the empty
  // text goes back to plain SHA-256. Values written in a latest.json are passed through as they
  // are. Throws std::runtime_error for a text that holds no RSA private key. May be called while
  // the server runs.
  void signWith(const std::string& privateKeyPem);

  int port() const;             // 0 when not running
  std::string baseUrl() const;  // "http://127.0.0.1:<port>"

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace updateserver
