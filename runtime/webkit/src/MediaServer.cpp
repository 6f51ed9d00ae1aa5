#include "MediaServer.h"

#include "runtime/RuntimeLog.h"
#include "runtime/webkit/AppScheme.h"

#include "BundleFileResponder.h"

#include <platform/Boundary.h>

#include <libsoup/soup.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>
#include <system_error>

namespace runtime::webkit {

namespace {

constexpr std::size_t kChunk = 64 * 1024;
// Beyond the limit, at most so many connections at once are answered 503; more are closed unanswered.
constexpr std::size_t kRefusedConnections = 8;
// Out of descriptors with none kept aside, accepting waits this long before it tries again.
constexpr guint kAcceptPauseMs = 250;

gint64 now() { return g_get_monotonic_time(); }
gint64 micros(std::chrono::milliseconds duration) { return static_cast<gint64>(duration.count()) * 1000; }

// "<address>:<port>" of a peer: all the connections come from loopback, each from a port of its own.
std::string peerKey(GSocketAddress* address) {
  if (!G_IS_INET_SOCKET_ADDRESS(address)) return {};
  auto* inet = G_INET_SOCKET_ADDRESS(address);
  char* host = g_inet_address_to_string(g_inet_socket_address_get_address(inet));
  std::string key = std::string(host) + ":" + std::to_string(g_inet_socket_address_get_port(inet));
  g_free(host);
  return key;
}

// A listening TCP socket on 127.0.0.1 at a port the system picks. GLib makes and closes it, so
// the descriptor has one owner from start to end.
GSocket* loopbackListener(int backlog, GError** error) {
  GSocket* socket = g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_STREAM, G_SOCKET_PROTOCOL_TCP, error);
  if (!socket) return nullptr;
  GInetAddress* loopback = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  GSocketAddress* address = g_inet_socket_address_new(loopback, 0);
  g_object_unref(loopback);
  g_socket_set_listen_backlog(socket, backlog);
  const bool listening = g_socket_bind(socket, address, FALSE, error) && g_socket_listen(socket, error);
  g_object_unref(address);
  if (!listening) g_clear_object(&socket);
  return socket;
}

// An answer of `status` whose body says it in words.
// A short text of the folder's path that nobody can take for another folder's by chance.
std::string folderKey(const std::filesystem::path& folder) {
  std::uint64_t hash = 0xcbf29ce484222325u;  // 64-bit FNV-1a
  for (unsigned char c : folder.lexically_normal().string()) hash = (hash ^ c) * 0x100000001b3u;
  char key[17];
  std::snprintf(key, sizeof key, "%016llx", static_cast<unsigned long long>(hash));
  return key;
}

void plainAnswer(SoupServerMessage* msg, guint status) {
  soup_server_message_set_status(msg, status, nullptr);
  const std::string body = std::string(soup_status_get_phrase(status)) + "\n";
  soup_server_message_set_response(msg, "text/plain", SOUP_MEMORY_COPY, body.data(), body.size());
}

// Come back in a second: the server is full, or out of descriptors.
void busyAnswer(SoupServerMessage* msg) {
  soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Retry-After", "1");
  plainAnswer(msg, SOUP_STATUS_SERVICE_UNAVAILABLE);
}

}  // namespace

struct MediaServer::Server {
  struct Connection {
    GSocketConnection* stream = nullptr;  // held; the library closes it
    bool refused = false;                 // beyond the limit: answered 503 and closed
    bool waiting = true;                  // for a request, which has not been read whole yet
    gint64 since = 0;                     // when it began to wait
    gint64 deadline = 0;
  };

  // The body of one answer, read a piece at a time as the library has written the last.
  struct Transfer {
    Server* server;
    FileDescriptor file;
    std::uint64_t offset;
    std::uint64_t left;
  };

  Folder folder;
  Missed missed;
  std::string prefix;  // "/<token>/"
  Limits limits;
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GSocket* listener = nullptr;
  SoupServer* soup = nullptr;
  GSource* accepting = nullptr;
  GSource* pause = nullptr;
  GSource* deadlines = nullptr;
  int spare = -1;  // a descriptor kept aside, given up to accept one connection to refuse when out of them
  bool shortageLogged = false;
  std::map<std::string, Connection> connections;

