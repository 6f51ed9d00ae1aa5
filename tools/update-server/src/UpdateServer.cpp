#include "updateserver/UpdateServer.h"

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <vector>

namespace updateserver {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

constexpr size_t kChunk = 64 * 1024;
// Every open connection holds a worker while it is kept alive, and the engine opens up to 64 to one
// host; stalled requests hold one each too. Leave room for all of them.
constexpr size_t kWorkers = 128;
constexpr const char* kJsonType = "application/json";

json errorBody(const std::string& error, const std::string& message) {
  return {{"error", error}, {"message", message}};
}

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  // Recorded request bodies and headers are raw bytes; never let them break the answer.
  res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), kJsonType);
}

std::string text(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool flag(const json& object, const char* key, bool fallback) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Channel names from requests become folder names, so they are held to a plain alphabet.
bool isPlainName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '.' || c == '-' || c == '_'; });
}

// Resolves a relative path taken from a request inside `base`. None when it could leave it: empty,
// absolute, with "." or ".." or empty components, backslashes, NUL, or a link that points outside.
std::optional<fs::path> resolveInside(const fs::path& base, std::string_view rel) {
  if (rel.empty() || rel.find('\0') != rel.npos || rel.find('\\') != rel.npos) return std::nullopt;
  for (size_t start = 0;;) {
    size_t end = rel.find('/', start);
    std::string_view part = rel.substr(start, end == rel.npos ? rel.npos : end - start);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    if (end == rel.npos) break;
    start = end + 1;
  }
  fs::path path = base / fs::path(std::string(rel));
  std::error_code ec;
  if (fs::exists(path, ec)) {
    std::error_code baseEc;
    fs::path real = fs::canonical(path, ec);
    fs::path realBase = fs::canonical(base, baseEc);
    if (ec || baseEc) return std::nullopt;
    fs::path inside = real.lexically_relative(realBase);
    if (inside.empty() || *inside.begin() == "..") return std::nullopt;
  }
  return path;
}

std::optional<std::string> percentDecode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    unsigned value = 0;
    if (i + 2 >= in.size() ||
        std::from_chars(in.data() + i + 1, in.data() + i + 3, value, 16).ptr != in.data() + i + 3) {
      return std::nullopt;
    }
    out += static_cast<char>(value);
    i += 2;
  }
  return out;
}

std::string percentEncodePath(std::string_view in) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Lower-case hexadecimal SHA-256 of a file, read in chunks; empty when it cannot be read.
std::string sha256Hex(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return {};
  std::vector<char> buffer(kChunk);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1) return {};
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

// A checksum text that differs from `checksum` in its first character (or 64 zeros for none).
std::string wrongChecksum(std::string checksum) {
  if (checksum.empty()) return std::string(64, '0');
  checksum[0] = checksum[0] == '0' ? '1' : '0';
  return checksum;
}

std::optional<uint64_t> parseNumber(std::string_view s) {
  uint64_t value = 0;
  if (s.empty() || std::from_chars(s.data(), s.data() + s.size(), value).ptr != s.data() + s.size()) {
    return std::nullopt;
  }
  return value;
}

struct Slice {
  uint64_t start = 0;
  uint64_t length = 0;
  bool partial = false;
};

// Reads one "bytes=" range against `size`. A missing, multi-part or reversed range is ignored and
// the whole file is sent; a range starting at or past the end gives none (416).
std::optional<Slice> sliceFor(const std::string& header, uint64_t size) {
  const Slice whole{0, size, false};
  if (!startsWith(header, "bytes=") || header.find(',') != header.npos) return whole;
  std::string_view spec = std::string_view(header).substr(6);
  size_t dash = spec.find('-');
  if (dash == spec.npos) return whole;
  auto first = parseNumber(spec.substr(0, dash));
  auto last = parseNumber(spec.substr(dash + 1));
  if (dash == 0) {  // "bytes=-N": the last N bytes
    if (!last) return whole;
    if (*last == 0 || size == 0) return std::nullopt;
    uint64_t n = std::min(*last, size);
    return Slice{size - n, n, true};
  }
  if (!first) return whole;
  if (*first >= size) return std::nullopt;
  uint64_t end = size - 1;
  if (dash + 1 < spec.size()) {
    if (!last || *last < *first) return whole;
    end = std::min(*last, size - 1);
  }
  return Slice{*first, end - *first + 1, true};
}

