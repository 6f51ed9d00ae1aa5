#include "platform/Container.h"

#include "platform/Log.h"

#include <platform/testing/Capabilities.h>
#include <platform/testing/ChildProcess.h>
#include <platform/testing/TempDir.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

namespace fs = std::filesystem;
using platform::Container;
using platform::StartupError;

namespace {

using platform::testing::TempDir;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Sets an environment variable for one scope and puts the old value back.
struct ScopedEnv {
  std::string name;
  std::optional<std::string> old;
  ScopedEnv(std::string n, const char* value) : name(std::move(n)) {
    if (const char* v = std::getenv(name.c_str())) old = v;
    if (value) ::setenv(name.c_str(), value, 1);
    else ::unsetenv(name.c_str());
  }
  ~ScopedEnv() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

const char* kInfo = R"({
  "CFBundleName": "Demo",
  "CFBundleIdentifier": "org.halvio.demo",
  "CFBundleShortVersionString": "2.4.1",
  "CFBundleVersion": "241",
  "Extra": {"n": 1}
})";

}  // namespace

TEST(Container, CreatesEveryFolderUnderTheRootAndReadsInfo) {
  TempDir tmp;
  write(tmp.path() / "res" / "Info.json", kInfo);
  Container c({tmp.path() / "res", tmp.path() / "root"});

  EXPECT_EQ(c.root(), tmp.path() / "root");
  EXPECT_EQ(c.documents(), tmp.path() / "root" / "Documents");
  EXPECT_EQ(c.library(), tmp.path() / "root" / "Library");
  EXPECT_EQ(c.caches(), tmp.path() / "root" / "Library" / "Caches");
  EXPECT_EQ(c.applicationSupport(), tmp.path() / "root" / "Library" / "Application Support");
  EXPECT_EQ(c.noCloud(), tmp.path() / "root" / "Library" / "NoCloud");
  EXPECT_EQ(c.preferences(), tmp.path() / "root" / "Library" / "Preferences");
  EXPECT_EQ(c.tmp(), tmp.path() / "root" / "tmp");
  EXPECT_EQ(c.archiveDownloads(), tmp.path() / "root" / "Library" / "drovik_archives");
  for (const auto& folder : {c.documents(), c.library(), c.caches(), c.applicationSupport(), c.noCloud(),
                             c.preferences(), c.tmp(), c.archiveDownloads()})
    EXPECT_TRUE(fs::is_directory(folder)) << folder;

  EXPECT_EQ(c.resources(), tmp.path() / "res");
  EXPECT_EQ(c.builtinBundle(), tmp.path() / "res" / "public");
  EXPECT_EQ(c.configFile(), tmp.path() / "res" / "halvio.config.json");
  EXPECT_EQ(c.info().name, "Demo");
  EXPECT_EQ(c.appId(), "org.halvio.demo");
  EXPECT_EQ(c.appVersionName(), "2.4.1");
  EXPECT_EQ(c.appBuildNumber(), "241");
  EXPECT_EQ(c.info().raw["Extra"]["n"], 1);

  // A second start over the same root finds its folders and keeps what is in them.
  write(c.documents() / "kept.txt", "x");
  Container again({tmp.path() / "res", tmp.path() / "root"});
  EXPECT_TRUE(fs::exists(again.documents() / "kept.txt"));
}

TEST(Container, VersionsAreOptionalAndTheNameFallsBackToTheId) {
  TempDir tmp;
  write(tmp.path() / "res" / "Info.json", R"({"CFBundleIdentifier": "org.halvio.bare"})");
  Container c({tmp.path() / "res", tmp.path() / "root"});
  EXPECT_EQ(c.info().name, "org.halvio.bare");
  EXPECT_EQ(c.appVersionName(), std::nullopt);
  EXPECT_EQ(c.appBuildNumber(), std::nullopt);
}

