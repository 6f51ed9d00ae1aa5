// The loopback server of the page's audio and video, spoken to over real HTTP on 127.0.0.1.
#include "MediaServer.h"

#include <platform/testing/ChildProcess.h>
#include <platform/testing/TempDir.h>

#include <gtest/gtest.h>

#include <httplib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using runtime::webkit::MediaServer;
using namespace std::chrono_literals;

namespace {

constexpr const char* kToken = "5f0c3a9e2b7d4e1f8a6c0b3d9e2f7a41";

void writeBytes(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

// The port of a server, and the path its base URL for `folder` has ("/<token>/<key>/").
std::pair<int, std::string> portAndPrefix(const MediaServer& server, const fs::path& folder) {
  const std::string base = MediaServer::folderBase(server.baseURL(), folder);
  const auto portStart = base.find(':', 5) + 1, pathStart = base.find('/', portStart);
  return {std::stoi(base.substr(portStart, pathStart - portStart)), base.substr(pathStart)};
}

// A socket of 127.0.0.1 that gives up a wait after a minute; not yet connected.
int newSocket() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const timeval limit{60, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

bool connectTo(int fd, int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

bool sendText(int fd, const std::string& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

struct Reply {
  int status = 0;  // 0: no answer came
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// One answer read from a connection that may carry more: its head, then as many bytes as its
// Content-Length says, none for a HEAD. What follows it stays in `pending`.
Reply readReply(int fd, bool head, std::string& pending) {
  Reply reply;
  std::size_t end;
  char buffer[65536];
  while ((end = pending.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return reply;
    pending.append(buffer, static_cast<std::size_t>(got));
  }
  std::istringstream lines(pending.substr(0, end));
  pending.erase(0, end + 4);
  std::string line;
  std::getline(lines, line);
  if (line.rfind("HTTP/1.1 ", 0) != 0) return reply;
  reply.status = std::atoi(line.c_str() + 9);
  while (std::getline(lines, line)) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon), value = line.substr(colon + 1);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    value.erase(0, value.find_first_not_of(' '));
    if (!value.empty() && value.back() == '\r') value.pop_back();
    reply.headers[name] = value;
  }
  const std::size_t length = head ? 0 : std::stoul(reply.header("content-length").empty() ? "0" : reply.header("content-length"));
  while (pending.size() < length) {
    const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    if (got <= 0) return Reply{};
    pending.append(buffer, static_cast<std::size_t>(got));
  }
  reply.body = pending.substr(0, length);
  pending.erase(0, length);
  return reply;
}

// What came on each connection after the last answer read from it.
std::map<int, std::string>& pendingBytes() {
  static std::map<int, std::string> pending;
  return pending;
}

// Asks on a connection that is kept open, and reads the answer.
Reply ask(int fd, const std::string& method, const std::string& path) {
  if (!sendText(fd, method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return {};
  return readReply(fd, method == "HEAD", pendingBytes()[fd]);
}

// True once the server has ended the connection, within `limit`.
bool endedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd watch{fd, POLLIN, 0};
  char byte;
  return poll(&watch, 1, static_cast<int>(limit.count())) == 1 && recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// True once this process holds no socket of the server's end of the connection `fd` made to
// `port`: the server has let go of it (a socket closed with bytes still unsent lives on in the
// kernel, orphaned: /proc/net/tcp shows it without an inode), within `limit`.
bool serverLetGoWithin(int fd, int port, std::chrono::milliseconds limit) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
  char ends[32];
  // The server's end: 127.0.0.1:port to 127.0.0.1:the client's port, as /proc/net/tcp writes them.
  std::snprintf(ends, sizeof ends, ":%04X 0100007F:%04X", port, ntohs(local.sin_port));
  const auto held = [&] {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the heading
    while (std::getline(table, line)) {
      if (line.find(ends) == std::string::npos) continue;
      std::istringstream fields(line);
      std::string field;
      for (int i = 0; i < 10 && fields >> field; ++i) {
      }
      if (field != "0") return true;  // the tenth field: the socket's inode, 0 once orphaned
    }
    return false;
  };
  for (auto until = std::chrono::steady_clock::now() + limit; held();) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class MediaServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = std::make_unique<platform::testing::TempDir>("halvio-media-server");
    folder = tmp->path() / "bundle";
    for (std::size_t i = 0; i < 5000; ++i) clip.push_back(static_cast<char>(i % 251));
    writeBytes(folder / "clips" / "clip one.webm", clip);
    writeBytes(folder / "index.html", "<p>page</p>");
    writeBytes(folder / "tone.wav", "RIFF");
    writeBytes(tmp->path() / "secret.webm", "secret");
    fs::create_symlink(tmp->path() / "secret.webm", folder / "out.webm");
    ASSERT_EQ(mkfifo((folder / "pipe.webm").c_str(), 0600), 0);  // opened for reading, it waits for a writer
    served = folder;
    start({});
  }

  void TearDown() override {
    for (int fd : open) close(fd);
    pendingBytes().clear();
  }

  void start(MediaServer::Limits limits) {
    server.reset();
    server = std::make_unique<MediaServer>(
        [this]() -> std::optional<fs::path> {
          std::lock_guard lock(servedMutex);
          if (!serving) return std::nullopt;
          return served;
        },
        kToken, limits, [this](const std::string& appURL, bool neither) {
          std::lock_guard lock(servedMutex);
          missed.push_back(appURL + (neither ? " (neither)" : ""));
        });
    std::tie(port, prefix) = portAndPrefix(*server, folder);
  }

  // A connection to the server, closed at the end of the test; -1 when it cannot connect.
  int connectRaw() {
    const int fd = newSocket();
    if (!connectTo(fd, port)) {
      close(fd);
      return -1;
    }
    open.push_back(fd);
    return fd;
  }

  // What the server sends back on a fresh connection for `request`, up to its end (the request
  // asks for it with "Connection: close", or is one the server closes after).
  std::string exchange(const std::string& request) {
    const int fd = connectRaw();
    EXPECT_GE(fd, 0);
    sendText(fd, request);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    return answer;
  }

  std::unique_ptr<platform::testing::TempDir> tmp;
  fs::path folder;
  std::mutex servedMutex;  // guards served and missed
  fs::path served;         // what the server serves now: `folder` until a test switches
  std::vector<std::string> missed;  // the app URLs of the files not served, " (neither)" after media that is not
  std::string clip;
  std::atomic<bool> serving{true};
  std::unique_ptr<MediaServer> server;
  int port = 0;
  std::string prefix;  // "/<token>/<key>/" of `folder`
  std::vector<int> open;
};

}  // namespace

TEST_F(MediaServerTest, ServesTheFoldersAudioAndVideoWithTheirRanges) {
  httplib::Client client("127.0.0.1", port);
  auto whole = client.Get(prefix + "clips/clip%20one.webm");
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, clip);
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/webm");
  EXPECT_EQ(whole->get_header_value("Content-Length"), "5000");
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");

  auto part = client.Get(prefix + "clips/clip%20one.webm", {{"Range", "bytes=4990-"}});
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, clip.substr(4990));
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 4990-4999/5000");

  auto past = client.Get(prefix + "clips/clip%20one.webm", {{"Range", "bytes=5000-"}});
  ASSERT_TRUE(past);
  EXPECT_EQ(past->status, 416);
  EXPECT_EQ(past->get_header_value("Content-Range"), "bytes */5000");

  auto head = client.Head(prefix + "tone.wav");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->get_header_value("Content-Type"), "audio/wav");
  EXPECT_EQ(head->get_header_value("Content-Length"), "4");
  EXPECT_TRUE(head->body.empty());

  // One connection carries request after request.
  for (int i = 0; i < 3; ++i) {
    auto again = client.Get(prefix + "tone.wav");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->body, "RIFF");
  }
}