const std::vector<std::string> kModes = {"429",           "status", "slow",      "stall", "truncate",
                                         "wrongChecksum", "empty",  "noContent", "off"};

// Checks a switch as set over HTTP, so that answering with it later cannot fail on a wrong type.
std::string switchProblem(const json& s) {
  if (!s.is_object()) return "switch must be a JSON object";
  if (!s.contains("path") || !s["path"].is_string() || !startsWith(s["path"].get<std::string>(), "/")) {
    return "\"path\" must be a text starting with /";
  }
  if (!s.contains("mode") || !s["mode"].is_string() ||
      std::find(kModes.begin(), kModes.end(), s["mode"].get<std::string>()) == kModes.end()) {
    return "\"mode\" must be one of 429, status, slow, stall, truncate, wrongChecksum, empty, noContent, off";
  }
  for (const char* key : {"method", "error", "message", "contentType"}) {
    if (s.contains(key) && !s[key].is_string()) return std::string("\"") + key + "\" must be a text";
  }
  for (const char* key : {"delayMs", "bytes", "times"}) {
    if (s.contains(key) && !s[key].is_number_unsigned()) {
      return std::string("\"") + key + "\" must be a non-negative integer";
    }
  }
  if (s.contains("status") && (!s["status"].is_number_integer() || s["status"] < 100 || s["status"] > 599)) {
    return "\"status\" must be an HTTP status";
  }
  if (s.contains("retryAfter") && !s["retryAfter"].is_string() && !s["retryAfter"].is_number()) {
    return "\"retryAfter\" must be a number or a text";
  }
  return {};
}

struct Switch {
  std::string path;    // exact, or a prefix when it ends in '/'
  std::string method;  // empty: every method
  std::string mode;
  json options;            // the switch as set; each mode reads its own keys
  int64_t remaining = -1;  // requests still to affect; -1 until reset

  bool matches(const httplib::Request& req) const {
    bool pathMatches = path.back() == '/' ? startsWith(req.path, path) : req.path == path;
    return pathMatches && (method.empty() || method == req.method);
  }
};

struct CachedHash {
  fs::file_time_type time;
  uintmax_t size = 0;
  std::string hex;
};

// Calls `fn` with a private duplicate of each of this process's IPv4 sockets bound to
// 127.0.0.1:`port`. Duplicating first means the check and the action apply to the same socket even
// if its number is reused meanwhile.
template <typename Fn>
void forEachLoopbackSocket(int port, Fn fn) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd", ec)) {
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

// Raises the accept queue of this process's listening socket on 127.0.0.1:`port`. The server
// library listens with a backlog of 5, so a client opening a dozen connections at once (a manifest
// download, curl --parallel) has some of its handshakes dropped and retried a second later.
// Listening again on a listening socket only changes its backlog.
void raiseListenBacklog(int port) {
  forEachLoopbackSocket(port, [](int socket) {
    int listening = 0;
    socklen_t flagLength = sizeof listening;
    if (getsockopt(socket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flagLength) == 0 && listening)
      listen(socket, SOMAXCONN);
  });
}

// Shuts down this process's accepted connections on 127.0.0.1:`port`. The server library only
// notices an idle keep-alive connection after its keep-alive time, and its stop waits for that;
// a shut-down socket ends the wait at once.
void shutDownConnections(int port) {
  forEachLoopbackSocket(port, [](int socket) {
    sockaddr_in peer{};
    socklen_t peerLength = sizeof peer;
    if (getpeername(socket, reinterpret_cast<sockaddr*>(&peer), &peerLength) == 0) shutdown(socket, SHUT_RDWR);
  });
}

}  // namespace

struct UpdateServer::Impl {
  fs::path root;  // set by start() before any worker runs
  int port = 0;
  std::unique_ptr<httplib::Server> server;
  std::thread listener;