TEST(Container, DefaultRootFollowsXdgDataHomeThenHome) {
  TempDir tmp;
  write(tmp.path() / "res" / "Info.json", kInfo);
  struct Case {
    const char* xdg;  // relative to tmp, or a literal when it starts with '!'
    const char* home;
    fs::path expected;
  };
  const Case cases[] = {
      {"xdg", "home", tmp.path() / "xdg" / "org.halvio.demo"},
      {nullptr, "home", tmp.path() / "home" / ".local" / "share" / "org.halvio.demo"},
      {"!", "home", tmp.path() / "home" / ".local" / "share" / "org.halvio.demo"},  // empty: ignored
      {"!relative/data", "home", tmp.path() / "home" / ".local" / "share" / "org.halvio.demo"},
  };
  for (const auto& k : cases) {
    std::string xdg = !k.xdg ? "" : k.xdg[0] == '!' ? std::string(k.xdg + 1) : (tmp.path() / k.xdg).string();
    std::string home = (tmp.path() / k.home).string();
    ScopedEnv e1("XDG_DATA_HOME", k.xdg ? xdg.c_str() : nullptr);
    ScopedEnv e2("HOME", home.c_str());
    Container c({tmp.path() / "res", std::nullopt});
    EXPECT_EQ(c.root(), k.expected) << (k.xdg ? k.xdg : "(unset)");
    EXPECT_TRUE(fs::is_directory(c.tmp()));
  }
}

TEST(Container, DefaultResourcesIsTheBuildTimeAppFolder) {
  fs::path res = Container::defaultResources();
  EXPECT_TRUE(res.is_absolute());
  EXPECT_EQ(res.filename(), "app");
}

TEST(Container, BadInfoThrowsOneLineNamingTheFileAndTouchesNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> info;  // nullopt: no file
    std::string expectedAfterPath;    // what follows "<file>" in what()
  };
  const Case cases[] = {
      {"malformed", std::string("{\n  \"CFBundleName\": \"x\",\n  \"CFBundleIdentifier\": ?\n}"), ":3:25: parse error: "},
      {"truncated", std::string("{\"CFBundleIdentifier\": \"a.b\""), ":1:29: parse error: "},
      {"empty", std::string(""), ":1:1: parse error: "},
      {"not an object", std::string("[\"org.halvio.demo\"]"), ": must hold an object, found array"},
      {"no id", std::string(R"({"CFBundleName": "Demo"})"), ": \"CFBundleIdentifier\" is missing"},
      {"id not a text", std::string(R"({"CFBundleIdentifier": 7})"), ": \"CFBundleIdentifier\" must be a text, found number"},
      {"version not a text", std::string(R"({"CFBundleIdentifier": "a.b", "CFBundleVersion": 12})"),
       ": \"CFBundleVersion\" must be a text, found number"},
      {"name not a text", std::string(R"({"CFBundleIdentifier": "a.b", "CFBundleName": null})"),
       ": \"CFBundleName\" must be a text, found null"},
      {"id escapes", std::string(R"({"CFBundleIdentifier": "../evil"})"), ": \"CFBundleIdentifier\" is not a valid application id"},
      {"id with slash", std::string(R"({"CFBundleIdentifier": "a/b"})"), ": \"CFBundleIdentifier\" is not a valid application id"},
      {"missing file", std::nullopt, ": cannot read: No such file or directory"},
  };
  for (const auto& k : cases) {
    TempDir tmp;
    fs::path info = tmp.path() / "res" / "Info.json";
    fs::create_directories(info.parent_path());
    if (k.info) write(info, *k.info);
    try {
      Container c({tmp.path() / "res", tmp.path() / "root"});
      ADD_FAILURE() << k.name << ": no error";
    } catch (const StartupError& e) {
      std::string what = e.what();
      EXPECT_EQ(what.rfind(info.string() + k.expectedAfterPath, 0), 0u) << k.name << ": " << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << k.name << ": " << what;
    }
    EXPECT_FALSE(fs::exists(tmp.path() / "root")) << k.name;
  }
}

