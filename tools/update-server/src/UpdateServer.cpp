#include "updateserver/UpdateServer.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "AnswerEncoding.h"
#include "ChannelEndpoints.h"
#include "DownloadEndpoints.h"
#include "FaultSwitches.h"
#include "JsonBodies.h"
#include "LoopbackSockets.h"
#include "RequestLog.h"
#include "RequestPaths.h"
#include "ServedFolder.h"
#include "StatsEndpoint.h"
#include "TestEndpoints.h"
#include "UpdateEndpoints.h"

namespace updateserver {
namespace {

// Every open connection holds a worker while it is kept alive, and the engine opens up to 64 to one
// host; stalled requests hold one each too. Leave room for all of them.
constexpr size_t kWorkers = 128;

}  // namespace

struct UpdateServer::Impl {
  ServedFolder folder;
  std::unique_ptr<httplib::Server> server;
  std::thread listener;

  // Each keeps its own state behind its own lock.
  FaultSwitches switches;
  RequestLog requests;
  ChannelEndpoints channels{folder};
  UpdateEndpoints updates{folder, channels};
  StatsEndpoint stats;
  TestEndpoints tests{switches, requests, stats, channels};

  void handle(const httplib::Request& req, httplib::Response& res);
  void route(const httplib::Request& req, httplib::Response& res, const Switch* sw);
};

void UpdateServer::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  // Downloads answer ranges themselves; left in place, the server library would apply them again
  // to whatever body a handler produced.
  const_cast<httplib::Request&>(req).ranges.clear();
  if (startsWith(req.path, "/_test/")) {
    tests.answer(req, res);
  } else {
    requests.record(req);
    SwitchOutcome outcome = switches.apply(req, res);
    if (!outcome.answered) route(req, res, outcome.active ? &*outcome.active : nullptr);
  }
  encodeAnswer(req, res);
}

void UpdateServer::Impl::route(const httplib::Request& req, httplib::Response& res, const Switch* sw) {
  const std::string& path = req.path;
  const bool get = req.method == "GET" || req.method == "HEAD";
  const Switch* truncate = sw && sw->mode == "truncate" ? sw : nullptr;
  const Switch* pace = sw && sw->mode == "pace" ? sw : nullptr;
  bool streamed = false;
  if (path == "/updates" && req.method == "POST") {
    updates.latest(req, res, sw && sw->mode == "wrongChecksum");
  } else if ((path == "/updates/manifest_size" || path == "/manifest_size") && req.method == "POST") {
    updates.manifestSize(req, res);
  } else if (path == "/stats" && req.method == "POST") {
    stats.receive(req, res);
  } else if (path == "/channel_self" && req.method == "GET") {
    channels.list(res);
  } else if (path == "/channel_self" && req.method == "POST") {
    channels.join(req, res);
  } else if (path == "/channel_self" && req.method == "PUT") {
    channels.current(req, res);
  } else if (get && startsWith(path, "/bundles/")) {
    streamed = serveFile(folder.bundles(), path.substr(9), req, res, truncate, pace);
  } else if (get && startsWith(path, "/files/")) {
    streamed = serveFile(folder.files(), path.substr(7), req, res, truncate, pace);
  } else {
    reply(res, 404, errorBody("not_found", "No such endpoint"));
  }
  if (truncate && !streamed) truncateBody(res, *truncate);
}

UpdateServer::UpdateServer() : impl_(std::make_unique<Impl>()) {}

void UpdateServer::signWith(const std::string& privateKeyPem) {
  impl_->updates.signWith(privateKeyPem.empty() ? nullptr : std::make_shared<ChecksumSigner>(privateKeyPem));
}

UpdateServer::~UpdateServer() { stop(); }

int UpdateServer::start(const std::filesystem::path& root, int port) {
  if (impl_->server) throw std::runtime_error("update-server: already running");
  auto server = std::make_unique<httplib::Server>();
  server->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
  // Short, as a safety net: stop() shuts open connections down itself.
  server->set_keep_alive_timeout(1);
  server->set_keep_alive_max_count(1000);
  // Headers and body leave in separate writes; without this, Nagle's algorithm and the client's
  // delayed acknowledgement hold every small answer back by tens of milliseconds.
  server->set_tcp_nodelay(true);
  server->set_payload_max_length(16 * 1024 * 1024);
  // The library's default also sets SO_REUSEPORT, which would let a second server share the port.
  server->set_socket_options([](int sock) {
    int on = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  });
  Impl* impl = impl_.get();
  auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->handle(req, res); };
  server->Get(".*", handler).Post(".*", handler).Put(".*", handler).Delete(".*", handler);
  server->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    reply(res, 500, errorBody("internal_error", "The update server failed on this request"));
  });
  int bound = port == 0 ? server->bind_to_any_port("127.0.0.1") : (server->bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) throw std::runtime_error("update-server: cannot listen on 127.0.0.1:" + std::to_string(port));
  raiseListenBacklog(bound);

  impl_->folder.root = std::filesystem::absolute(root);
  impl_->folder.port = bound;
  impl_->switches.setStopping(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  httplib::Server* raw = server.get();
  impl_->server = std::move(server);
  impl_->listener = std::thread([raw, ended] {
    raw->listen_after_bind();
    *ended = true;
  });
  // stop() is a no-op until the accept loop runs, so wait for it here.
  while (!raw->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

void UpdateServer::stop() {
  if (!impl_->server) return;
  impl_->switches.setStopping(true);
  impl_->server->stop();
  shutDownConnections(impl_->folder.port);
  impl_->listener.join();
  impl_->server.reset();
  impl_->folder.port = 0;
}

int UpdateServer::port() const { return impl_->folder.port; }

std::string UpdateServer::baseUrl() const { return impl_->folder.base(); }

}  // namespace updateserver