  std::mutex mutex;  // guards everything below
  std::condition_variable wake;
  bool stopping = false;
  uint64_t generation = 0;  // counts resets; a stalled request waits for the next one
  std::vector<Switch> switches;
  json stats = json::array();                         // every /stats payload, in arrival order
  json requests = json::object();                     // the last request per path, with a count
  std::map<std::string, std::string> deviceChannels;  // device_id -> channel joined by itself
  std::map<std::string, CachedHash> hashes;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }

  void handle(const httplib::Request& req, httplib::Response& res);
  void handleTest(const httplib::Request& req, httplib::Response& res);
  void record(const httplib::Request& req);
  bool answerFixed(const Switch& sw, httplib::Response& res);
  void route(const httplib::Request& req, httplib::Response& res, const Switch* sw);

  void latest(const httplib::Request& req, httplib::Response& res, bool wrong);
  void manifestSize(const httplib::Request& req, httplib::Response& res);
  void receiveStats(const httplib::Request& req, httplib::Response& res);
  void setChannel(const json& info, httplib::Response& res);
  void getChannel(const json& info, httplib::Response& res);
  bool serveFile(const fs::path& base, const std::string& rel, const httplib::Request& req, httplib::Response& res,
                 const Switch* truncate);

  json channels() const;
  std::string checksumOf(const fs::path& file);
  std::optional<fs::path> fileForUrl(const std::string& url) const;
};

namespace {

std::optional<json> parseObject(const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_object()) return body;
  reply(res, 400, errorBody("invalid_json", "Request body is not a JSON object"));
  return std::nullopt;
}

const json* findChannel(const json& list, const std::string& name) {
  for (const json& entry : list) {
    if (entry.is_object() && text(entry, "name") == name) return &entry;
  }
  return nullptr;
}

const json* publicChannel(const json& list) {
  for (const json& entry : list) {
    if (entry.is_object() && flag(entry, "public", false)) return &entry;
  }
  return nullptr;
}

// Sends the first bytes of `res`'s body under the Content-Length of the whole, then drops the
// connection, as a server that dies mid-answer does.
void truncateBody(httplib::Response& res, const json& options) {
  auto body = std::make_shared<std::string>(std::move(res.body));
  res.body.clear();
  std::string type = res.get_header_value("Content-Type");
  res.headers.erase("Content-Type");
  uint64_t declared = std::max<uint64_t>(body->size(), 1);
  uint64_t cut = std::min<uint64_t>(options.value("bytes", declared / 2), declared - 1);
  res.set_content_provider(declared, type.empty() ? kJsonType : type,
                           [body, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (offset >= cut) return false;
                             return sink.write(body->data() + offset, std::min<uint64_t>(length, cut - offset));
                           });
}

}  // namespace

void UpdateServer::Impl::handle(const httplib::Request& req, httplib::Response& res) {
  // Downloads answer ranges themselves; left in place, the server library would apply them again
  // to whatever body a handler produced.
  const_cast<httplib::Request&>(req).ranges.clear();
  if (startsWith(req.path, "/_test/")) return handleTest(req, res);
  std::optional<Switch> active;
  uint64_t seenGeneration = 0;
  {
    std::lock_guard lock(mutex);
    record(req);
    for (auto it = switches.begin(); it != switches.end(); ++it) {
      if (!it->matches(req)) continue;
      active = *it;
      if (it->remaining > 0 && --it->remaining == 0) switches.erase(it);
      break;
    }
    seenGeneration = generation;
  }
  if (active && active->mode == "stall") {
    std::unique_lock lock(mutex);
    wake.wait(lock, [&] { return stopping || generation != seenGeneration; });
    if (stopping) return reply(res, 503, errorBody("stopping", "Server is stopping"));
    active.reset();  // released by a reset: answer as if never switched
  } else if (active && active->mode == "slow") {
    std::unique_lock lock(mutex);
    auto delay = std::chrono::milliseconds(active->options.value("delayMs", uint64_t{1000}));
    if (wake.wait_for(lock, delay, [&] { return stopping; })) {
      return reply(res, 503, errorBody("stopping", "Server is stopping"));
    }
  } else if (active && answerFixed(*active, res)) {
    return;
  }
  route(req, res, active ? &*active : nullptr);
}