TEST(Container, ParsePositionMatchesTheParsersOwnCount) {
  // Our line and column come from the byte offset; they must agree with nlohmann's own count.
  const std::string text = "{\n\t\"a\": [1,\n  2,\n  x]\n}";
  try {
    auto parsed = nlohmann::json::parse(text);
    FAIL() << parsed.dump();
  } catch (const nlohmann::json::parse_error& e) {
    auto [line, column] = StartupError::lineAndColumn(text, e.byte);
    EXPECT_NE(std::string(e.what()).find("line " + std::to_string(line) + ", column " + std::to_string(column)),
              std::string::npos)
        << e.what() << " vs " << line << ":" << column;
    EXPECT_EQ(line, 4u);
    EXPECT_EQ(column, 3u);
  }
}

TEST(Container, SharedIsReplacedOnlyByASuccessfulConfigure) {
  TempDir tmp;
  write(tmp.path() / "res" / "Info.json", kInfo);
  Container::configure({tmp.path() / "res", tmp.path() / "root"});
  const Container& first = Container::shared();
  EXPECT_TRUE(Container::isConfigured());
  EXPECT_EQ(first.root(), tmp.path() / "root");
  EXPECT_EQ(first.appId(), "org.halvio.demo");

  write(tmp.path() / "bad" / "Info.json", "{");
  EXPECT_THROW(Container::configure({tmp.path() / "bad", tmp.path() / "other"}), StartupError);
  EXPECT_FALSE(fs::exists(tmp.path() / "other"));
  EXPECT_EQ(&Container::shared(), &first);

  write(tmp.path() / "res2" / "Info.json", R"({"CFBundleIdentifier": "org.halvio.second"})");
  Container::configure({tmp.path() / "res2", tmp.path() / "root2"});
  EXPECT_EQ(Container::shared().appId(), "org.halvio.second");
  EXPECT_EQ(first.appId(), "org.halvio.demo");  // the old reference still stands
}

TEST(Container, AFolderThatCannotBeCreatedIsAStartupError) {
  TempDir tmp;
  write(tmp.path() / "res" / "Info.json", kInfo);
  write(tmp.path() / "root" / "Library", "a file where a folder belongs");
  try {
    Container c({tmp.path() / "res", tmp.path() / "root"});
    FAIL();
  } catch (const StartupError& e) {
    EXPECT_NE(std::string(e.what()).find((tmp.path() / "root" / "Library").string()), std::string::npos) << e.what();
  }
}

TEST(FreeSpace, ReportsTheFileSystemOrTheOverride) {
  TempDir tmp;
  auto real = platform::freeSpace(tmp.path());
  ASSERT_TRUE(real.has_value());
  EXPECT_GT(*real, 0u);
  EXPECT_EQ(platform::freeSpace(tmp.path() / "missing"), std::nullopt);

  platform::setFreeSpaceOverride(1234);
  EXPECT_EQ(platform::freeSpace(tmp.path()), 1234u);
  EXPECT_EQ(platform::freeSpace(tmp.path() / "missing"), 1234u);
  platform::setFreeSpaceOverride(std::nullopt);
  EXPECT_TRUE(platform::freeSpace(tmp.path()).has_value());
}

TEST(IsDirectory, TrueOnlyForWhatTheFileSystemCallsADirectory) {
  TempDir tmp;
  fs::create_directory(tmp.path() / "dir");
  write(tmp.path() / "file", "x");
  fs::create_directory_symlink(tmp.path() / "dir", tmp.path() / "link-to-dir");
  fs::create_symlink(tmp.path() / "file", tmp.path() / "link-to-file");
  fs::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");
  struct Case {
    fs::path path;
    bool expected;
  };
  const Case cases[] = {
      {tmp.path() / "dir", true},
      {tmp.path() / "link-to-dir", true},
      {tmp.path() / "file", false},
      {tmp.path() / "link-to-file", false},
      {tmp.path() / "dangling", false},
      {tmp.path() / "missing", false},
      {tmp.path() / "file" / "below", false},               // ENOTDIR: cannot be examined
      {tmp.path() / std::string(5000, 'n'), false},         // ENAMETOOLONG
      {fs::path(), false},
  };
  for (const auto& k : cases) EXPECT_EQ(platform::isDirectory(k.path), k.expected) << k.path;
}

