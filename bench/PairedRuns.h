// Commands timed side by side as whole processes, in turn (A B C A B C ...), so that a drift in
// the machine's speed during the run moves them alike; the ratios of the first command to each
// other one are taken round by round. A command is one process or a few run one after another (a
// pipeline of steps), timed as one: its CPU time is the sum of the steps' and its peak memory the
// largest. Each step's CPU time and peak memory are the kernel's accounting of the reaped child
// (and what it waited for); the wall time is a monotonic clock around the first start and the last
// reaping. Before each run `prepare` is called and after it `cleanUp`, both outside the timed part.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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

// Runs argv[0] (looked up on the PATH) to its end, in `folder` when one is given, with its standard
// output thrown away; throws unless it exits with 0.
inline ProcessRun runProcess(const std::vector<std::string>& argv, const std::string& folder = {}) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  if (!folder.empty()) posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) throw std::runtime_error("cannot start " + argv[0]);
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

// Each round's `a` against its `b`, as far as both go.
inline std::vector<double> ratios(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> out;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) out.push_back(a[i] / b[i]);
  return out;
}

// The runs of each command, by command, one run per round.
struct RunsInTurn {
  std::vector<std::vector<ProcessRun>> runs;
  bool stable = false;  // the medians settled before the most rounds were run

  std::size_t rounds() const { return runs.empty() ? 0 : runs.front().size(); }
  Spread of(std::size_t command, double ProcessRun::*field) const {
    std::vector<double> values;
    for (const auto& run : runs[command]) values.push_back(run.*field);
    return spreadOf(values);
  }
  // The first command against `other`, round by round.
  Spread ratio(std::size_t other, double ProcessRun::*field) const {
    std::vector<double> values;
    for (std::size_t i = 0; i < rounds(); ++i) values.push_back(runs[0][i].*field / runs[other][i].*field);
    return spreadOf(values);
  }
};

struct Command {
  std::vector<std::vector<std::string>> steps;  // run one after another; each must succeed
  std::string folder;                           // where the steps run; empty: here
  std::function<void()> prepare = [] {};
  std::function<void()> cleanUp = [] {};
};

// How many rounds: at least `least`, then more until every ratio's median (wall and CPU, of the
// first command to each other one) stayed within `tolerance` of itself over the last `settle`
// rounds, at most `most`.
struct Rounds {
  int least = 11;
  int most = 41;
  int settle = 5;
  double tolerance = 0.02;
};

inline RunsInTurn runInTurn(const std::vector<Command>& commands, const Rounds& rounds) {
  const auto once = [](const Command& command) {
    command.prepare();
    ProcessRun total;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& step : command.steps) {
      const ProcessRun run = runProcess(step, command.folder);
      total.cpuSeconds += run.cpuSeconds;
      total.peakMiB = std::max(total.peakMiB, run.peakMiB);
    }
    total.wallSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    command.cleanUp();
    return total;
  };
  // One round that is not counted: it warms the page cache and the server.
  for (const auto& command : commands) once(command);

  RunsInTurn result;
  result.runs.resize(commands.size());
  // Each ratio's median after each round, for the stopping rule.
  std::vector<std::vector<double>> medians;
  for (int round = 0; round < std::max(1, rounds.most); ++round) {
    for (std::size_t i = 0; i < commands.size(); ++i) result.runs[i].push_back(once(commands[i]));
    std::vector<double> now;
    for (std::size_t other = 1; other < commands.size(); ++other)
      for (double ProcessRun::*field : {&ProcessRun::wallSeconds, &ProcessRun::cpuSeconds})
        now.push_back(result.ratio(other, field).median);
    medians.push_back(std::move(now));
    if (round + 1 < rounds.least || static_cast<int>(medians.size()) < rounds.settle) continue;
    bool settled = true;
    for (std::size_t k = 0; k < medians.back().size() && settled; ++k) {
      double low = INFINITY, high = -INFINITY;
      for (std::size_t r = medians.size() - static_cast<std::size_t>(rounds.settle); r < medians.size(); ++r) {
        low = std::min(low, medians[r][k]);
        high = std::max(high, medians[r][k]);
      }
      settled = high - low <= rounds.tolerance * medians.back()[k];
    }
    if (settled) {
      result.stable = true;
      break;
    }
  }
  return result;
}

}  // namespace benchsupport