  ~Server() {
    if (listener) g_object_unref(listener);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  void run();
  void keepConnectionsAlive();
  void startAccepting();
  void pauseAccepting(bool outOfDescriptors);
  gboolean acceptOne();
  void admit(GSocket* socket, bool refuse);
  void close(std::map<std::string, Connection>::iterator it);
  void sweep();
  void setDeadline(Connection& connection, gint64 deadline);
  void expireDeadlines();
  Connection* find(SoupServerMessage* msg);

  void started(SoupServerMessage* msg);
  void read(SoupServerMessage* msg);
  void answer(SoupServerMessage* msg, const char* path);
  void sendFile(SoupServerMessage* msg, BundleFileResponder::Answer file);
  static void sendPiece(SoupServerMessage* msg, Transfer& transfer);
};

void MediaServer::Server::run() {
  pthread_setname_np(pthread_self(), "media-server");
  g_main_context_push_thread_default(context);
  // Paths come as the request has them, percent-escapes and all: resolveRequestPath decodes them
  // once, as the app scheme's.
  soup = soup_server_new("server-header", nullptr, "raw-paths", TRUE, nullptr);
  soup_server_add_handler(
      soup, nullptr,
      [](SoupServer*, SoupServerMessage* msg, const char* path, GHashTable*, gpointer data) {
        static_cast<Server*>(data)->answer(msg, path);
      },
      this, nullptr);
  g_signal_connect(soup, "request-started", G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer data) {
                     static_cast<Server*>(data)->started(msg);
                   }),
                   this);
  g_signal_connect(soup, "request-read", G_CALLBACK(+[](SoupServer*, SoupServerMessage* msg, gpointer data) {
                     static_cast<Server*>(data)->read(msg);
                   }),
                   this);
  keepConnectionsAlive();

  static GSourceFuncs kDeadlineFuncs = {
      nullptr, nullptr,
      [](GSource* source, GSourceFunc callback, gpointer data) -> gboolean {
        g_source_set_ready_time(source, -1);
        return callback(data);
      },
      nullptr, nullptr, nullptr};
  deadlines = g_source_new(&kDeadlineFuncs, sizeof(GSource));
  g_source_set_callback(
      deadlines,
      [](gpointer data) -> gboolean {
        static_cast<Server*>(data)->expireDeadlines();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  g_source_attach(deadlines, context);

  spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
  startAccepting();
  g_main_loop_run(loop);

  if (accepting) g_source_destroy(accepting);
  if (pause) g_source_destroy(pause);
  g_source_destroy(deadlines);
  for (GSource* source : {accepting, pause, deadlines})
    if (source) g_source_unref(source);
  while (!connections.empty()) close(connections.begin());
  soup_server_disconnect(soup);
  g_object_unref(soup);
  while (g_main_context_iteration(context, FALSE)) {
  }
  if (spare >= 0) ::close(spare);
  g_main_context_pop_thread_default(context);
}

// The library keeps a connection open after an answer only while it listens itself. It is given a
// listener that takes no connection (shut down at once), so that those accepted here stay open.
void MediaServer::Server::keepConnectionsAlive() {
  GSocket* socket = loopbackListener(1, nullptr);
  if (!socket) {
    runtime::logWarning("The media server closes each connection after one answer: no listener for the library");
    return;
  }
  soup_server_listen_socket(soup, socket, static_cast<SoupServerListenOptions>(0), nullptr);
  g_socket_shutdown(socket, TRUE, TRUE, nullptr);
  g_object_unref(socket);
}

void MediaServer::Server::startAccepting() {
  accepting = g_socket_create_source(listener, G_IO_IN, nullptr);
  g_source_set_callback(accepting, G_SOURCE_FUNC(+[](GSocket*, GIOCondition, gpointer data) -> gboolean {
                          return static_cast<Server*>(data)->acceptOne();
                        }),
                        this, nullptr);
  g_source_attach(accepting, context);
}

// The listener stays readable while a connection waits, so a loop that cannot take it would spin.
void MediaServer::Server::pauseAccepting(bool outOfDescriptors) {
  if (outOfDescriptors && !shortageLogged)
    runtime::logError("The media server is out of descriptors: new connections wait until some are free");
  shortageLogged = shortageLogged || outOfDescriptors;
  g_source_unref(std::exchange(accepting, nullptr));  // destroyed as its callback returns
  pause = g_timeout_source_new(kAcceptPauseMs);
  g_source_set_callback(
      pause,
      [](gpointer data) -> gboolean {
        auto* server = static_cast<Server*>(data);
        g_source_unref(std::exchange(server->pause, nullptr));
        server->startAccepting();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
  g_source_attach(pause, context);
}

gboolean MediaServer::Server::acceptOne() {
  sweep();
  if (spare < 0) spare = open("/dev/null", O_RDONLY | O_CLOEXEC);
  GError* error = nullptr;
  GSocket* socket = g_socket_accept(listener, nullptr, &error);
  if (socket) {
    shortageLogged = false;
    admit(socket, false);
    g_object_unref(socket);
    return G_SOURCE_CONTINUE;
  }
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_WOULD_BLOCK)) {
    g_error_free(error);
    return G_SOURCE_CONTINUE;
  }
  const bool outOfDescriptors = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TOO_MANY_OPEN_FILES);
  g_error_free(error);
  // The one kept aside lets one connection in, to be told to come back.
  if (outOfDescriptors && spare >= 0) {
    ::close(std::exchange(spare, -1));
    socket = g_socket_accept(listener, nullptr, nullptr);
  }
  if (!socket) {
    pauseAccepting(outOfDescriptors);
    return G_SOURCE_REMOVE;
  }
  admit(socket, true);
  g_object_unref(socket);
  return G_SOURCE_CONTINUE;
}

