// Two commands timed side by side as whole processes, in turn (A B A B ...), so that a drift in the
// machine's speed during the run moves both alike; the ratio A/B is taken pair by pair. Each run's
// CPU time and peak memory are the kernel's accounting of the reaped child (and what it waited
// for); the wall time is a monotonic clock around the start and the reaping. Before each run
// `prepare` is called and after it `cleanUp`, both outside the timed part.
#pragma once

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace benchsupport {

struct ProcessRun {
  double wallSeconds = 0;
  double cpuSeconds = 0;
  double peakMiB = 0;
};

// Runs argv[0] (looked up on the PATH) to its end; throws unless it exits with 0.
inline ProcessRun runProcess(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
    throw std::runtime_error("cannot start " + argv[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) throw std::runtime_error("cannot wait for " + argv[0]);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error(argv[0] + " failed");
  const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {std::chrono::duration<double>(end - start).count(), seconds(usage.ru_utime) + seconds(usage.ru_stime),
          static_cast<double>(usage.ru_maxrss) / 1024.0};
}

struct Spread {
  double min = 0, median = 0, max = 0;
};

inline Spread spreadOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  const double median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  return {values.front(), median, values.back()};
}

struct PairedResult {
  std::vector<ProcessRun> a, b;

  Spread of(const std::vector<ProcessRun>& runs, double ProcessRun::*field) const {
    std::vector<double> values;
    for (const auto& run : runs) values.push_back(run.*field);
    return spreadOf(values);
  }
  Spread ratio(double ProcessRun::*field) const {
    std::vector<double> values;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) values.push_back(a[i].*field / b[i].*field);
    return spreadOf(values);
  }
};

struct Command {
  std::vector<std::string> argv;
  std::function<void()> prepare = [] {};
  std::function<void()> cleanUp = [] {};
};

// `rounds` counted pairs after one pair that is not (it warms the page cache and the server).
inline PairedResult runPaired(const Command& a, const Command& b, int rounds) {
  PairedResult result;
  const auto once = [](const Command& command) {
    command.prepare();
    const ProcessRun run = runProcess(command.argv);
    command.cleanUp();
    return run;
  };
  once(a);
  once(b);
  for (int i = 0; i < rounds; ++i) {
    result.a.push_back(once(a));
    result.b.push_back(once(b));
  }
  return result;
}

}  // namespace benchsupport
