// Clean exits of the real application keep what the page wrote. The demo binary runs as a process
// of its own; its page writes localStorage entries without pause and reports every write it made to
// an HTTP server in this process, outside the window. The process is ended from outside (a signal,
// or the window manager's close request); the next launch counts what is there and reports it, then
// goes on writing for the next exit.
//
// The application must outlive the web view's helper processes, whatever they still write.
//
// HALVIO_EXIT_ROUNDS sets how many exits of each kind are made (default 3); the table of losses
// goes to standard output.
#include "LaunchedApplication.h"

#include <platform/testing/TempDir.h>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

// Last: the X headers define names such as None.
#include "TopLevelWindows.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using shelltest::Launch;

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// What the pages report: per launch (a random session id the page draws), the highest write it
// made, and what it found at its start.
class Reports {
 public:
  struct Found {
    std::string session;
    long written = 0;
    long missing = 0;
  };

  Reports() {
    server_.Get("/ack", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      long& acked = acked_[request.get_param_value("session")];
      acked = std::max(acked, std::stol(request.get_param_value("n")));
      changed_.notify_all();
      response.status = 204;
    });
    server_.Get("/found", [this](const httplib::Request& request, httplib::Response& response) {
      std::lock_guard lock(mutex_);
      found_.push_back(Found{request.get_param_value("session"), std::stol(request.get_param_value("written")),
                             std::stol(request.get_param_value("missing"))});
      changed_.notify_all();
      response.status = 204;
    });
    // The update plugin of the demo is pointed here too; it is answered with nothing.
    server_.Post(".*", [](const httplib::Request&, httplib::Response& response) { response.status = 404; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~Reports() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }

  // The report of the launch after `count` launches have reported.
  std::optional<Found> waitForFound(std::size_t count, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return found_.size() > count; })) return std::nullopt;
    return found_[count];
  }
  bool waitForAcked(const std::string& session, long atLeast, std::chrono::seconds limit) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return acked_[session] >= atLeast; });
  }
  long acked(const std::string& session) {
    std::lock_guard lock(mutex_);
    return acked_[session];
  }

 private:
  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, long> acked_;
  std::vector<Found> found_;
};

// Counts what an earlier launch left, reports it, then writes without pause, 10 entries at a time,
// reporting the highest after each batch.
std::string writerPage(int port) {
  return R"(<!doctype html><meta charset="utf-8"><script>
var base = 'http://127.0.0.1:)" + std::to_string(port) + R"(';
var session = Math.random().toString(36).slice(2);
var written = Number(localStorage.getItem('written') || 0);
var missing = 0;
for (var i = 1; i <= written; i++) if (localStorage.getItem('k' + i) !== 'v' + i) missing++;
fetch(base + '/found?session=' + session + '&written=' + written + '&missing=' + missing, {mode: 'no-cors'});
var n = written;
setInterval(function () {
  for (var k = 0; k < 10; k++) { n++; localStorage.setItem('k' + n, 'v' + n); localStorage.setItem('written', String(n)); }
  fetch(base + '/ack?session=' + session + '&n=' + n, {mode: 'no-cors'}).catch(function () {});
}, 4);
</script><p>writing</p>)";
}

// What a window manager sends when the user closes the window: WM_DELETE_WINDOW to the top-level
// window of the process. False when the process shows no window.
bool askToCloseWindow(pid_t pid) {
  return shelltest::actOnWindowOf(pid, [](Display* display, Window window, const XWindowAttributes& attributes) {
    if (attributes.map_state != IsViewable) return false;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    return XSendEvent(display, window, False, NoEventMask, &event) != 0;
  });
}

// The helper processes the web view started for the application, as pid descriptors.
std::vector<int> openHelpers(pid_t application) {
  std::vector<int> descriptors;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat) || stat.find("(WebKit") == std::string::npos) continue;
    std::istringstream rest(stat.substr(stat.rfind(')') + 1));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent != application) continue;
    int descriptor = static_cast<int>(syscall(SYS_pidfd_open, std::stoi(name), 0));
    if (descriptor >= 0) descriptors.push_back(descriptor);
  }
  return descriptors;
}