void MediaServer::Server::admit(GSocket* socket, bool refuse) {
  // Each answer's head and body go out at once, never held back for the peer's acknowledgement.
  g_socket_set_option(socket, IPPROTO_TCP, TCP_NODELAY, TRUE, nullptr);
  GSocketAddress* local = g_socket_get_local_address(socket, nullptr);
  GSocketAddress* remote = g_socket_get_remote_address(socket, nullptr);
  const std::string key = remote ? peerKey(remote) : "";
  bool refused = refuse;
  std::size_t serving = 0, refusing = 0;
  for (const auto& [k, c] : connections) ++(c.refused ? refusing : serving);
  if (!refused && serving >= limits.connections) {
    // The place of the connection that has waited longest for a request, if one waits.
    auto oldest = connections.end();
    for (auto it = connections.begin(); it != connections.end(); ++it)
      if (!it->second.refused && it->second.waiting && (oldest == connections.end() || it->second.since < oldest->second.since))
        oldest = it;
    if (oldest != connections.end()) close(oldest);
    else refused = true;
  }
  if (key.empty() || !local || connections.count(key) || (refused && refusing >= kRefusedConnections)) {
    g_socket_close(socket, nullptr);
  } else {
    Connection& connection = connections[key];
    connection.stream = g_socket_connection_factory_create_connection(socket);
    connection.refused = refused;
    connection.waiting = true;
    connection.since = now();
    setDeadline(connection, connection.since + micros(limits.head));
    soup_server_accept_iostream(soup, G_IO_STREAM(connection.stream), local, remote, nullptr);
  }
  if (local) g_object_unref(local);
  if (remote) g_object_unref(remote);
}

// Shut down, not closed: the library closes the descriptor once it sees the end, so that its number
// is never reused under it.
void MediaServer::Server::close(std::map<std::string, Connection>::iterator it) {
  g_socket_shutdown(g_socket_connection_get_socket(it->second.stream), TRUE, TRUE, nullptr);
  g_object_unref(it->second.stream);
  connections.erase(it);
}

// Connections the library has closed give their places back.
void MediaServer::Server::sweep() {
  for (auto it = connections.begin(); it != connections.end();) {
    if (!g_socket_is_closed(g_socket_connection_get_socket(it->second.stream))) {
      ++it;
      continue;
    }
    g_object_unref(it->second.stream);
    it = connections.erase(it);
  }
}

void MediaServer::Server::setDeadline(Connection& connection, gint64 deadline) {
  connection.deadline = deadline;
  const gint64 next = g_source_get_ready_time(deadlines);
  if (next < 0 || next > deadline) g_source_set_ready_time(deadlines, deadline);
}

void MediaServer::Server::expireDeadlines() {
  const gint64 at = now();
  gint64 next = -1;
  for (auto it = connections.begin(); it != connections.end();) {
    if (it->second.deadline <= at) {
      close(it++);
      continue;
    }
    if (next < 0 || it->second.deadline < next) next = it->second.deadline;
    ++it;
  }
  g_source_set_ready_time(deadlines, next);
}

