// Runs part of a test in a child process of its own (for what may happen once per process, such as
// a GtkApplication), and hands back what it printed.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace platform::testing {

// What `body` returned, followed by "[child failed]" when the child did not end normally with 0.
// The child is killed after `limitSeconds`.
inline std::string inChildProcess(const std::function<std::string()>& body, unsigned limitSeconds) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    alarm(limitSeconds);
    std::string out = body();
    if (write(fds[1], out.data(), out.size()) < 0) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += "[child failed]";
  return out;
}

}  // namespace platform::testing