namespace {

// The permission bits of `path` itself (a link's own are not looked at).
unsigned modeOf(const fs::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return 07777;
  return status.st_mode & 07777;
}

// Every entry below `root` (links excepted) that the group or others may use, with its mode.
std::string openToOthers(const fs::path& root) {
  std::string out;
  if (modeOf(root) & 077) out += root.string() + "\n";
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_symlink()) continue;
    if (unsigned mode = modeOf(entry.path()); mode & 077) out += entry.path().string() + " " + std::to_string(mode) + "\n";
  }
  return out;
}

}  // namespace

// A container an older version made 0755/0644, WebKit's storage and the page's documents included:
// holding it leaves every entry its owner's alone, keeps the owner's own bits, follows no link out of
// it, and makes its new folders 0700 whatever the process's mask. A container that is only looked
// at is left as it is.
TEST(Container, HoldingAContainerMakesEverythingInItItsOwnersAlone) {
  TempDir tmp;
  write(tmp.path() / "res" / "Info.json", kInfo);
  const fs::path root = tmp.path() / "root";
  const mode_t mask = ::umask(022);
  struct Entry {
    const char* path;
    unsigned before, after;
    bool folder = false;
  };
  const Entry entries[] = {
      {"", 0755, 0700, true},
      {"Documents", 0755, 0700, true},
      {"Documents/notes.txt", 0644, 0600},
      {"Documents/run.sh", 0775, 0700},
      {"Documents/private.txt", 0600, 0600},
      {"Documents/sealed", 0555, 0500, true},
      {"Library", 0755, 0700, true},
      {"Library/WebKit", 0755, 0700, true},
      {"Library/WebKit/WebsiteData", 0755, 0700, true},
      {"Library/WebKit/WebsiteData/localstorage", 0755, 0700, true},
      {"Library/WebKit/WebsiteData/localstorage/page.sqlite3", 0644, 0600},
      {"Library/Preferences", 0755, 0700, true},
      {"Library/Preferences/org.halvio.demo.json", 0644, 0600},
  };
  for (const auto& e : entries) {
    const fs::path path = root / e.path;
    if (e.folder) fs::create_directories(path);
    else write(path, "x");
  }
  // Modes from the deepest up, so that a closed folder is closed last.
  for (auto it = std::rbegin(entries); it != std::rend(entries); ++it) ::chmod((root / it->path).c_str(), it->before);
  write(tmp.path() / "outside.txt", "not the container's");
  ::chmod((tmp.path() / "outside.txt").c_str(), 0644);
  fs::create_symlink(tmp.path() / "outside.txt", root / "Documents" / "link");

  Container looked({tmp.path() / "res", root});
  for (const auto& e : entries) EXPECT_EQ(modeOf(root / e.path), e.before) << "looked at: " << e.path;

  Container::configure({tmp.path() / "res", root});
  ::umask(mask);
  for (const auto& e : entries) EXPECT_EQ(modeOf(root / e.path), e.after) << e.path;
  EXPECT_EQ(modeOf(tmp.path() / "outside.txt"), 0644u) << "a link was followed out of the container";
  const Container& held = Container::shared();
  for (const auto& folder : {held.caches(), held.applicationSupport(), held.noCloud(), held.tmp(), held.archiveDownloads()})
    EXPECT_EQ(modeOf(folder), 0700u) << folder;
  EXPECT_EQ(modeOf(held.lockFile()), 0600u);
  ::chmod((root / "Documents" / "sealed").c_str(), 0700);
  EXPECT_EQ(openToOthers(root), "");
  // The lock is not the page's: no path check lets it be written or removed.
  EXPECT_TRUE(held.enginePlaces().holds(held.lockFile()));
  EXPECT_FALSE(held.enginePlaces().holds(held.documents() / "notes.txt"));
}

