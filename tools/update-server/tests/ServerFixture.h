// What the server's tests share: raw HTTP exchanges, and a fixture serving a small folder.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/testing/TempDir.h"
#include "updateserver/UpdateServer.h"

namespace updateserver::tests {

using json = nlohmann::json;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// SHA-256 of "abc", "hello" and "hello world", the contents of the fixture's files.
inline const std::string kAbcHash = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
inline const std::string kHelloHash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
inline const std::string kHelloWorldHash = "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";

// Creates missing folders and replaces an existing file. The temporary stream closes at the end of
// the statement, so the content is written out before a following request can read it.
inline void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// What a raw HTTP exchange gave: the head as sent and every body byte until the server closed.
struct RawAnswer {
  // Ends with the line break of the last header, which header() needs to find where that value
  // stops.
  std::string head;
  std::string body;
  // Takes the three digits after "HTTP/1.1 ". An empty head, as after a failed connect, makes
  // substr throw.
  int status() const { return std::stoi(head.substr(9, 3)); }
  // The name must match in the case the server wrote. The line break in front keeps it from
  // matching the tail of a longer name; a missing header gives an empty string.
  std::string header(const std::string& name) const {
    auto at = head.find("\r\n" + name + ": ");
    if (at == head.npos) return {};
    // Four is the line break before the name plus the ": " after it.
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
  }
};

// Sends `request` byte for byte (no client library normalises the path) and reads to the end.
inline RawAnswer rawExchange(int port, const std::string& request) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    ADD_FAILURE() << "cannot connect";
    return {};
  }
  send(fd, request.data(), request.size(), 0);
  std::string all;
  char buffer[65536];
  // Reading ends when the server closes the connection, so requests should carry "Connection:
  // close"; otherwise this waits for the keep-alive time-out.
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, static_cast<size_t>(n));
  close(fd);
  auto split = all.find("\r\n\r\n");
  // Without a blank line the headers never ended, so everything received counts as head.
  if (split == all.npos) return {all, {}};
  return {all.substr(0, split + 2), all.substr(split + 4)};
}

// The path goes into the request line unescaped, so a caller can send dot segments or odd escapes
// as they are.
inline RawAnswer rawGet(int port, const std::string& path) {
  return rawExchange(port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
}

inline RawAnswer rawPost(int port, const std::string& path, const std::string& body) {
  return rawExchange(port, "POST " + path +
                               " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                               "Content-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
}

// A running server on a folder with three channels ("production", public; "beta", with a
// manifest; "locked", closed to devices) and a large file for downloads.
class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(root / "channels.json",
              json::array({
                              {{"id", 1}, {"name", "production"}, {"public", true}, {"allow_self_set", true}},
                              {{"id", 2}, {"name", "beta"}, {"public", false}, {"allow_self_set", true}},
                              {{"id", 3}, {"name", "locked"}, {"public", false}, {"allow_self_set", false}},
                          })
                  .dump());
    // This offer has no url, checksum or bundle name, so the server must derive them from
    // bundles/1.0.1.zip, whose checksum is then kAbcHash.
    writeFile(root / "channels/production/latest.json", R"({"version": "1.0.1", "comment": "stable"})");
    writeFile(root / "bundles/1.0.1.zip", "abc");
    // The first entry leaves its hash to the server, the second supplies one. "file" is the path
    // below files/, which differs from the name the device sees.
    writeFile(root / "channels/beta/latest.json", R"({
      "version": "2.0.0-beta", "session_key": "key", "major": true,
      "manifest": [
        {"file_name": "index.html", "file": "beta/index.html"},
        {"file_name": "app.js.br", "file": "beta/app.js.br", "file_hash": ")" +
                                                      kHelloWorldHash + R"("}
      ]})");
    writeFile(root / "files/beta/index.html", "hello");
    // These bytes are not the text kHelloWorldHash belongs to, so an offer with that hash took it
    // from latest.json and not from this file.
    writeFile(root / "files/beta/app.js.br", "compressed");
    big.resize(3 * 1024 * 1024 + 17);
    // i * 31 alone would repeat every 256 bytes; adding i / 997 shifts the pattern, so data from
    // an offset wrong by 256 bytes or 64 KiB does not pass as right. Byte 0 is 0, for example, and
    // byte 1024 is 1.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31 + i / 997) & 0xff);
    writeFile(root / "files/big.bin", big);
    // The files are in place before the server starts, and the port it bound is kept for the
    // clients.
    port = server.start(root);
  }

  void TearDown() override { server.stop(); }

  // A read time-out no loaded machine or sanitizer build reaches; a test of a stall passes its own.
  httplib::Client client(int readTimeoutMs = 60000) {
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(std::chrono::milliseconds(readTimeoutMs));
    return c;
  }

  // Any method but "PUT" is sent as POST. A wrong status fails the test but still returns the
  // body, so callers can look at the error. No answer gives null, and a body that is not JSON
  // gives a discarded value instead of an exception.
  json post(const std::string& path, const json& body, int expectedStatus = 200, const std::string& method = "POST") {
    auto c = client();
    auto res = method == "PUT" ? c.Put(path.c_str(), body.dump(), "application/json")
                               : c.Post(path.c_str(), body.dump(), "application/json");
    if (!res) {
      ADD_FAILURE() << "no answer from " << path;
      return nullptr;
    }
    EXPECT_EQ(res->status, expectedStatus) << path << " " << res->body;
    return json::parse(res->body, nullptr, false);
  }

  // Does not check the status, so an error answer shows up only through its body.
  json get(const std::string& path) {
    auto res = client().Get(path.c_str());
    if (!res) {
      ADD_FAILURE() << "no answer from " << path;
      return nullptr;
    }
    return json::parse(res->body, nullptr, false);
  }

  // post() expects 200 here, so a switch the server refuses fails the test at once.
  void setSwitch(const json& sw) { post("/_test/switch", sw); }

  // Version "0" matches no channel's version and therefore gets an offer. An empty defaultChannel
  // makes the server look the channel up by device_id; naming one selects it directly.
  json device(const std::string& versionName, const std::string& defaultChannel = "") {
    return {{"platform", "ios"},           {"device_id", "device-1"},          {"app_id", "com.example.app"},
            {"version_name", versionName}, {"defaultChannel", defaultChannel}, {"is_prod", true}};
  }

  // The order matters: root is built from temp, and members are destroyed in reverse, so the
  // server is gone before the folder object.
  platform::testing::TempDir temp{"update-server-test"};
  fs::path root = temp.path();
  std::string big;
  updateserver::UpdateServer server;
  int port = 0;
};

}  // namespace updateserver::tests
