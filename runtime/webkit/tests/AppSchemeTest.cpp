/*
 * Checks the functions behind the app scheme by calling them directly: a request path becomes a
 * file under a base folder, a file name becomes a content type, a Range header and a size become a
 * span of bytes, and those together become a status with headers. A last group reduces URLs to
 * their origin. The path tests share a fixture that builds a small folder tree on disk, while the
 * range and answer tests pass the file size as a plain number and so need no file. Each table is
 * walked by a loop that prints the input of a failing row.
 */
#include "runtime/webkit/AppFileResponse.h"
#include "runtime/webkit/AppScheme.h"

#include <platform/testing/TempDir.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using runtime::webkit::mimeTypeFor;
using runtime::webkit::resolveRequestPath;

namespace {

// The served folder is "www", and next to it lie things a request must not reach. GoogleTest makes
// a new fixture object for each test, so every path test starts from its own fresh tree.
class AppSchemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = std::make_unique<platform::testing::TempDir>("halvio-scheme");
    top = tmp->path();
    base = top / "www";
    // Makes "www" on the way to "assets". It has to come before the files, because an ofstream
    // creates no folders and would fail silently.
    fs::create_directories(base / "assets");
    // The name begins with "www", so a check that compared bare string prefixes would take this
    // folder for part of the base.
    fs::create_directories(top / "www-sibling");
    std::ofstream(base / "index.html") << "in";
    std::ofstream(base / "assets" / "index.html") << "nested";
    std::ofstream(top / "secret.txt") << "secret";
    std::ofstream(top / "www-sibling" / "index.html") << "sibling";
    // Both links sit inside the base and differ only in their target, so a resolver has to follow
    // them to tell them apart.
    fs::create_symlink(top / "secret.txt", base / "link-out");
    fs::create_symlink(base / "index.html", base / "link-in");
  }
  void TearDown() override { tmp.reset(); }
  std::unique_ptr<platform::testing::TempDir> tmp;
  fs::path top, base;
};

}  // namespace

// Resolving says where a request points, not whether anything is there: "/missing.js" succeeds
// although the fixture makes no such file.
TEST_F(AppSchemeTest, ServesFilesInsideTheFolder) {
  struct Case {
    const char* request;
    const char* expected;  // relative to the base folder
  };
  // In "/%%41" the first "%" is followed by "%4", which is no pair of hex digits, so it stays as a
  // letter; "%41" then decodes to "A", giving "%A". The "../" after "?" or "#" has no effect,
  // since the query and fragment are not part of the path.
  const Case cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/assets", "assets/index.html"},
      {"/assets/", "assets/index.html"},
      {"/./assets/./index.html", "assets/index.html"},
      {"//index.html", "index.html"},
      {"/%61ssets/index.html", "assets/index.html"},
      {"/index.html?x=../../secret.txt#../y", "index.html"},
      {"/link-in", "index.html"},
      {"/missing.js", "missing.js"},
      // A "%" that begins no escape is a letter of the name, as browsers send it.
      {"/100%.txt", "100%.txt"},
      {"/100%25.txt", "100%.txt"},
      {"/%zz", "%zz"},
      {"/%2", "%2"},
      {"/a%", "a%"},
      {"/%%41", "%A"},
      // Decoded once: an escaped escape is a name, never a way up.
      {"/%252e%252e/secret.txt", "%2e%2e/secret.txt"},
      {"/%%2e%2e/secret.txt", "%../secret.txt"},
  };
  for (const auto& c : cases) {
    auto resolved = resolveRequestPath(base, c.request);
    // Stops the test at a refusal, because the next line dereferences the result.
    ASSERT_TRUE(resolved) << c.request;
    // The expected path is canonicalised too, as the temporary folder may itself lie behind a
    // link. weakly_canonical accepts a last part that does not exist, which "missing.js" needs.
    EXPECT_EQ(*resolved, fs::weakly_canonical(base / c.expected)) << c.request;
  }
}

TEST_F(AppSchemeTest, RefusesEveryWayOut) {
  // "%2e" is a dot, "%2f" a slash and "%5c" a backslash, so the check has to see the decoded path.
  // "/link-out" has no dots at all and is refused for where it leads; "%00" would end the name
  // early in any C call.
  const char* hostile[] = {
      "/../secret.txt",        "/assets/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E/secret.txt",
      "/.%2e/secret.txt",      "/..%2fsecret.txt",         "/link-out",          "/a%00b",
      "/..\\secret.txt",       "/%5c..%5csecret.txt",      "/%2e%2e%2fsecret.txt", "/%2e%2E/secret.txt",
      "/../www-sibling/index.html",
  };
  for (const char* request : hostile) EXPECT_FALSE(resolveRequestPath(base, request)) << request;
  // An absolute path names a file under the folder, never the real one.
  auto absolute = resolveRequestPath(base, "/" + (top / "secret.txt").string());
  ASSERT_TRUE(absolute);
  // rfind with position 0 is a starts-with test. The added "/" keeps "www-sibling" from passing as
  // "www".
  EXPECT_EQ(absolute->string().rfind(fs::weakly_canonical(base).string() + "/", 0), 0u);
}