MediaServer::Server::Connection* MediaServer::Server::find(SoupServerMessage* msg) {
  auto it = connections.find(peerKey(soup_server_message_get_remote_address(msg)));
  return it == connections.end() ? nullptr : &it->second;
}

// A connection begins to wait for its next request.
void MediaServer::Server::started(SoupServerMessage* msg) {
  // A request's body is never used: it is read and let go of as it comes.
  soup_message_body_set_accumulate(soup_server_message_get_request_body(msg), FALSE);
  g_signal_connect(msg, "disconnected", G_CALLBACK(+[](SoupServerMessage*, gpointer data) {
                     static_cast<Server*>(data)->sweep();
                   }),
                   this);
  Connection* connection = find(msg);
  if (!connection || connection->waiting) return;
  connection->waiting = true;
  connection->since = now();
  setDeadline(*connection, connection->since + micros(limits.head));
}

// The request has been read whole: from now on its answer must go on.
void MediaServer::Server::read(SoupServerMessage* msg) {
  Connection* connection = find(msg);
  if (!connection) return;
  connection->waiting = false;
  setDeadline(*connection, now() + micros(limits.idle));
}

void MediaServer::Server::answer(SoupServerMessage* msg, const char* path) {
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  SoupMessageHeaders* request = soup_server_message_get_request_headers(msg);
  auto header = [&](const char* name) -> std::string_view {
    const char* value = soup_message_headers_get_one(request, name);
    return value ? value : "";
  };
  // The page of the app origin may use what it is answered as its own (draw a video on a canvas,
  // play it through WebAudio, ask with credentials), as from a web server that grants its origin;
  // no other origin is granted anything.
  soup_message_headers_append(headers, "Vary", "Origin");
  const bool granted = header("Origin") == kAppOrigin;
  if (granted) {
    soup_message_headers_replace(headers, "Access-Control-Allow-Origin", kAppOrigin);
    soup_message_headers_replace(headers, "Access-Control-Allow-Credentials", "true");
    soup_message_headers_replace(headers, "Access-Control-Expose-Headers",
                                 "Content-Range, Content-Length, Accept-Ranges, ETag, Last-Modified");
  }
  const Connection* connection = find(msg);
  if (connection && connection->refused) {
    soup_message_headers_replace(headers, "Connection", "close");
    return busyAnswer(msg);
  }
  const std::string_view method = soup_server_message_get_method(msg);
  if (method == "OPTIONS") {
    // A preflight: what a request of the page may carry.
    if (granted && !header("Access-Control-Request-Method").empty()) {
      soup_message_headers_replace(headers, "Access-Control-Allow-Methods", "GET, HEAD");
      soup_message_headers_replace(headers, "Access-Control-Allow-Headers", "Range, If-Range");
      soup_message_headers_replace(headers, "Access-Control-Max-Age", "600");
    }
    soup_message_headers_replace(headers, "Allow", "GET, HEAD, OPTIONS");
    soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
    return;
  }
  if (method != "GET" && method != "HEAD") {
    soup_message_headers_replace(headers, "Allow", "GET, HEAD, OPTIONS");
    return plainAnswer(msg, SOUP_STATUS_METHOD_NOT_ALLOWED);
  }
  const std::string_view target = path;
  BundleFileResponder::Answer file;
  const auto served = target.compare(0, prefix.size(), prefix) == 0 ? folder() : std::nullopt;
  const std::string key = served ? folderKey(*served) + "/" : "";
  std::string_view filePath;  // from the folder's root, when the request names the current folder
  if (served && target.compare(prefix.size(), key.size(), key) == 0) {
    filePath = target.substr(prefix.size() + key.size() - 1);
    file = BundleFileResponder::answer(*served, {method, filePath, header("Range"), header("If-Range")},
                                       BundleFileResponder::Files::media);
  }
  switch (file.kind) {
    case BundleFileResponder::Answer::Kind::file:
      return sendFile(msg, std::move(file));
    case BundleFileResponder::Answer::Kind::unavailable:
      return busyAnswer(msg);
    case BundleFileResponder::Answer::Kind::missing:
    case BundleFileResponder::Answer::Kind::notMedia:
      plainAnswer(msg, SOUP_STATUS_NOT_FOUND);
      // Named by the app URL the page wrote: this server's own URLs carry its token.
      if (!filePath.empty() && missed)
        platform::atBoundary("the media server's missing file", [&] {
          missed(kAppOrigin + std::string(filePath), file.kind == BundleFileResponder::Answer::Kind::notMedia);
        });
      return;
  }
}