// How many of them still run; closes the descriptors.
int stillRunning(std::vector<int>& helpers) {
  int running = 0;
  for (int descriptor : helpers) {
    pollfd fd{descriptor, POLLIN, 0};
    if (poll(&fd, 1, 0) == 0) ++running;
    close(descriptor);
  }
  helpers.clear();
  return running;
}

int roundsPerKind() {
  const char* text = std::getenv("HALVIO_EXIT_ROUNDS");
  int rounds = text ? std::atoi(text) : 0;
  return rounds > 0 ? rounds : 3;
}

}  // namespace

// Every write the page had made when the exit began is there at the next launch, for each kind of
// clean exit, ended at a different moment each round.
TEST(ExitStorageTest, NoWriteThePageMadeIsLostOnACleanExit) {
  platform::testing::TempDir tmp("halvio-exit");
  Reports reports;
  ASSERT_GT(reports.port(), 0);
  const std::string appId = "org.halvio.test.exit" + std::to_string(getpid());
  const std::string service = "http://127.0.0.1:" + std::to_string(reports.port());
  write(tmp / "resources" / "Info.json", shelltest::infoJson("Exit Test", appId));
  write(tmp / "resources" / "halvio.config.json",
        nlohmann::json{{"plugins",
                        {{"HalvioUpdater",
                          {{"updateUrl", service + "/updates"},
                           {"statsUrl", service + "/stats"},
                           {"channelUrl", service + "/channel_self"},
                           {"autoUpdate", false}}}}}}
            .dump());
  write(tmp / "resources" / "public" / "index.html", writerPage(reports.port()));
  const std::vector<std::string> arguments{HALVIO_DEMO_BINARY, "--resources", (tmp / "resources").string(),
                                           "--container", (tmp / "container").string()};
  const fs::path log = tmp / "application.log";

  struct Kind {
    const char* name;
    int signal;  // 0: the window is closed
  };
  const Kind kinds[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"window closed", 0}};
  const int rounds = roundsPerKind();

  auto launch = std::make_unique<Launch>(arguments, log);
  ASSERT_GT(launch->pid(), 0);
  std::size_t launches = 0;
  auto found = reports.waitForFound(launches++, 60s);
  ASSERT_TRUE(found) << "the page never reported";

  std::printf("%-14s %6s %10s %12s %12s\n", "exit", "exits", "with loss", "lost writes", "acknowledged");
  for (const auto& kind : kinds) {
    int exitsWithLoss = 0;
    long lostWrites = 0, acknowledged = 0;
    for (int round = 0; round < rounds; ++round) {
      // Ended at a different point of the page's writing each round.
      long target = found->written + 300 + (round * 211 + launches * 97) % 900;
      ASSERT_TRUE(reports.waitForAcked(found->session, target, 60s)) << kind.name << ": the page stopped writing";
      auto helpers = openHelpers(launch->pid());
      EXPECT_FALSE(helpers.empty()) << "the web view runs no helper process";
      if (kind.signal) ASSERT_TRUE(launch->signal(kind.signal));
      else ASSERT_TRUE(askToCloseWindow(launch->pid())) << "no window to close";
      auto status = launch->waitForExit(30s);
      long acked = reports.acked(found->session);
      EXPECT_EQ(status, std::optional<int>(0)) << kind.name << " round " << round;
      // Whatever they still had to write is written once they end.
      EXPECT_EQ(stillRunning(helpers), 0) << kind.name << " round " << round << ": the application ended before its helpers";

      launch = std::make_unique<Launch>(arguments, log);
      ASSERT_GT(launch->pid(), 0);
      auto next = reports.waitForFound(launches++, 300s);
      ASSERT_TRUE(next) << kind.name << ": the page did not come back";
      long lost = std::max(0L, acked - next->written) + next->missing;
      EXPECT_EQ(lost, 0) << kind.name << " round " << round << ": " << acked << " writes acknowledged, "
                         << next->written << " found, " << next->missing << " of them missing";
      if (lost) ++exitsWithLoss;
      lostWrites += lost;
      acknowledged += acked - found->written;
      found = next;
    }
    std::printf("%-14s %6d %10d %12ld %12ld\n", kind.name, rounds, exitsWithLoss, lostWrites, acknowledged);
    std::fflush(stdout);
  }
  launch->signal(SIGTERM);
  EXPECT_EQ(launch->waitForExit(30s), std::optional<int>(0));
}