// The desktop's database names most types; the web's own names stand where it differs or is silent.
TEST(AppSchemeMime, TheDesktopsTypesWithTheWebsNamesOnTop) {
  // No file of these names is created here, so the name alone has to settle the type. Letter case
  // is ignored ("app.JS"), and the last extension decides ("bundle.js.map" is JSON, not script).
  const std::pair<const char*, const char*> cases[] = {
      {"a/index.html", "text/html"},
      {"app.js", "text/javascript"},
      {"app.JS", "text/javascript"},
      {"module.mjs", "text/javascript"},
      {"bundle.js.map", "application/json"},
      {"m.wasm", "application/wasm"},
      {"s.css", "text/css"},
      {"d.json", "application/json"},
      {"i.svg", "image/svg+xml"},
      {"f.woff2", "font/woff2"},
      {"f.otf", "font/otf"},
      {"site.webmanifest", "application/manifest+json"},
      {"README.md", "text/markdown"},
      {"page.xhtml", "application/xhtml+xml"},
      {"table.csv", "text/csv"},
      {"clip.webm", "video/webm"},
      {"clip.ogv", "video/ogg"},
      {"sound.ogg", "audio/ogg"},
      {"sound.oga", "audio/ogg"},
      {"voice.opus", "audio/ogg"},
      {"sound.wav", "audio/wav"},
      {"sound.m4a", "audio/mp4"},
      {"sound.flac", "audio/flac"},
      {"captions.vtt", "text/vtt"},
      {"noext", "application/octet-stream"},
      {"data.unknownextension", "application/octet-stream"},
  };
  for (const auto& [file, type] : cases) EXPECT_EQ(mimeTypeFor(file), type) << file;
}

TEST(AppSchemeRange, OneRangeIsHonouredAndEveryOtherHeaderGetsAClearAnswer) {
  using runtime::webkit::ByteRange;
  using Kind = ByteRange::Kind;
  struct Case {
    const char* header;
    std::uint64_t size;
    Kind kind;
    // Both ends are inclusive. They are compared for Kind::part only; in the other rows the zeros
    // are fillers.
    std::uint64_t first, last;
  };
  // For "bytes=-100" of 1000 bytes the first byte is 1000 - 100 = 900 and the last is 999. The
  // 26-digit numbers do not fit in 64 bits: as a last byte such a number is cut to 999, as a first
  // byte it lies past the end. An empty file has no byte 0, so even "bytes=0-0" cannot be met.
  const Case cases[] = {
      {"", 1000, Kind::whole, 0, 0},
      {"bytes=100-199", 1000, Kind::part, 100, 199},
      {"bytes=100-", 1000, Kind::part, 100, 999},
      {"bytes=-100", 1000, Kind::part, 900, 999},
      {"bytes=0-0", 1000, Kind::part, 0, 0},
      {"bytes=999-999", 1000, Kind::part, 999, 999},
      {"bytes=900-5000", 1000, Kind::part, 900, 999},  // a last byte past the end means the end
      {"bytes=-5000", 1000, Kind::part, 0, 999},       // so does a suffix longer than the file
      {"BYTES=1-2", 1000, Kind::part, 1, 2},
      {"  bytes= 1-2 ", 1000, Kind::part, 1, 2},
      {"bytes=0-99999999999999999999999999", 1000, Kind::part, 0, 999},
      // Nothing of the file can be given.
      {"bytes=1000-", 1000, Kind::unsatisfiable, 0, 0},
      {"bytes=5000-6000", 1000, Kind::unsatisfiable, 0, 0},
      {"bytes=99999999999999999999999999-", 1000, Kind::unsatisfiable, 0, 0},
      {"bytes=-0", 1000, Kind::unsatisfiable, 0, 0},
      {"bytes=0-0", 0, Kind::unsatisfiable, 0, 0},
      {"bytes=-1", 0, Kind::unsatisfiable, 0, 0},
      // Malformed, unknown or several: the whole file.
      {"bytes=0-1,5-6", 1000, Kind::whole, 0, 0},
      {"bytes=200-100", 1000, Kind::whole, 0, 0},
      {"bytes=-5-10", 1000, Kind::whole, 0, 0},
      {"bytes=--5", 1000, Kind::whole, 0, 0},
      {"bytes=-", 1000, Kind::whole, 0, 0},
      {"bytes=x-5", 1000, Kind::whole, 0, 0},
      {"bytes=5-x", 1000, Kind::whole, 0, 0},
      {"bytes=+5-", 1000, Kind::whole, 0, 0},
      {"bytes=5", 1000, Kind::whole, 0, 0},
      {"bytes=", 1000, Kind::whole, 0, 0},
      {"items=0-5", 1000, Kind::whole, 0, 0},
      {"garbage", 1000, Kind::whole, 0, 0},
  };
  for (const auto& c : cases) {
    const auto range = ByteRange::fromHeader(c.header, c.size);
    EXPECT_EQ(range.kind, c.kind) << c.header;
    if (c.kind == Kind::part) {
      EXPECT_EQ(std::make_pair(range.first, range.last), std::make_pair(c.first, c.last)) << c.header;
    }
  }
}