void MediaServer::Server::sendFile(SoupServerMessage* msg, BundleFileResponder::Answer file) {
  const AppFileResponse& plan = file.response;
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(msg);
  soup_server_message_set_status(msg, static_cast<guint>(plan.status), plan.reason.c_str());
  for (const auto& [name, value] : plan.headers) soup_message_headers_replace(headers, name.c_str(), value.c_str());
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (plan.length == 0) return soup_message_body_complete(body);
  // Each piece is let go of once written, and the next read then.
  soup_message_body_set_accumulate(body, FALSE);
  auto* transfer = new Transfer{this, std::move(file.body), plan.offset, plan.length};
  g_signal_connect_data(
      msg, "wrote-chunk", G_CALLBACK(+[](SoupServerMessage* msg, gpointer data) {
        auto& transfer = *static_cast<Transfer*>(data);
        if (Connection* connection = transfer.server->find(msg))
          connection->deadline = now() + micros(transfer.server->limits.idle);
        sendPiece(msg, transfer);
      }),
      transfer, [](gpointer data, GClosure*) { delete static_cast<Transfer*>(data); }, static_cast<GConnectFlags>(0));
  sendPiece(msg, *transfer);
}

void MediaServer::Server::sendPiece(SoupServerMessage* msg, Transfer& transfer) {
  SoupMessageBody* body = soup_server_message_get_response_body(msg);
  if (transfer.left == 0) return soup_message_body_complete(body);
  const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(transfer.left, kChunk));
  auto* piece = static_cast<char*>(g_malloc(size));
  ssize_t got;
  do got = pread(transfer.file.get(), piece, size, static_cast<off_t>(transfer.offset));
  while (got < 0 && errno == EINTR);
  if (got <= 0) {
    g_free(piece);
    // The file was cut short meanwhile: its length was promised, so the connection ends.
    Server& server = *transfer.server;
    auto it = server.connections.find(peerKey(soup_server_message_get_remote_address(msg)));
    if (it != server.connections.end()) server.close(it);
    return;
  }
  transfer.offset += static_cast<std::uint64_t>(got);
  transfer.left -= static_cast<std::uint64_t>(got);
  soup_message_body_append_take(body, reinterpret_cast<guchar*>(piece), static_cast<gsize>(got));
}

std::string MediaServer::folderBase(const std::string& baseURL, const std::filesystem::path& folder) {
  return baseURL + folderKey(folder) + "/";
}

MediaServer::MediaServer(Folder folder, std::string token, Limits limits, Missed missed)
    : server_(std::make_unique<Server>()) {
  server_->folder = std::move(folder);
  server_->missed = std::move(missed);
  server_->prefix = "/" + token + "/";
  server_->limits = limits;
  GError* error = nullptr;
  server_->listener = loopbackListener(64, &error);
  GSocketAddress* local = server_->listener ? g_socket_get_local_address(server_->listener, &error) : nullptr;
  if (!local) {
    const std::string message = error->message;
    const bool outOfDescriptors = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TOO_MANY_OPEN_FILES);
    g_error_free(error);
    g_clear_object(&server_->listener);
    throw std::system_error(outOfDescriptors ? std::make_error_code(std::errc::too_many_files_open)
                                             : std::make_error_code(std::errc::io_error),
                            "media server on 127.0.0.1: " + message);
  }
  const guint16 port = g_inet_socket_address_get_port(G_INET_SOCKET_ADDRESS(local));
  g_object_unref(local);
  baseURL_ = "http://127.0.0.1:" + std::to_string(port) + "/" + token + "/";
  // std::system_error when the thread cannot start: the caller goes on without the server.
  thread_ = std::thread([server = server_.get()] { server->run(); });
}

MediaServer::~MediaServer() {
  GSource* stop = g_idle_source_new();
  g_source_set_callback(
      stop,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      server_->loop, nullptr);
  g_source_attach(stop, server_->context);
  g_source_unref(stop);
  thread_.join();
}

}  // namespace runtime::webkit