void UpdateServer::Impl::record(const httplib::Request& req) {
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    // The server library files the peer's addresses among the headers; they were never sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
    headers[name] = value;
  }
  json query = json::object();
  for (const auto& [name, value] : req.params) query[name] = value;
  json& entry = requests[req.path];
  int64_t count = entry.is_object() ? entry.value("count", int64_t{0}) : 0;
  entry = {{"method", req.method}, {"headers", headers}, {"query", query}, {"body", req.body}, {"count", count + 1}};
}

bool UpdateServer::Impl::answerFixed(const Switch& sw, httplib::Response& res) {
  const json& o = sw.options;
  auto send = [&](int status, const json& body) {
    res.status = status;
    if (body.is_string()) {
      res.set_content(body.get<std::string>(), o.value("contentType", std::string("text/plain")));
    } else {
      res.set_content(body.dump(), o.value("contentType", std::string(kJsonType)));
    }
  };
  if (sw.mode == "429") {
    if (o.contains("retryAfter")) {
      res.set_header("Retry-After",
                     o["retryAfter"].is_string() ? o["retryAfter"].get<std::string>() : o["retryAfter"].dump());
    }
    json body = errorBody(o.value("error", std::string("too_many_requests")),
                          o.value("message", std::string("Too many requests")));
    json moreInfo = json::object();
    for (const char* key : {"retryAfterSeconds", "rateLimitResetAt"}) {
      if (o.contains(key)) moreInfo[key] = o[key];
    }
    if (!moreInfo.empty()) body["moreInfo"] = moreInfo;
    send(429, o.contains("body") ? o["body"] : body);
    return true;
  }
  if (sw.mode == "status") {
    send(o.value("status", 500), o.contains("body") ? o["body"] : errorBody("server_error", "Internal server error"));
    return true;
  }
  if (sw.mode == "empty") {
    res.status = 200;
    return true;
  }
  if (sw.mode == "noContent") {
    res.status = 204;
    return true;
  }
  return false;
}

void UpdateServer::Impl::route(const httplib::Request& req, httplib::Response& res, const Switch* sw) {
  const std::string& path = req.path;
  const bool get = req.method == "GET" || req.method == "HEAD";
  const Switch* truncate = sw && sw->mode == "truncate" ? sw : nullptr;
  bool streamed = false;
  if (path == "/updates" && req.method == "POST") {
    latest(req, res, sw && sw->mode == "wrongChecksum");
  } else if ((path == "/updates/manifest_size" || path == "/manifest_size") && req.method == "POST") {
    manifestSize(req, res);
  } else if (path == "/stats" && req.method == "POST") {
    receiveStats(req, res);
  } else if (path == "/channel_self" && req.method == "GET") {
    reply(res, 200, channels());
  } else if (path == "/channel_self" && (req.method == "POST" || req.method == "PUT")) {
    auto info = parseObject(req, res);
    if (info && req.method == "POST") setChannel(*info, res);
    if (info && req.method == "PUT") getChannel(*info, res);
  } else if (get && startsWith(path, "/bundles/")) {
    streamed = serveFile(root / "bundles", path.substr(9), req, res, truncate);
  } else if (get && startsWith(path, "/files/")) {
    streamed = serveFile(root / "files", path.substr(7), req, res, truncate);
  } else {
    reply(res, 404, errorBody("not_found", "No such endpoint"));
  }
  if (truncate && !streamed) truncateBody(res, truncate->options);
}