TEST_F(MediaServerTest, NothingButTheFoldersMediaUnderTheTokenIsServed) {
  const std::string wrongToken = "/" + std::string(32, '0') + prefix.substr(prefix.find('/', 1));
  const std::string token = prefix.substr(0, prefix.find('/', 1) + 1);
  // Each with what the page is told of it, by the app URL it wrote; nothing of requests that name
  // no file of the folder served now (the page's own are never such).
  const std::pair<std::string, std::string> refused[] = {
      {prefix + "index.html", "app://localhost/index.html (neither)"},  // not audio or video
      {prefix + "../secret.webm", ""},  // dot segments: never read as a path of the folder
      {prefix + "%2e%2e/secret.webm", ""},
      {prefix + "clips/%2e%2e/%2e%2e/secret.webm", ""},
      {prefix + "out.webm", "app://localhost/out.webm"},  // a link that leads out
      {prefix + "pipe.webm", "app://localhost/pipe.webm"},  // no file
      {prefix + "missing.webm", "app://localhost/missing.webm"},
      {prefix + "clips", "app://localhost/clips"},
      {wrongToken + "tone.wav", ""},
      {"/tone.wav", ""},
      {prefix.substr(0, prefix.size() - 1) + "tone.wav", ""},
      {token + "tone.wav", ""},                           // no folder's key
      {token + std::string(16, '0') + "/tone.wav", ""},  // another folder's
  };
  httplib::Client client("127.0.0.1", port);
  std::vector<std::string> told;
  for (const auto& [path, heard] : refused) {
    auto answer = client.Get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 404) << path;
    EXPECT_EQ(answer->body.find("secret"), std::string::npos) << path;
    if (!heard.empty()) told.push_back(heard);
  }
  {
    std::lock_guard lock(servedMutex);
    EXPECT_EQ(missed, told);
  }
  auto post = client.Post(prefix + "tone.wav", "x", "text/plain");
  ASSERT_TRUE(post);
  EXPECT_EQ(post->status, 405);
  // The page is gone: nothing is served.
  serving = false;
  auto gone = client.Get(prefix + "tone.wav");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
}