// A folder the container makes is synced into the folder above it, so that a crash soon after does
// not take it away with what is written into it. Where that cannot be done (here a root its owner
// may write to and enter but not open) a warning names both, and the container is made all the same.
TEST(Container, AFolderItMakesIsSyncedIntoTheFolderAbove) {
  TempDir tmp;
  write(tmp.path() / "res" / "Info.json", kInfo);
  const fs::path root = tmp.path() / "root";
  fs::create_directory(root);
  ::chmod(root.c_str(), 0300);
  const std::string result = platform::testing::inChildProcess(
      [&] {
        if (!platform::testing::dropPermissionOverrides()) return std::string("cannot give up the capabilities");
        platform::log::Capture capture;
        Container c({tmp.path() / "res", root});
        const std::string warning = "could not sync " + root.string() + " after making " + c.documents().string() +
                                    ": Permission denied";
        return std::string(fs::is_directory(c.preferences()) ? "made" : "not made") +
               (capture.contains(warning) ? ", warned" : ", not warned: " + warning);
      },
      60);
  EXPECT_EQ(result, "made, warned");
}

namespace {

constexpr const char* kHoldRoot = "HALVIO_TEST_HOLD_ROOT";
constexpr const char* kHoldFd = "HALVIO_TEST_HOLD_FD";

// In the process the test starts to hold a container: holds it, says so, and waits to be killed.
void holdWhenAsked() {
  const char* root = std::getenv(kHoldRoot);
  if (!root) return;
  const int fd = std::atoi(std::getenv(kHoldFd));
  std::string said;
  try {
    Container::configure({fs::path(root).parent_path() / "res", root});
    said = "held";
  } catch (const std::exception& e) {
    said = e.what();
  }
  if (::write(fd, said.data(), said.size()) < 0) ::_exit(2);
  ::close(fd);
  for (;;) ::pause();
}

}  // namespace

// One container, one process: while a process holds it (for as long as it lives, however it ends)
// another is refused in one line naming the container and its holder, and changes nothing in it;
// once the holder is killed the container is free. The holder itself may configure it again, under
// another spelling too.
TEST(Container, AContainerIsHeldByOneProcessUntilItEnds) {
  holdWhenAsked();
  TempDir tmp;
  write(tmp.path() / "res" / "Info.json", kInfo);
  const fs::path root = tmp.path() / "root";
  int said[2];
  ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
  ::fcntl(said[1], F_SETFD, 0);  // the holder's to write to
  const pid_t holder = platform::testing::spawnCurrentTest(
      {std::string(kHoldRoot) + "=" + root.string(), std::string(kHoldFd) + "=" + std::to_string(said[1])}, said[0],
      true);
  ::close(said[1]);
  ASSERT_GT(holder, 0);
  pollfd ready{said[0], POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 60000), 1) << "the holder never said";
  char buffer[512] = {};
  ASSERT_GT(::read(said[0], buffer, sizeof buffer - 1), 0);
  ::close(said[0]);
  ASSERT_STREQ(buffer, "held");

  // What a process that took it would change: a missing folder made, an open root tightened.
  fs::remove(root / "tmp");
  ::chmod(root.c_str(), 0755);
  try {
    Container::configure({tmp.path() / "res", root});
    ADD_FAILURE() << "a second process took the container";
  } catch (const platform::ContainerInUse& e) {
    EXPECT_EQ(std::string(e.what()), root.string() + ": the container is in use by process " + std::to_string(holder) +
                                         "; one process at a time may use it");
  }
  EXPECT_FALSE(fs::exists(root / "tmp")) << "the refused process changed the container";
  EXPECT_EQ(modeOf(root), 0755u) << "the refused process changed the container";
  EXPECT_NE(Container::isConfigured() ? Container::shared().root() : fs::path(), root);

  ::kill(holder, SIGKILL);
  ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);
  Container::configure({tmp.path() / "res", root});
  EXPECT_EQ(Container::shared().root(), root);
  EXPECT_TRUE(fs::is_directory(root / "tmp"));
  EXPECT_EQ(modeOf(root), 0700u);
  fs::create_directory_symlink(root, tmp.path() / "again");
  EXPECT_NO_THROW(Container::configure({tmp.path() / "res", root}));
  EXPECT_NO_THROW(Container::configure({tmp.path() / "res", tmp.path() / "again"}));
}