void UpdateServer::Impl::latest(const httplib::Request& req, httplib::Response& res, bool wrong) {
  auto info = parseObject(req, res);
  if (!info) return;
  // The engine puts an explicit channel under "defaultChannel"; "channel" is honoured as well.
  std::string channel = text(*info, "channel");
  if (channel.empty()) channel = text(*info, "defaultChannel");
  if (channel.empty()) {
    std::lock_guard lock(mutex);
    auto it = deviceChannels.find(text(*info, "device_id"));
    if (it != deviceChannels.end()) channel = it->second;
  }
  if (channel.empty()) {
    json list = channels();
    const json* open = publicChannel(list);
    channel = open ? text(*open, "name") : "production";
  }
  if (!isPlainName(channel)) return reply(res, 400, errorBody("invalid_channel", "Channel name is not valid"));

  std::ifstream in(root / "channels" / channel / "latest.json");
  if (!in) return reply(res, 404, errorBody("no_channel", "No bundle for channel " + channel));
  json offer = json::parse(in, nullptr, false);
  if (!offer.is_object() || !offer.contains("version") || !offer["version"].is_string() ||
      (offer.contains("manifest") && !offer["manifest"].is_array())) {
    return reply(res, 500, errorBody("bad_channel_file", "latest.json of channel " + channel + " is not valid"));
  }
  std::string version = offer["version"];
  if (text(*info, "version_name") == version) {
    return reply(
        res, 200,
        {{"kind", "up_to_date"}, {"error", "no_new_version_available"}, {"message", "No new version available"}});
  }

  std::string bundle = offer.contains("bundle") ? text(offer, "bundle") : version + ".zip";
  offer.erase("bundle");
  if (!offer.contains("url")) offer["url"] = base() + "/bundles/" + percentEncodePath(bundle);
  if (!offer.contains("checksum")) {
    auto file = resolveInside(root / "bundles", bundle);
    offer["checksum"] = file ? checksumOf(*file) : "";
  }
  if (wrong && offer["checksum"].is_string()) offer["checksum"] = wrongChecksum(offer["checksum"]);
  if (offer.contains("manifest")) {
    json entries = json::array();
    for (json entry : offer["manifest"]) {
      if (!entry.is_object()) return reply(res, 500, errorBody("bad_channel_file", "manifest entries must be objects"));
      std::string file = entry.contains("file") ? text(entry, "file") : text(entry, "file_name");
      entry.erase("file");
      if (!entry.contains("download_url")) entry["download_url"] = base() + "/files/" + percentEncodePath(file);
      if (!entry.contains("file_hash")) {
        auto path = resolveInside(root / "files", file);
        entry["file_hash"] = path ? checksumOf(*path) : "";
      }
      if (wrong && entry["file_hash"].is_string()) entry["file_hash"] = wrongChecksum(entry["file_hash"]);
      entries.push_back(std::move(entry));
    }
    offer["manifest"] = std::move(entries);
  }
  reply(res, 200, offer);
}

void UpdateServer::Impl::manifestSize(const httplib::Request& req, httplib::Response& res) {
  auto info = parseObject(req, res);
  if (!info) return;
  auto manifest = info->find("manifest");
  if (manifest == info->end() || !manifest->is_array()) {
    return reply(res, 400, errorBody("invalid_manifest", "\"manifest\" must be an array"));
  }
  json files = json::array();
  uint64_t total = 0, known = 0;
  for (const json& entry : *manifest) {
    std::string hash = text(entry, "file_hash");
    std::error_code ec;
    auto file = fileForUrl(text(entry, "download_url"));
    if ((!file || !fs::is_regular_file(*file, ec)) && isPlainName(hash)) file = resolveInside(root / "files", hash);
    bool found = file && fs::is_regular_file(*file, ec);
    uint64_t size = found ? fs::file_size(*file, ec) : 0;
    if (ec) size = 0;
    total += size;
    known += found ? 1 : 0;
    files.push_back({{"file_name", text(entry, "file_name")}, {"file_hash", hash}, {"size", size}, {"known", found}});
  }
  reply(res, 200,
        {{"totalSize", total}, {"knownFiles", known}, {"unknownFiles", manifest->size() - known}, {"files", files}});
}

void UpdateServer::Impl::receiveStats(const httplib::Request& req, httplib::Response& res) {
  // Batches are arrays; the one-time rate-limit report is a single object.
  json payload = json::parse(req.body, nullptr, false);
  if (!payload.is_array() && !payload.is_object()) {
    return reply(res, 400, errorBody("invalid_json", "Statistics must be a JSON array or object"));
  }
  {
    std::lock_guard lock(mutex);
    stats.push_back(std::move(payload));
  }
  reply(res, 200, {{"status", "ok"}});
}