// A name that says nothing of the type leaves it to the content: audio and video are served as
// what they are, anything else stays unserved.
TEST_F(MediaServerTest, MediaWhoseNameSaysNothingAreJudgedByTheirContent) {
  const std::string webm("\x1a\x45\xdf\xa3\x9f\x42\x86\x81\x01\x42\xf7\x81\x01\x42\xf2\x81\x04\x42\xf3\x81\x08"
                         "\x42\x82\x84webm\x42\x87\x81\x04\x42\x85\x81\x02", 35);
  const std::string wav("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\x44\xac\0\0\x88\x58\x01\0\x02\0\x10\0data\0\0\0\0", 44);
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    const char* type;
  };
  const Case cases[] = {
      {"movie", webm, 200, "video/webm"},
      {"take.bin", webm, 200, "video/webm"},
      {"voice", wav, 200, "audio/wav"},
      {"song", std::string("ID3\x03\0\0\0\0\0\0", 10), 200, "audio/mpeg"},
      {"notes", "just some text\n", 404, ""},
      {"picture", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), 404, ""},
      {"empty", "", 404, ""},
      {"page.html", webm, 404, ""},  // a name that says what it is is taken at its word
  };
  httplib::Client client("127.0.0.1", port);
  for (const auto& c : cases) {
    writeBytes(folder / "untyped" / c.name, c.bytes);
    auto answer = client.Get(prefix + "untyped/" + c.name);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(answer->get_header_value("Content-Type"), c.type) << c.name;
      EXPECT_TRUE(answer->body == c.bytes) << c.name;
    }
  }
}

