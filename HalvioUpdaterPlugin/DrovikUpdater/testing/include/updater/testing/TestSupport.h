// Shared pieces of the engine tests: a container in a temporary folder with its own user defaults,
// a core over them, and child processes of this test binary.
#pragma once

#include "updater/DrovikUpdater.h"

#include <platform/Container.h>
#include <platform/Dispatch.h>
#include <platform/Log.h>
#include <platform/UserDefaults.h>
#include <platform/testing/MainQueueBlocker.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace updater::test {

using platform::testing::MainQueueBlocker;

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  explicit TempDir(const fs::path& parent = fs::temp_directory_path()) {
    std::string pattern = (parent / "drovik-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline void writeFile(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

inline std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every item under `root`: kind and, for files, the bytes.
inline std::map<std::string, std::string> treeSnapshot(const fs::path& root) {
  std::map<std::string, std::string> items;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const auto relative = fs::relative(it->path(), root).string();
    if (it->is_symlink()) items[relative] = "link:" + fs::read_symlink(it->path()).string();
    else if (it->is_directory()) items[relative] = "dir";
    else items[relative] = "file:" + readFile(it->path());
  }
  return items;
}

// Clocks a test moves by hand, for the tests where the clock is the subject: both start at the
// machine's readings and stand still until told. advance() is time passing; stepWall() is the wall
// clock set forward or back, which leaves the monotonic clock where it was.
class FakeClock : public EngineClock {
 public:
  WallTime wallNow() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }
  MonotonicTime monotonicNow() const override {
    std::lock_guard lock(mutex_);
    return monotonic_;
  }
  void advance(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    wall_ += by;
    monotonic_ += by;
  }
  void stepWall(std::chrono::milliseconds by) {
    std::lock_guard lock(mutex_);
    wall_ += by;
  }

 private:
  mutable std::mutex mutex_;
  WallTime wall_ = std::chrono::system_clock::now();
  MonotonicTime monotonic_ = std::chrono::steady_clock::now();
};

// Bundle ids for the store's tests: valid, distinct, in sorted order.
inline constexpr const char* kA = "aaaaaAAAAA";
inline constexpr const char* kB = "bbbbbBBBBB";
inline constexpr const char* kC = "ccccc00000";

// An application container under a temporary folder: resources with Info.json (build "77"), the
// container root, and user defaults in its Preferences folder.
class TestContainer {
 public:
  // A new container, or the one another process made under `existingBase` (then no temporary folder
  // of its own: a child process that is killed could not remove it).
  explicit TestContainer(const fs::path& existingBase = {})
      : dir_(existingBase.empty() ? std::make_optional<TempDir>() : std::nullopt),
        base_(existingBase.empty() ? dir_->path : existingBase) {
    const fs::path& base = base_;
    writeFile(base / "resources" / "Info.json",
              R"({"CFBundleIdentifier": "org.halvio.enginetest", "CFBundleVersion": "77",
                  "CFBundleShortVersionString": "1.2.3"})");
    container_ = std::make_unique<platform::Container>(
        platform::Container::Options{base / "resources", base / "root"});
    openDefaults();
  }

  const fs::path& base() const { return base_; }
  const platform::Container& container() const { return *container_; }
  platform::UserDefaults& defaults() { return *defaults_; }
  fs::path defaultsFile() const { return container_->preferences() / "org.halvio.enginetest.json"; }
  fs::path bundles() const { return container_->library() / Settings::bundleDirectory; }

  std::shared_ptr<DrovikUpdater> makeCore() {
    auto core = DrovikUpdater::make(Environment::of(*container_, *defaults_));
    core->logger().setTag("test");
    core->logger().setLevel(LogLevel::debug);
    return core;
  }

  // A fresh store read from the file, as after a restart. REQUIRES: no core uses the old one.
  void openDefaults() {
    defaults_.reset();
    defaults_ = std::make_unique<platform::UserDefaults>(defaultsFile());
  }

  // A bundle folder, complete with "index.html" unless told otherwise.
  fs::path makeBundleFolder(const std::string& id, bool withIndex = true) {
    const fs::path folder = bundles() / id;
    fs::create_directories(folder);
    if (withIndex) writeFile(folder / "index.html", "<html>" + id + "</html>");
    return folder;
  }

 private:
  std::optional<TempDir> dir_;
  fs::path base_;
  std::unique_ptr<platform::Container> container_;
  std::unique_ptr<platform::UserDefaults> defaults_;
};


// Runs one test of this binary in a child process with `env` added; returns its wait status.
inline int runChildTest(const std::string& testName, const std::map<std::string, std::string>& env) {
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (!env.contains(entry.substr(0, entry.find('=')))) environment.push_back(entry);
  }
  for (auto& [name, value] : env) environment.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + testName;
  char* argv[] = {self.data(), filter.data(), nullptr};
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child's own test report would only clutter the parent's.
    int devNull = ::open("/dev/null", O_WRONLY);
    if (devNull >= 0) ::dup2(devNull, STDOUT_FILENO);
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

inline std::vector<std::string> messages(const platform::log::Capture& capture) { return capture.messages(); }

}  // namespace updater::test
