// Runs part of a test in a child process of its own (for what may happen once per process, such as
// a GtkApplication), and hands back what it printed.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace platform::testing {

namespace detail {

// In the child: runs `body` under its time limit, writes what it returned to `fd` and ends.
[[noreturn]] inline void runChild(const std::function<std::string()>& body, unsigned limitSeconds, int fd) {
  alarm(limitSeconds);
  std::string out = body();
  if (write(fd, out.data(), out.size()) < 0) _exit(2);
  _exit(0);
}

// In the parent: what the child wrote to `fd` until it ended, followed by "[child failed]" when it
// was not started or did not end normally with 0.
inline std::string collectChild(int fd, pid_t pid) {
  std::string out;
  char buffer[256];
  for (ssize_t n; pid > 0 && (n = read(fd, buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  close(fd);
  int status = 0;
  if (pid <= 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out += "[child failed]";
  }
  return out;
}

}  // namespace detail

// What `body` returned, followed by "[child failed]" when the child did not end normally with 0.
// The child is killed after `limitSeconds`.
inline std::string inChildProcess(const std::function<std::string()>& body, unsigned limitSeconds) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    detail::runChild(body, limitSeconds, fds[1]);
  }
  close(fds[1]);
  return detail::collectChild(fds[0], pid);
}

// Starts this test program anew, running only the current test, with `extra` ("NAME=value")
// added to its environment (in place of an inherited variable of that name: TMPDIR inside the
// test's own folder keeps a killed child's folders there); `closeInChild` is a descriptor the
// child does not inherit, and with `quiet` its standard output (its own test report) goes to
// /dev/null. The child's pid, or -1.
inline pid_t spawnCurrentTest(std::vector<std::string> extra, int closeInChild, bool quiet) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter = std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name();
  const auto replaced = [&](std::string_view inherited) {
    for (const auto& variable : extra)
      if (inherited.substr(0, inherited.find('=') + 1) == std::string_view(variable).substr(0, variable.find('=') + 1))
        return true;
    return false;
  };
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (!replaced(*e)) env.push_back(*e);
  for (auto& variable : extra) env.push_back(variable.data());
  env.push_back(nullptr);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (closeInChild >= 0) posix_spawn_file_actions_addclose(&actions, closeInChild);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, self, &actions, nullptr, argv, env.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// As inChildProcess, but the child is this test program started anew and running only the current
// test, not a fork: for what a fork of a process with many threads cannot be trusted with under
// ThreadSanitizer, whose runtime stops handling signals in such a child. In that child the same
// call runs `body` and ends the process.
inline std::string inFreshProcess(const std::function<std::string()>& body, unsigned limitSeconds) {
  constexpr const char* kResultFd = "HALVIO_TEST_RESULT_FD";
  if (const char* fd = std::getenv(kResultFd)) detail::runChild(body, limitSeconds, std::atoi(fd));
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  const pid_t pid = spawnCurrentTest({std::string(kResultFd) + "=" + std::to_string(fds[1])}, fds[0], false);
  close(fds[1]);
  return detail::collectChild(fds[0], pid);
}

}  // namespace platform::testing