// The page's media asked with CORS, as "crossorigin" asks ("anonymous": no credentials; "use-
// credentials": cookies and the demand that credentials be allowed): the app origin is granted
// exactly, with credentials and the headers a player reads; any other origin is granted nothing.
TEST_F(MediaServerTest, TheAppOriginAloneIsGrantedItsMediaWithCORS) {
  const std::string path = prefix + "clips/clip%20one.webm";
  struct Case {
    const char* label;
    const char* method;
    httplib::Headers headers;
    bool granted;
    int status;
  };
  const Case cases[] = {
      {"anonymous", "GET", {{"Origin", "app://localhost"}, {"Range", "bytes=0-9"}}, true, 206},
      {"use-credentials", "GET", {{"Origin", "app://localhost"}, {"Cookie", "a=b"}, {"Range", "bytes=10-"}}, true, 206},
      {"head", "HEAD", {{"Origin", "app://localhost"}}, true, 200},
      {"preflight", "OPTIONS",
       {{"Origin", "app://localhost"}, {"Access-Control-Request-Method", "GET"},
        {"Access-Control-Request-Headers", "range"}},
       true, 204},
      {"another origin", "GET", {{"Origin", "http://127.0.0.1:8080"}}, false, 200},
      {"another host of the scheme", "GET", {{"Origin", "app://otherhost"}}, false, 200},
      {"an opaque origin", "GET", {{"Origin", "null"}}, false, 200},
      {"another origin's preflight", "OPTIONS",
       {{"Origin", "https://example.org"}, {"Access-Control-Request-Method", "GET"}}, false, 204},
      {"no origin", "GET", {}, false, 200},
  };
  httplib::Client client("127.0.0.1", port);
  for (const auto& c : cases) {
    const std::string method = c.method;
    auto answer = method == "GET" ? client.Get(path, c.headers)
                  : method == "HEAD" ? client.Head(path, c.headers)
                                     : client.Options(path, c.headers);
    ASSERT_TRUE(answer) << c.label;
    EXPECT_EQ(answer->status, c.status) << c.label;
    EXPECT_NE(answer->get_header_value("Vary").find("Origin"), std::string::npos) << c.label;
    EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Origin"), c.granted ? "app://localhost" : "") << c.label;
    EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Credentials"), c.granted ? "true" : "") << c.label;
    if (c.granted && method == "GET") {
      EXPECT_NE(answer->get_header_value("Access-Control-Expose-Headers").find("Content-Range"), std::string::npos);
    }
    if (method == "OPTIONS") {
      EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Methods"), c.granted ? "GET, HEAD" : "") << c.label;
      EXPECT_EQ(answer->get_header_value("Access-Control-Allow-Headers").find("Range") == 0, c.granted) << c.label;
    }
  }
  // A refusal is readable by the page too.
  auto missing = client.Get(prefix + "missing.webm", {{"Origin", "app://localhost"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
}

// Each answer names its file's version, and a range is given only of the version its reader holds
// the start of; after a switch to another bundle the last one's URLs are not found.
TEST_F(MediaServerTest, ARangeResumedAcrossABundleChangeNeverSplicesTwoFiles) {
  const fs::path next = tmp->path() / "next";
  std::string other(clip.rbegin(), clip.rend());
  writeBytes(next / "clips" / "clip one.webm", other);
  httplib::Client client("127.0.0.1", port);
  const std::string path = "clips/clip%20one.webm";
  auto start = client.Get(prefix + path, {{"Range", "bytes=0-99"}});
  ASSERT_TRUE(start);
  ASSERT_EQ(start->status, 206);
  const std::string tag = start->get_header_value("ETag");
  EXPECT_EQ(tag.front(), '"');
  EXPECT_FALSE(start->get_header_value("Last-Modified").empty());
  // The same file: the range goes on.
  auto more = client.Get(prefix + path, {{"Range", "bytes=100-199"}, {"If-Range", tag}});
  ASSERT_TRUE(more);
  EXPECT_EQ(more->status, 206);
  EXPECT_EQ(more->body, clip.substr(100, 100));

  {
    std::lock_guard lock(servedMutex);
    served = next;  // the bundle changes
  }
  auto resumed = client.Get(prefix + path, {{"Range", "bytes=100-"}, {"If-Range", tag}});
  ASSERT_TRUE(resumed);
  EXPECT_EQ(resumed->status, 404) << "the last bundle's URL";
  const std::string nextPrefix = portAndPrefix(*server, next).second;
  struct Case {
    const char* ifRange;  // nullptr: none
    int status;
    std::string body;
  };
  const Case cases[] = {
      {nullptr, 206, other.substr(100)},
      {"", 206, other.substr(100)},
      {tag.c_str(), 200, other},  // another file: the whole of it
      {"W/\"whatever\"", 200, other},
      {"\"whatever\"", 200, other},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 200, other},  // a date is never taken for the version
  };
  for (const auto& c : cases) {
    httplib::Headers headers{{"Range", "bytes=100-"}};
    if (c.ifRange) headers.emplace("If-Range", c.ifRange);
    auto answer = client.Get(nextPrefix + path, headers);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, c.status) << (c.ifRange ? c.ifRange : "none");
    EXPECT_TRUE(answer->body == c.body) << (c.ifRange ? c.ifRange : "none");
  }
  auto current = client.Get(nextPrefix + path, {{"Range", "bytes=100-"}});
  ASSERT_TRUE(current);
  const std::string nextTag = current->get_header_value("ETag");
  EXPECT_NE(nextTag, tag);
  auto guarded = client.Get(nextPrefix + path, {{"Range", "bytes=100-"}, {"If-Range", nextTag}});
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->status, 206);
}

