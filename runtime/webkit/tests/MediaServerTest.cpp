// The loopback server of the page's audio and video, spoken to over real HTTP on 127.0.0.1.
#include "MediaServer.h"

#include <platform/testing/TempDir.h>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using runtime::webkit::MediaServer;

namespace {

void writeBytes(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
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
    server = std::make_unique<MediaServer>(
        [this]() -> std::optional<fs::path> {
          if (!serving) return std::nullopt;
          return folder;
        },
        "5f0c3a9e2b7d4e1f8a6c0b3d9e2f7a41");
    const std::string& base = server->baseURL();  // http://127.0.0.1:<port>/<token>/
    const auto portStart = base.find(':', 5) + 1, tokenStart = base.find('/', portStart);
    port = std::stoi(base.substr(portStart, tokenStart - portStart));
    prefix = base.substr(tokenStart);
  }

  // A raw connection to the server; -1 when it cannot connect.
  int connectRaw() const {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // What the server sends back on a fresh connection for `request`, up to its end.
  std::string exchange(const std::string& request) const {
    const int fd = connectRaw();
    EXPECT_GE(fd, 0);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<std::size_t>(n));
    close(fd);
    return answer;
  }

  std::unique_ptr<platform::testing::TempDir> tmp;
  fs::path folder;
  std::string clip;
  std::atomic<bool> serving{true};
  std::unique_ptr<MediaServer> server;
  int port = 0;
  std::string prefix;  // "/<token>/"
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
  EXPECT_EQ(whole->get_header_value("Access-Control-Allow-Origin"), "app://localhost");
  EXPECT_EQ(whole->get_header_value("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(whole->get_header_value("Vary"), "Origin");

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
  const std::string wrongToken = "/" + std::string(32, '0') + "/";
  const std::string refused[] = {
      prefix + "index.html",          // not audio or video
      prefix + "../secret.webm",      prefix + "%2e%2e/secret.webm", prefix + "clips/%2e%2e/%2e%2e/secret.webm",
      prefix + "out.webm",            // a link that leads out
      prefix + "pipe.webm",           // no file
      prefix + "missing.webm",        prefix + "clips",
      wrongToken + "tone.wav",        "/tone.wav",
      prefix.substr(0, prefix.size() - 1) + "tone.wav",
  };
  httplib::Client client("127.0.0.1", port);
  for (const auto& path : refused) {
    auto answer = client.Get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 404) << path;
    EXPECT_EQ(answer->body.find("secret"), std::string::npos) << path;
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

// A name with no extension says nothing: the file's first bytes decide.
TEST_F(MediaServerTest, AFileWithNoExtensionIsServedWhenItsFirstBytesAreMedia) {
  writeBytes(folder / "clips" / "recording", std::string("\x1a\x45\xdf\xa3", 4) + clip);
  writeBytes(folder / "clips" / "notes", "just some words, no media");
  writeBytes(folder / "clips" / "short", "\x1a\x45");
  httplib::Client client("127.0.0.1", port);
  auto served = client.Get(prefix + "clips/recording", {{"Range", "bytes=0-3"}});
  ASSERT_TRUE(served);
  EXPECT_EQ(served->status, 206);
  EXPECT_EQ(served->get_header_value("Content-Type"), "video/webm");
  EXPECT_EQ(served->body, std::string("\x1a\x45\xdf\xa3", 4));
  for (const char* name : {"clips/notes", "clips/short"}) {
    auto refused = client.Get(prefix + name);
    ASSERT_TRUE(refused) << name;
    EXPECT_EQ(refused->status, 404) << name;
  }
}

TEST_F(MediaServerTest, BadRequestsGetAClearAnswerAndTheServerEndsWithConnectionsOpen) {
  EXPECT_EQ(exchange("GARBAGE\r\n\r\n").rfind("HTTP/1.1 400 ", 0), 0u);
  EXPECT_EQ(exchange("GET " + prefix + "tone.wav HTTP/1.1\r\nno colon here\r\n\r\n").rfind("HTTP/1.1 400 ", 0), 0u);
  EXPECT_EQ(exchange("GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 431 ", 0), 0u);
  EXPECT_EQ(exchange("GET " + prefix + "tone.wav HTTP/1.1\r\nRange: bytes=-5-10\r\n\r\n").rfind("HTTP/1.1 200 ", 0), 0u);
  EXPECT_EQ(exchange("GET " + prefix + "tone.wav HTTP/1.1\r\nRange: bytes=99999999999999999999999-\r\n\r\n")
                .rfind("HTTP/1.1 416 ", 0),
            0u);

  // One connection that never sends, one that sends half a request, one that asks for a large
  // file and reads nothing of it: the server still ends at once.
  writeBytes(folder / "large.webm", std::string(32 * 1024 * 1024, 'v'));
  const int idle = connectRaw(), half = connectRaw(), stalled = connectRaw();
  ASSERT_TRUE(idle >= 0 && half >= 0 && stalled >= 0);
  send(half, "GET /", 5, MSG_NOSIGNAL);
  const std::string ask = "GET " + prefix + "large.webm HTTP/1.1\r\n\r\n";
  send(stalled, ask.data(), ask.size(), MSG_NOSIGNAL);
  char first;
  ASSERT_EQ(recv(stalled, &first, 1, 0), 1);  // the answer has begun
  server.reset();
  for (int fd : {idle, half, stalled}) close(fd);
  EXPECT_LT(connectRaw(), 0);  // nobody listens any more
}