TEST(AppSchemeRange, TheAnswerCarriesTypeLengthAndRangeAsAWebServersDoes) {
  using runtime::webkit::AppFileResponse;
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* method;
    const char* range;
    int status;
    // The span of the file to send as the body. It can differ from Content-Length: a HEAD answer
    // has length 0 while its header still says 1000.
    std::uint64_t offset, length;
    // Compared as a vector, so the order of the headers counts as well as their values.
    Headers headers;
  };
  // Since both ends are included, "bytes=100-199" is 199 - 100 + 1 = 100 bytes from offset 100.
  // When nothing can be given, Content-Range carries "*" in place of a span, followed by the full
  // size.
  const Case cases[] = {
      {"GET", "", 200, 0, 1000,
       {{"Content-Type", "video/webm"}, {"Content-Length", "1000"}, {"Accept-Ranges", "bytes"}}},
      {"GET", "bytes=100-199", 206, 100, 100,
       {{"Content-Type", "video/webm"}, {"Content-Length", "100"}, {"Content-Range", "bytes 100-199/1000"},
        {"Accept-Ranges", "bytes"}}},
      {"GET", "bytes=-10", 206, 990, 10,
       {{"Content-Type", "video/webm"}, {"Content-Length", "10"}, {"Content-Range", "bytes 990-999/1000"},
        {"Accept-Ranges", "bytes"}}},
      {"GET", "bytes=1000-", 416, 0, 0,
       {{"Content-Type", "video/webm"}, {"Content-Length", "0"}, {"Content-Range", "bytes */1000"},
        {"Accept-Ranges", "bytes"}}},
      // HEAD: what GET would send for the whole file, without the body; a range counts for GET only.
      {"HEAD", "", 200, 0, 0, {{"Content-Type", "video/webm"}, {"Content-Length", "1000"}, {"Accept-Ranges", "bytes"}}},
      {"HEAD", "bytes=0-9", 200, 0, 0,
       {{"Content-Type", "video/webm"}, {"Content-Length", "1000"}, {"Accept-Ranges", "bytes"}}},
      {"POST", "bytes=0-9", 200, 0, 1000,
       {{"Content-Type", "video/webm"}, {"Content-Length", "1000"}, {"Accept-Ranges", "bytes"}}},
  };
  for (const auto& c : cases) {
    const auto answer = AppFileResponse::forFile(c.method, c.range, 1000, "video/webm");
    // The method is part of the label because "bytes=0-9" appears under both HEAD and POST.
    const std::string label = std::string(c.method) + " " + c.range;
    EXPECT_EQ(answer.status, c.status) << label;
    EXPECT_EQ(answer.offset, c.offset) << label;
    EXPECT_EQ(answer.length, c.length) << label;
    EXPECT_EQ(answer.headers, c.headers) << label;
  }
}

// What counts as one origin decides which documents get the bridge and which pages leave the window.
TEST(AppSchemeOrigin, SchemeHostAndOnlyANonDefaultPort) {
  using runtime::webkit::originOf;
  using runtime::webkit::userScriptPattern;
  // Scheme and host come out in lower case. A port is dropped only where it is the scheme's
  // default, 80 for http and 443 for https; "app" has none, so 8080 stays.
  const std::pair<const char*, const char*> cases[] = {
      {"app://localhost/", "app://localhost"},
      {"app://localhost/a/b.html?x#y", "app://localhost"},
      {"app://localhost/100%.txt?a=%zz#%", "app://localhost"},  // a path a strict parser refuses
      {"app://localhost", "app://localhost"},
      {"APP://LocalHost/", "app://localhost"},
      {"app://otherhost/", "app://otherhost"},
      {"app://localhost:8080/", "app://localhost:8080"},
      {"http://127.0.0.1:80/x", "http://127.0.0.1"},
      {"https://example.org:443/", "https://example.org"},
      {"https://example.org:8443/", "https://example.org:8443"},
      {"http://user@localhost/", ""},  // a user name is never the app's origin
      {"about:blank", ""},
      {"data:text/html,x", ""},
      {"file:///etc/hostname", ""},
      {"not a url", ""},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(originOf(url), origin) << url;
  EXPECT_EQ(userScriptPattern("app://localhost"), "app://localhost/*");
  // The port is left out of the pattern, so origins that differ only in their port share one
  // pattern, though originOf keeps them apart.
  EXPECT_EQ(userScriptPattern("http://127.0.0.1:5173"), "http://127.0.0.1/*");
}