void UpdateServer::Impl::setChannel(const json& info, httplib::Response& res) {
  std::string name = text(info, "channel");
  if (name.empty()) return reply(res, 400, errorBody("missing_channel", "No channel given"));
  json list = channels();
  const json* channel = findChannel(list, name);
  if (!channel) return reply(res, 400, errorBody("channel_not_found", "Channel not found"));
  if (!flag(*channel, "allow_self_set", false)) {
    return reply(res, 403, errorBody("channel_self_set_not_allowed", "This channel does not allow devices to join it"));
  }
  std::lock_guard lock(mutex);
  if (flag(*channel, "public", false)) {
    deviceChannels.erase(text(info, "device_id"));
    return reply(res, 200, {{"status", "ok"}, {"unset", true}});
  }
  deviceChannels[text(info, "device_id")] = name;
  reply(res, 200, {{"status", "ok"}});
}

void UpdateServer::Impl::getChannel(const json& info, httplib::Response& res) {
  std::string joined;
  {
    std::lock_guard lock(mutex);
    auto it = deviceChannels.find(text(info, "device_id"));
    if (it != deviceChannels.end()) joined = it->second;
  }
  json list = channels();
  if (!joined.empty()) {
    const json* channel = findChannel(list, joined);
    return reply(res, 200,
                 {{"channel", joined},
                  {"status", "override"},
                  {"allowSet", channel ? flag(*channel, "allow_self_set", true) : true}});
  }
  if (const json* open = publicChannel(list)) {
    return reply(
        res, 200,
        {{"channel", text(*open, "name")}, {"status", "default"}, {"allowSet", flag(*open, "allow_self_set", true)}});
  }
  reply(res, 400, errorBody("channel_not_found", "No channel found for this device"));
}

bool UpdateServer::Impl::serveFile(const fs::path& base, const std::string& rel, const httplib::Request& req,
                                   httplib::Response& res, const Switch* truncate) {
  auto file = resolveInside(base, rel);
  std::error_code ec;
  if (!file || !fs::is_regular_file(*file, ec)) {
    reply(res, 404, errorBody("not_found", "No such file"));
    return false;
  }
  uint64_t size = fs::file_size(*file, ec);
  if (ec) {
    reply(res, 404, errorBody("not_found", "No such file"));
    return false;
  }
  std::optional<Slice> slice = sliceFor(req.get_header_value("Range"), size);
  res.set_header("Accept-Ranges", "bytes");
  if (!slice) {
    res.status = 416;
    res.set_header("Content-Range", "bytes */" + std::to_string(size));
    return true;
  }
  res.status = slice->partial ? 206 : 200;
  if (slice->partial) {
    res.set_header("Content-Range", "bytes " + std::to_string(slice->start) + "-" +
                                        std::to_string(slice->start + slice->length - 1) + "/" + std::to_string(size));
  }
  const char* type = file->extension() == ".zip" ? "application/zip" : "application/octet-stream";
  if (slice->length == 0) {
    res.set_content("", type);
    return false;  // nothing to cut; a truncation switch then declares one byte and sends none
  }
  uint64_t cut = slice->length;
  if (truncate) cut = std::min<uint64_t>(truncate->options.value("bytes", slice->length / 2), slice->length - 1);
  auto in = std::make_shared<std::ifstream>(*file, std::ios::binary);
  auto buffer = std::make_shared<std::vector<char>>(kChunk);
  uint64_t start = slice->start;
  // Streams from disk in chunks: bundles may be large and must never sit in memory whole.
  res.set_content_provider(slice->length, type,
                           [in, buffer, start, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                             if (offset >= cut) return false;
                             size_t want = std::min<uint64_t>({length, buffer->size(), cut - offset});
                             in->clear();
                             in->seekg(static_cast<std::streamoff>(start + offset));
                             in->read(buffer->data(), static_cast<std::streamsize>(want));
                             if (in->gcount() <= 0) return false;
                             return sink.write(buffer->data(), static_cast<size_t>(in->gcount()));
                           });
  return true;
}

