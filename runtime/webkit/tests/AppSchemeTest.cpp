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
