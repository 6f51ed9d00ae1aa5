#include "runtime/webkit/AppScheme.h"

#include <platform/testing/TempDir.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using runtime::webkit::mimeTypeFor;
using runtime::webkit::resolveRequestPath;

namespace {

class AppSchemeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = std::make_unique<platform::testing::TempDir>("halvio-scheme");
    top = tmp->path();
    base = top / "www";
    fs::create_directories(base / "assets");
    fs::create_directories(top / "www-sibling");
    std::ofstream(base / "index.html") << "in";
    std::ofstream(base / "assets" / "index.html") << "nested";
    std::ofstream(top / "secret.txt") << "secret";
    std::ofstream(top / "www-sibling" / "index.html") << "sibling";
    fs::create_symlink(top / "secret.txt", base / "link-out");
    fs::create_symlink(base / "index.html", base / "link-in");
  }
  void TearDown() override { tmp.reset(); }
  std::unique_ptr<platform::testing::TempDir> tmp;
  fs::path top, base;
};

}  // namespace

TEST_F(AppSchemeTest, ServesFilesInsideTheFolder) {
  struct Case {
    const char* request;
    const char* expected;  // relative to the base folder
  };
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
  };
  for (const auto& c : cases) {
    auto resolved = resolveRequestPath(base, c.request);
    ASSERT_TRUE(resolved) << c.request;
    EXPECT_EQ(*resolved, fs::weakly_canonical(base / c.expected)) << c.request;
  }
}

TEST_F(AppSchemeTest, RefusesEveryWayOut) {
  const char* hostile[] = {
      "/../secret.txt",        "/assets/../../secret.txt", "/%2e%2e/secret.txt", "/%2E%2E/secret.txt",
      "/.%2e/secret.txt",      "/..%2fsecret.txt",         "/link-out",          "/a%00b",
      "/..\\secret.txt",       "/%5c..%5csecret.txt",      "/%zz",               "/%2",
      "/../www-sibling/index.html",
  };
  for (const char* request : hostile) EXPECT_FALSE(resolveRequestPath(base, request)) << request;
  // An absolute path names a file under the folder, never the real one.
  auto absolute = resolveRequestPath(base, "/" + (top / "secret.txt").string());
  ASSERT_TRUE(absolute);
  EXPECT_EQ(absolute->string().rfind(fs::weakly_canonical(base).string() + "/", 0), 0u);
}

TEST(AppSchemeMime, FollowsTheExtension) {
  EXPECT_EQ(mimeTypeFor("a/index.html"), "text/html");
  EXPECT_EQ(mimeTypeFor("app.JS"), "text/javascript");
  EXPECT_EQ(mimeTypeFor("s.css"), "text/css");
  EXPECT_EQ(mimeTypeFor("i.svg"), "image/svg+xml");
  EXPECT_EQ(mimeTypeFor("m.wasm"), "application/wasm");
  EXPECT_EQ(mimeTypeFor("noext"), "application/octet-stream");
}

// What counts as one origin decides which documents get the bridge and which pages leave the window.
TEST(AppSchemeOrigin, SchemeHostAndOnlyANonDefaultPort) {
  using runtime::webkit::originOf;
  using runtime::webkit::userScriptPattern;
  const std::pair<const char*, const char*> cases[] = {
      {"app://localhost/", "app://localhost"},
      {"app://localhost/a/b.html?x#y", "app://localhost"},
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
  EXPECT_EQ(userScriptPattern("http://127.0.0.1:5173"), "http://127.0.0.1/*");
}