json UpdateServer::Impl::channels() const {
  std::ifstream in(root / "channels.json");
  if (in) {
    json list = json::parse(in, nullptr, false);
    return list.is_array() ? list : json::array();
  }
  // Without channels.json every channel folder is a channel anyone may join; "production" is public.
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& item : fs::directory_iterator(root / "channels", ec)) {
    std::string name = item.path().filename().string();
    if (item.is_directory(ec) && isPlainName(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  json list = json::array();
  int id = 1;
  for (const auto& name : names) {
    list.push_back({{"id", id++}, {"name", name}, {"public", name == "production"}, {"allow_self_set", true}});
  }
  return list;
}

std::string UpdateServer::Impl::checksumOf(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return {};
  auto time = fs::last_write_time(file, ec);
  auto size = fs::file_size(file, ec);
  if (ec) return {};
  {
    std::lock_guard lock(mutex);
    auto it = hashes.find(file.string());
    if (it != hashes.end() && it->second.time == time && it->second.size == size) return it->second.hex;
  }
  std::string hex = sha256Hex(file);  // outside the lock: large files take a while
  std::lock_guard lock(mutex);
  hashes[file.string()] = {time, size, hex};
  return hex;
}

// The local file behind a download URL of this server ("…/files/<path>"), if it names one.
std::optional<fs::path> UpdateServer::Impl::fileForUrl(const std::string& url) const {
  size_t scheme = url.find("://");
  if (scheme == url.npos) return std::nullopt;
  size_t slash = url.find('/', scheme + 3);
  if (slash == url.npos) return std::nullopt;
  std::string path = url.substr(slash, url.find_first_of("?#", slash) - slash);
  if (!startsWith(path, "/files/")) return std::nullopt;
  auto decoded = percentDecode(path.substr(7));
  if (!decoded) return std::nullopt;
  return resolveInside(root / "files", *decoded);
}

void UpdateServer::Impl::handleTest(const httplib::Request& req, httplib::Response& res) {
  if (req.path == "/_test/switch" && req.method == "POST") {
    json body = json::parse(req.body, nullptr, false);
    std::string problem = switchProblem(body);
    if (!problem.empty()) return reply(res, 400, errorBody("invalid_switch", problem));
    Switch sw{body["path"].get<std::string>(), body.value("method", std::string()), body["mode"].get<std::string>(),
              body, body.contains("times") ? body["times"].get<int64_t>() : -1};
    std::lock_guard lock(mutex);
    std::erase_if(switches, [&](const Switch& s) { return s.path == sw.path && s.method == sw.method; });
    if (sw.mode != "off" && sw.remaining != 0) switches.push_back(std::move(sw));
    return reply(res, 200, {{"status", "ok"}});
  }
  if (req.path == "/_test/reset" && req.method == "POST") {
    {
      std::lock_guard lock(mutex);
      switches.clear();
      stats = json::array();
      requests = json::object();
      deviceChannels.clear();
      ++generation;
    }
    wake.notify_all();
    return reply(res, 200, {{"status", "ok"}});
  }
  std::lock_guard lock(mutex);
  if (req.path == "/_test/stats" && req.method == "GET") {
    json events = json::array();
    for (const json& payload : stats) {
      if (payload.is_array()) {
        events.insert(events.end(), payload.begin(), payload.end());
      } else {
        events.push_back(payload);
      }
    }
    return reply(res, 200, {{"batches", stats}, {"events", events}});
  }
  if (req.path == "/_test/requests" && req.method == "GET") {
    if (!req.has_param("path")) return reply(res, 200, requests);
    auto it = requests.find(req.get_param_value("path"));
    return reply(res, it == requests.end() ? 404 : 200, it == requests.end() ? json(nullptr) : *it);
  }
  reply(res, 404, errorBody("not_found", "No such test endpoint"));
}

UpdateServer::UpdateServer() : impl_(std::make_unique<Impl>()) {}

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

  impl_->root = fs::absolute(root);
  impl_->port = bound;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = false;
  }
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
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->server->stop();
  shutDownConnections(impl_->port);
  impl_->listener.join();
  impl_->server.reset();
  impl_->port = 0;
}

int UpdateServer::port() const { return impl_->port; }

std::string UpdateServer::baseUrl() const { return impl_->base(); }

}  // namespace updateserver
