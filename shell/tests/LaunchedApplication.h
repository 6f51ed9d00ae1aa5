// The demo application as a process of its own, for tests that end it from outside and start it
// again: in a process group of its own, as a terminal or a service manager starts it, its output
// appended to a log file. Killed with its group if a test leaves it running. And the lines of its own
// in what it printed, how often a text occurs there, and the Info.json it is started with.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace shelltest {

// The Info.json of a test's application: its name and identifier, version 1.0 (1).
inline std::string infoJson(const std::string& name, const std::string& appId) {
  return R"({"CFBundleName": ")" + name + R"(", "CFBundleIdentifier": ")" + appId +
         R"(", "CFBundleShortVersionString": "1.0", "CFBundleVersion": "1"})";
}

// Exactly the lines of the application's own (those starting "halvio-demo:") in its output.
inline std::string ourLines(const std::string& output) {
  std::string ours;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("halvio-demo:", 0) == 0) ours += line + "\n";
  return ours;
}

// How often `part` occurs in `text`.
inline std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class Launch {
 public:
  Launch(const std::vector<std::string>& arguments, const std::filesystem::path& log) {
    std::vector<char*> argv;
    std::vector<std::string> args = arguments;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // A group of its own, as a terminal or a service manager gives it: their signals go to the
    // whole group, the web view's helper processes included.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    if (posix_spawn(&pid_, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ > 0) pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
  }
  ~Launch() {
    if (pid_ > 0 && !status_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) close(pidfd_);
  }
  Launch(const Launch&) = delete;
  Launch& operator=(const Launch&) = delete;

  pid_t pid() const { return pid_; }
  // To the whole group, as Ctrl-C in a terminal, a closed terminal or a service stop sends it.
  bool signal(int number) const { return kill(-pid_, number) == 0; }
  // The exit status once the process has ended within `limit`.
  std::optional<int> waitForExit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    pollfd fd{pidfd_, POLLIN, 0};
    if (pidfd_ < 0 || poll(&fd, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    int status = 0;
    waitpid(pid_, &status, 0);
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<int> status_;
};

}  // namespace shelltest