// A HEAD's answer has no body, so the next answer on the connection is read where it begins.
TEST_F(MediaServerTest, HeadAnswersCarryNoBodyOnAConnectionKeptOpen) {
  const int fd = connectRaw();
  ASSERT_GE(fd, 0);
  const Reply missing = ask(fd, "HEAD", prefix + "missing.webm");
  EXPECT_EQ(missing.status, 404);
  const Reply found = ask(fd, "HEAD", prefix + "tone.wav");
  EXPECT_EQ(found.status, 200);
  EXPECT_EQ(found.header("content-length"), "4");
  const Reply got = ask(fd, "GET", prefix + "tone.wav");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "RIFF");
}

TEST_F(MediaServerTest, BadRequestsAreRefusedAndTheServerEndsWithConnectionsOpen) {
  // The status of an answer ("HTTP/1.x NNN ..."); 0 for none.
  auto status = [](const std::string& answer) { return answer.rfind("HTTP/1.", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0; };
  EXPECT_EQ(status(exchange("GARBAGE\r\n\r\n")), 400);
  const std::string get = "GET " + prefix + "tone.wav HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  EXPECT_EQ(status(exchange(get + "Range: bytes=-5-10\r\n\r\n")), 200);
  EXPECT_EQ(status(exchange(get + "Range: bytes=99999999999999999999999-\r\n\r\n")), 416);
  // A head far larger than any player's is never served; a body is read and let go of.
  EXPECT_NE(status(exchange(get + "X-Filler: " + std::string(256 * 1024, 'a') + "\r\n\r\n")) / 100, 2);
  EXPECT_EQ(status(exchange(get + "Content-Length: 100000\r\n\r\n" + std::string(100000, 'b'))), 200);

  // One connection that never sends, one that sends half a request, one that asks for a large
  // file and reads nothing of it: the server still ends at once.
  writeBytes(folder / "large.webm", std::string(32 * 1024 * 1024, 'v'));
  const int idle = connectRaw(), half = connectRaw(), stalled = connectRaw();
  ASSERT_TRUE(idle >= 0 && half >= 0 && stalled >= 0);
  sendText(half, "GET /");
  sendText(stalled, "GET " + prefix + "large.webm HTTP/1.1\r\n\r\n");
  char first;
  ASSERT_EQ(recv(stalled, &first, 1, 0), 1);  // the answer has begun
  server.reset();
  EXPECT_LT(connectRaw(), 0);  // nobody listens any more
}

// Every place taken by connections that send nothing, and one more trickling its head: the page's
// next request is answered at once, and each of them is ended at its deadline.
TEST_F(MediaServerTest, ConnectionsThatSendNothingOrTrickleTheirHeadHoldNoPlace) {
  std::vector<int> silent;
  for (int i = 0; i < 32; ++i) silent.push_back(connectRaw());
  const int trickling = connectRaw();
  ASSERT_GE(trickling, 0);
  sendText(trickling, "GET ");
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  auto answer = client.Get(prefix + "tone.wav");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "RIFF");

  // A request's head has its deadline, however it comes.
  start({.head = 500ms});
  const int quiet = connectRaw(), slow = connectRaw();
  ASSERT_TRUE(quiet >= 0 && slow >= 0);
  const std::string request = "GET " + prefix + "tone.wav HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: " +
                              std::string(100, 'x') + "\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size() && !endedWithin(slow, 100ms)) sendText(slow, request.substr(sent++, 1));
  EXPECT_LT(sent, request.size()) << "the whole head went through, a byte at a time";
  EXPECT_TRUE(endedWithin(quiet, 60s));
  // The server itself still answers.
  httplib::Client after("127.0.0.1", port);
  auto again = after.Get(prefix + "tone.wav");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

// Every place answering: the next connection is told to come back, and is served once a place is
// free; an answer nobody takes has its own deadline.
TEST_F(MediaServerTest, WithEveryPlaceAnsweringTheNextIsToldToComeBackLater) {
  writeBytes(folder / "large.webm", std::string(32 * 1024 * 1024, 'v'));
  start({.connections = 2, .idle = 1000ms});
  std::vector<int> busy;
  for (int i = 0; i < 2; ++i) {
    busy.push_back(connectRaw());
    sendText(busy.back(), "GET " + prefix + "large.webm HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    char first;
    ASSERT_EQ(recv(busy.back(), &first, 1, 0), 1);  // its answer has begun, and it reads no more
  }
  const int next = connectRaw();
  const Reply refused = ask(next, "GET", prefix + "tone.wav");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("retry-after"), "1");
  EXPECT_TRUE(endedWithin(next, 60s));

  // The answers nobody takes end at their deadline, and their places serve again.
  Reply served;
  for (auto until = std::chrono::steady_clock::now() + 60s; served.status != 200 && std::chrono::steady_clock::now() < until;) {
    served = ask(connectRaw(), "GET", prefix + "tone.wav");
    if (served.status != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "RIFF");
  for (int fd : busy) {
    // The other may end a little later than the one whose place served: read from it only then,
    // or the reading would let its answer go on.
    EXPECT_TRUE(serverLetGoWithin(fd, port, 60s));
    std::size_t got = 1;
    char buffer[65536];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) got += static_cast<std::size_t>(n);
    EXPECT_LT(got, 32u * 1024 * 1024) << "the answer nobody took went on to its end";
  }
}

// A small answer's head and body go out together: the body never waits for the peer's delayed
// acknowledgement of the head (40 ms at least, each time once a connection has settled). Measured
// beside HEAD answers on the same connection, which are one write and never wait, so that a busy
// machine slows both alike.
TEST_F(MediaServerTest, SmallAnswersAreNotHeldBack) {
  const int fd = connectRaw();
  ASSERT_GE(fd, 0);
  std::vector<std::chrono::microseconds> gets, heads;
  const auto timed = [&](const char* method, std::vector<std::chrono::microseconds>& times) {
    const auto begun = std::chrono::steady_clock::now();
    const Reply reply = ask(fd, method, prefix + "tone.wav");
    times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begun));
    return reply;
  };
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(timed("GET", gets).body, "RIFF");
    ASSERT_EQ(timed("HEAD", heads).status, 200);
  }
  const auto median = [](std::vector<std::chrono::microseconds> times) {
    std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
    return times[times.size() / 2];
  };
  EXPECT_LT(median(gets) - median(heads), 30ms) << "a small answer's body waited for the head's acknowledgement";
}

namespace {

// In a child of its own: the folder's tone, a server over it, and sockets made before descriptors
// run out. What each step got is written as a line.
std::string outOfDescriptors() {
  platform::testing::TempDir tmp("halvio-media-fds");
  writeBytes(tmp / "tone.wav", "RIFF");
  MediaServer server([&]() -> std::optional<fs::path> { return tmp.path(); }, kToken);
  const auto [port, prefix] = portAndPrefix(server, tmp.path());
  const int kept = newSocket();
  // A HEAD: the file is closed before it is answered, so that no descriptor frees up later.
  if (!connectTo(kept, port) || ask(kept, "HEAD", prefix + "tone.wav").status != 200) return "no first answer";
  const int first = newSocket(), waiting = newSocket(), queued = newSocket();

  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
  setrlimit(RLIMIT_NOFILE, &limit);
  std::vector<int> filling;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) filling.push_back(fd);

  // Plain text, no stream: the sanitizers' check of a stream's type reads files of the process's
  // own, which a process out of descriptors cannot open.
  std::string out;
  auto line = [&](const char* what, const Reply& reply) {
    out += std::string(what) + ": " + std::to_string(reply.status) + " " + reply.header("retry-after") + "\n";
  };
  line("kept", ask(kept, "GET", prefix + "tone.wav"));
  connectTo(first, port);
  line("first", ask(first, "GET", prefix + "tone.wav"));
  out += std::string("first ended: ") + (endedWithin(first, 60s) ? "1" : "0") + "\n";
  // One connection takes the descriptor kept aside and waits; the next has none and must wait
  // without the server spinning on it.
  connectTo(waiting, port);
  connectTo(queued, port);
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  std::this_thread::sleep_for(1s);
  getrusage(RUSAGE_SELF, &after);
  auto seconds = [](const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) + (r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
  };
  out += std::string("spun: ") + (seconds(after) - seconds(before) > 0.3 ? "1" : "0") + "\n";

  for (int fd : filling) ::close(fd);
  line("queued", ask(queued, "GET", prefix + "tone.wav"));
  line("waiting", ask(waiting, "GET", prefix + "tone.wav"));
  line("kept again", ask(kept, "GET", prefix + "tone.wav"));
  for (int fd : {kept, first, waiting, queued}) ::close(fd);
  return out;
}

}  // namespace

// Out of descriptors, what can be answered is told to come back, a connection that cannot be taken
// waits without the server spinning, and all is served again once descriptors are free.
TEST(MediaServerShortage, OutOfDescriptorsItAnswers503AndNeverSpins) {
  EXPECT_EQ(platform::testing::inFreshProcess(outOfDescriptors, 120 * HALVIO_TEST_TIME_FACTOR),
            "kept: 503 1\n"
            "first: 503 1\n"
            "first ended: 1\n"
            "spun: 0\n"
            "queued: 200 \n"
            "waiting: 503 1\n"
            "kept again: 200 \n");
}

namespace {

long virtualKb() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmSize:", 0) == 0) return std::atol(line.c_str() + 7);
  return 0;
}

// In a child of its own: a server that runs, then the address space lowered so that no thread can
// start; the running server still answers, and a new one is a clear failure.
std::string withoutThreads() {
  platform::testing::TempDir tmp("halvio-media-threads");
  writeBytes(tmp / "tone.wav", "RIFF");
  MediaServer running([&]() -> std::optional<fs::path> { return tmp.path(); }, kToken);
  const auto [port, prefix] = portAndPrefix(running, tmp.path());
  // One answer first, so that the server's thread has made its own malloc arena (which maps and
  // trims 128 MiB) before the address space in use is read.
  const int warm = newSocket();
  connectTo(warm, port);
  if (ask(warm, "GET", prefix + "tone.wav").status != 200) return "the server did not answer at all\n";
  ::close(warm);
  const int fd = newSocket();
  rlimit limit{};
  getrlimit(RLIMIT_AS, &limit);
  const rlimit saved = limit;
  // Room for what is in use and some more, but not for a new thread's stack.
  pthread_attr_t defaults;
  std::size_t stack = 0;
  pthread_getattr_default_np(&defaults);
  pthread_attr_getstacksize(&defaults, &stack);
  pthread_attr_destroy(&defaults);
  limit.rlim_cur = static_cast<rlim_t>(virtualKb()) * 1024 + stack / 2;
  setrlimit(RLIMIT_AS, &limit);
  std::ostringstream out;
  connectTo(fd, port);
  out << "answered: " << ask(fd, "GET", prefix + "tone.wav").status << "\n";
  try {
    MediaServer another([&]() -> std::optional<fs::path> { return tmp.path(); }, kToken);
    out << "another started\n";
  } catch (const std::system_error&) {
    out << "another refused\n";
  }
  setrlimit(RLIMIT_AS, &saved);
  ::close(fd);
  return out.str();
}

}  // namespace

TEST(MediaServerThreads, AThreadThatCannotStartNeverEndsTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' shadow memory leaves no address-space limit to lower";
#endif
  EXPECT_EQ(platform::testing::inFreshProcess(withoutThreads, 120 * HALVIO_TEST_TIME_FACTOR),
            "answered: 200\nanother refused\n");
}
