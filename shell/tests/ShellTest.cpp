// The application as a whole: the real GtkApplication, window and web view (run under Xvfb and a
// private D-Bus session, where a second instance forwards its URIs to the first).
#include "shell/Application.h"

#include "runtime/Plugin.h"
#include "runtime/PluginRegistry.h"
#include "runtime/SceneDelegateProxy.h"

#include "LaunchedApplication.h"

#include <platform/Dispatch.h>
#include <platform/Log.h>
#include <platform/NotificationCenter.h>
#include <platform/UserDefaults.h>

#include <platform/testing/ChildProcess.h>
#include <platform/testing/TempDir.h>

#include <updateserver/UpdateServer.h>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <array>
#include <functional>
#include <sstream>
#include <thread>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <string>
#include <csignal>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace fs = std::filesystem;
namespace dispatch = platform::dispatch;

namespace {

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

struct Output {
  int status;
  std::string text;
};

// Runs the demo binary (or `program`, given whole) with the arguments; `prefix` goes before it.
Output runDemo(const std::string& arguments, const std::string& prefix = "", bool binary = true) {
  std::string command = prefix + (binary ? std::string(HALVIO_DEMO_BINARY) : "") + " " + arguments + " 2>&1";
  Output out{-1, {}};
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 512> buffer;
  while (fgets(buffer.data(), buffer.size(), pipe)) out.text += buffer.data();
  int status = pclose(pipe);
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = std::make_unique<platform::testing::TempDir>("halvio-shell");
    top = tmp->path();
    resources = top / "resources";
    container = top / "container";
    appId = "org.halvio.test.shell" + std::to_string(getpid()) + "x" + std::to_string(counter++);
    write(resources / "Info.json", shelltest::infoJson("Shell Test", appId));
    write(resources / "halvio.config.json", "{}");
    write(resources / "public" / "index.html", "<!doctype html><p>shell test</p>");
  }
  void TearDown() override { tmp.reset(); }

  // Runs the application on this thread until `quit` is called. Every test ends it by itself; the
  // limit only keeps a broken one from running until the child is killed, and says so on standard
  // error, since the test then fails on what its application never did.
  int runApplication(std::vector<std::string> uris) {
    std::vector<std::string> args{"halvio-demo", "--resources", resources.string(), "--container", container.string()};
    args.insert(args.end(), uris.begin(), uris.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    g_timeout_add_once(kApplicationLimitSeconds * 1000, [](gpointer) {
      std::fprintf(stderr, "the application was stopped after %u s: nothing ended it\n", kApplicationLimitSeconds);
      quit();
    }, nullptr);
    return shell::applicationMain(static_cast<int>(argv.size()), argv.data());
  }
  static constexpr unsigned kApplicationLimitSeconds = 300;

  static void quit() {
    if (GApplication* app = g_application_get_default()) g_application_quit(app);
  }

  std::string arguments(const std::string& extra = "") const {
    return "--resources " + resources.string() + " --container " + container.string() + " " + extra;
  }

  static inline int counter = 0;
  std::unique_ptr<platform::testing::TempDir> tmp;
  fs::path top, resources, container;
  std::string appId;
};

}  // namespace

// One GtkApplication per process: each case runs in a child of its own, killed only well after its
// application's own limit.
std::string inChildProcess(const std::function<std::string()>& body) {
  return platform::testing::inChildProcess(body, 600);
}

TEST_F(ShellTest, AURIOpenedWhileRunningReachesTheOpenURLNotification) {
  std::string result = inChildProcess([&] {
    std::string opened;
    auto& center = platform::NotificationCenter::defaultCenter();
    center.addObserver(platform::notifications::kHalvioOpenURL, [&](const platform::Notification& n) {
      opened += n.object.value("url", "") + (n.object.contains("options") ? "" : " (no options)") + "\n";
      quit();
    });
    // Once this instance runs its loop, a second one hands it the URI over D-Bus and exits.
    std::string second = arguments("drovik://preview/channel?name=beta");
    int secondStatus = -1;
    std::thread secondInstance;
    dispatch::mainQueue().async([&] { secondInstance = std::thread([&] { secondStatus = runDemo(second).status; }); });
    int status = runApplication({});
    if (secondInstance.joinable()) secondInstance.join();
    return opened + "status " + std::to_string(status) + ", second " + std::to_string(secondStatus);
  });
  EXPECT_EQ(result, "drovik://preview/channel?name=beta\nstatus 0, second 0");
}

namespace {

// What a plugin hears of the launch: the launch URL as it loads (before the first page load), and
// the URLs opened after.
class LaunchProbe : public runtime::Plugin {
 public:
  LaunchProbe() : Plugin("LaunchProbe", "LaunchProbe") {}
  ~LaunchProbe() override {
    if (observer_) platform::NotificationCenter::defaultCenter().removeObserver(*observer_);
  }
  static inline std::string heard;

  void load() override {
    heard += "at load: " + runtime::ApplicationDelegateProxy::shared().lastURL().value_or("none") + "\n";
    observer_ = platform::NotificationCenter::defaultCenter().addObserver(
        platform::notifications::kHalvioOpenURL, [](const platform::Notification& n) {
          heard += "opened: " + n.object.value("url", "") + "\n";
          dispatch::mainQueue().async([] { g_application_quit(g_application_get_default()); });
        });
  }

 private:
  std::optional<platform::NotificationCenter::Token> observer_;
};

}  // namespace

// The plugins load knowing the launch URI (a preview link at launch must be seen before the first
// load), and hear it opened once they listen; it stays the last URL.
TEST_F(ShellTest, ALaunchURIIsKnownAsThePluginsLoadAndOpenedAfter) {
  std::string result = inChildProcess([&] {
    runtime::PluginRegistry::shared().add("LaunchProbe", [] { return std::make_shared<LaunchProbe>(); });
    int status = runApplication({"drovik://preview/channel?name=beta"});
    return LaunchProbe::heard + "status " + std::to_string(status) + ", last " +
           runtime::ApplicationDelegateProxy::shared().lastURL().value_or("none");
  });
  EXPECT_EQ(result,
            "at load: drovik://preview/channel?name=beta\n"
            "opened: drovik://preview/channel?name=beta\n"
            "status 0, last drovik://preview/channel?name=beta");
}

// Once the application has gone, none of its handlers is left behind to reach it: the termination
// signals are back to their default, after a run that took a screenshot and ended by itself.
TEST_F(ShellTest, NoHandlerOfTheApplicationOutlivesIt) {
  std::string result = inChildProcess([&] {
    int status = runApplication({"--screenshot", (top / "shot.png").string()});
    std::string out = "status " + std::to_string(status);
    for (int number : {SIGTERM, SIGINT, SIGHUP}) {
      struct sigaction action {};
      sigaction(number, nullptr, &action);
      out += std::string(", ") + strsignal(number) + (action.sa_handler == SIG_DFL ? " default" : " handled");
    }
    return out;
  });
  EXPECT_EQ(result, "status 0, Terminated default, Interrupt default, Hangup default");
  EXPECT_TRUE(fs::exists(top / "shot.png"));
}

// Observers of what the window and the application post that throw (an opened URI, the exit)
// are logged and leave the application running: the exit still writes the defaults and ends.
TEST_F(ShellTest, ObserversThatThrowLeaveTheApplicationRunningAndTheExitComplete) {
  std::string result = inChildProcess([&] {
    platform::log::Capture capture;
    auto& center = platform::NotificationCenter::defaultCenter();
    center.addObserver(platform::notifications::kHalvioOpenURL, [](const platform::Notification&) {
      dispatch::mainQueue().async([] {
        platform::UserDefaults::standard().set("afterTheThrow", "kept");
        kill(getpid(), SIGTERM);
      });
      throw std::runtime_error("the URI cannot be handled");
    });
    center.addObserver(platform::notifications::kWillTerminate,
                       [](const platform::Notification&) { throw std::runtime_error("nothing to save"); });
    int status = runApplication({"drovik://launch/throws"});
    bool logged = capture.contains("an observer of halvioOpenURL threw: the URI cannot be handled") &&
                  capture.contains("an observer of UIApplicationWillTerminateNotification threw: nothing to save");
    return "status " + std::to_string(status) + (logged ? ", logged" : ", not logged");
  });
  EXPECT_EQ(result, "status 0, logged");
  std::ifstream file(container / "Library" / "Preferences" / (appId + ".json"));
  auto defaults = nlohmann::json::parse(file, nullptr, false);
  EXPECT_EQ(defaults.is_object() ? defaults.value("afterTheThrow", "") : "", "kept");
}

namespace {

// A socket listening on a free port of 127.0.0.1 while it is open.
class ListeningSocket {
 public:
  ListeningSocket() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(fd_, 4) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port_ = ntohs(address.sin_port);
  }
  ~ListeningSocket() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace

using shelltest::ourLines;

// Bad resources, bad arguments and no display: refused before anything is made, with one line
// naming the file, the option, the argument or what is missing. --help prints one line per option
// and makes nothing either.
TEST_F(ShellTest, BadStartEndsWithOneClearLineAndMakesNothing) {
  struct Case {
    const char* name;
    std::function<void()> spoil;
    std::function<std::string()> arguments;
    std::string expected;  // in the one line of ours (TOP: the case's folder); with status 0, in the whole output
    int status = 1;
    const char* environment = "";  // before the command
  };
  auto standard = [this] { return arguments("--screenshot " + (top / "shot.png").string()); };
  auto withId = [this](const char* id) {
    return [this, id] { write(resources / "Info.json", std::string(R"({"CFBundleIdentifier": ")") + id + "\"}"); };
  };
  auto nothing = [] {};
  // The resources given as a folder that is none, or as the page's public/ folder inside them.
  auto resourcesAt = [this](const std::string& folder) {
    return [this, folder] {
      return "--resources " + (top / folder).string() + " --container " + container.string() + " --screenshot " +
             (top / "shot.png").string();
    };
  };
  const std::string holds =
      "; the resources folder holds Info.json, halvio.config.json and public/ (the page, with index.html)";
  const std::string insteadOfPublic =
      ": this is the page's folder (it holds index.html, no Info.json); public/ goes inside the resources folder: "
      "name the folder that holds Info.json, halvio.config.json and public/";
  const Case cases[] = {
      {"missing resources folder", nothing, resourcesAt("nowhere"), "--resources TOP/nowhere: no such folder" + holds},
      {"resources that are a file", [this] { write(top / "file", "x"); }, resourcesAt("file"),
       "--resources TOP/file: not a folder" + holds},
      {"resources without Info.json", [this] { fs::remove(resources / "Info.json"); }, resourcesAt("resources"),
       "--resources TOP/resources: no Info.json in it" + holds},
      {"the page's folder for the resources", nothing, resourcesAt("resources/public"),
       "--resources TOP/resources/public" + insteadOfPublic + " (here TOP/resources)\n"},
      {"a page's folder that is not inside resources", [this] { write(top / "page" / "index.html", "<p>page</p>"); },
       resourcesAt("page"), "--resources TOP/page" + insteadOfPublic + "\n"},
      {"configuration that does not parse",
       [this] { write(resources / "halvio.config.json", "{\n  \"plugins\": {,\n}"); }, standard,
       "halvio.config.json:2:"},
      {"info file that does not parse", [this] { write(resources / "Info.json", "[1, 2"); }, standard,
       "Info.json:1:"},
      {"no builtin page", [this] { fs::remove(resources / "public" / "index.html"); }, standard,
       "public/index.html"},
      {"one-element id", withId("demo"), standard, "Info.json: \"CFBundleIdentifier\" \"demo\" is not a valid application id"},
      {"id element starting with a digit", withId("org.1halvio.demo"), standard, "\"org.1halvio.demo\" is not a valid"},
      {"empty container", nothing, [this] { return "--resources " + resources.string() + " --container ''"; },
       "--container: needs a path"},
      {"container that is a file", [this] { write(top / "file", "x"); },
       [this] { return "--resources " + resources.string() + " --container " + (top / "file").string(); },
       "--container " },
      {"screenshot in a missing folder", nothing,
       [this] { return arguments("--screenshot " + (top / "missing" / "shot.png").string()); },
       "--screenshot "},
      {"argument that is not a URI", nothing, [&] { return standard() + " drovik://fine 'not a uri'"; },
       "\"not a uri\" is not a URI; only URIs (drovik:...) are taken as arguments"},
      {"argument of colons only", nothing, [&] { return standard() + " '::::'"; }, "\"::::\" is not a URI"},
      {"no display", nothing, standard,
       "no display to show the window on (DISPLAY and WAYLAND_DISPLAY are not set); without a desktop, run it "
       "under a virtual display: xvfb-run -a halvio-demo [OPTION...]",
       1, "env -u DISPLAY -u WAYLAND_DISPLAY "},
      {"display that cannot be opened", nothing, standard, "cannot open the display \":9999\"; without a desktop", 1,
       "env -u WAYLAND_DISPLAY DISPLAY=:9999 "},
      {"screenshot that is a folder", nothing, [this] { return arguments("--screenshot " + top.string()); },
       "is a folder"},
      {"empty screenshot", nothing, [this] { return arguments("--screenshot ''"); }, "--screenshot: needs a path"},
      {"help", nothing, [this] { return arguments("--screenshot " + (top / "shot.png").string() + " --help"); },
       "usage: halvio-demo [OPTION...] [URI...]\n", 0},
      {"help among bad options", nothing, [] { return std::string("--help --container ''"); },
       "\n  --resources DIR    the folder with public/, halvio.config.json and Info.json (default: " HALVIO_SOURCE_DIR
       "/app)\n  --container DIR    the application's data folder (default: $XDG_DATA_HOME/<app id>)\n"
       "  --screenshot FILE  save the window's page as PNG once it has loaded, then quit\n"
       "  --update-now       apply an update found at launch at once, not at the next move to the background\n"
       "  --help             print this help and exit\n",
       0},
      {"help names the exit statuses", nothing, [] { return std::string("--help"); },
       "\n  --help             print this help and exit\n"
       "With --update-now and --screenshot, the exit status says what the launch's update did:\n"
       "  0 applied, 2 nothing newer offered, 3 fetched but left for later, 4 refused",
       0},
  };
  for (const auto& c : cases) {
    SetUp();
    c.spoil();
    Output out = runDemo(c.arguments(), c.environment);
    EXPECT_EQ(out.status, c.status) << c.name << "\n" << out.text;
    std::string ours = ourLines(out.text);
    EXPECT_EQ(std::count(ours.begin(), ours.end(), '\n'), c.status ? 1 : 0) << c.name << "\n" << out.text;
    if (c.status) {
      EXPECT_EQ(out.text, ours) << c.name << ": more than the one line";
    }
    std::string expected = c.expected;
    for (auto at = expected.find("TOP"); at != std::string::npos; at = expected.find("TOP", at))
      expected.replace(at, 3, top.string());
    EXPECT_NE((c.status ? ours : out.text).find(expected), std::string::npos) << c.name << "\n" << out.text;
    EXPECT_FALSE(fs::exists(top / "shot.png")) << c.name;
    EXPECT_FALSE(fs::exists(container)) << c.name << ": the container was made";
    TearDown();
  }
  SetUp();
}

namespace {

// The output without what the session bus and the accessibility bus print about themselves, and
// without a web process's warning that it could not reach the accessibility bus (with the empty
// line GLib puts before it). That bus is the desktop's, shared by every test's web processes in the
// suite's one D-Bus session; on a loaded machine it does not always take a connection in time,
// which says nothing about the start under test.
std::string withoutBusLines(const std::string& output) {
  std::vector<std::string> kept;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("dbus-daemon", 0) == 0 || line.rfind("SpiRegistry", 0) == 0) continue;
    if (line.find("Can't connect to a11y bus") != std::string::npos) {
      if (!kept.empty() && kept.back().empty()) kept.pop_back();
      continue;
    }
    kept.push_back(line);
  }
  std::string text;
  for (const auto& line : kept) text += line + "\n";
  return text;
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

}  // namespace

// What a start prints: a healthy one only what the user asked for; a configuration to mend one
// warning per fault, naming the key and the default; an engine error once.
TEST_F(ShellTest, AStartPrintsOnlyLinesAUserMayCareAbout) {
  fs::path serviceRoot = top / "service";
  write(serviceRoot / "channels" / "production" / "latest.json", R"({"version": "1.0"})");
  updateserver::UpdateServer service;
  const std::string url = "http://127.0.0.1:" + std::to_string(service.start(serviceRoot));
  ListeningSocket closed;  // a port nobody listens on once it is closed
  const std::string nobody = "http://127.0.0.1:" + std::to_string(closed.port());
  closed.close();
  // The page's app-ready report is given as long as a loaded machine may need to load the page:
  // the engine logs a report that comes too late, which is no fault of the start under test.
  auto updater = [](const std::string& base, const std::string& extra) {
    return R"({"plugins": {"HalvioUpdater": {"updateUrl": ")" + base + R"(/updates", "statsUrl": ")" + base +
           R"(/stats", "channelUrl": ")" + base + R"(/channel_self", "appReadyTimeout": 600000)" + extra + "}}}";
  };
  struct Case {
    const char* name;
    std::string configuration;  // empty: no configuration file
    std::vector<std::pair<std::string, std::size_t>> lines;  // each part, and how often it is printed
    bool exact;  // nothing else is printed
  };
  const std::string shot = (top / "shot.png").string();
  const Case cases[] = {
      {"healthy", updater(url, ""), {{"halvio-demo: saved a screenshot of the window to " + shot + "\n", 1}}, true},
      {"wrongly typed values", updater(url, R"(, "autoSplashscreenTimeout": "ten", "autoDeleteFailed": 3)"),
       {{"Halvio: halvio.config.json: \"plugins.HalvioUpdater.autoSplashscreenTimeout\" is a text, not a number; "
         "using the default, 10000\n", 1},
        {"Halvio: halvio.config.json: \"plugins.HalvioUpdater.autoDeleteFailed\" is a number, not true or false; "
         "using the default, true\n", 1},
        {"halvio-demo: saved a screenshot", 1}},
       true},
      {"wrongly typed top-level and splash values",
       [&] {
         auto configuration = nlohmann::json::parse(updater(url, ""));
         configuration["appId"] = 5;
         configuration["appName"] = nlohmann::json::array({"Shell"});
         configuration["plugins"]["SplashScreen"] = {{"launchAutoHide", "yes"}, {"backgroundColor", 5}};
         return configuration.dump();
       }(),
       {{"Halvio: halvio.config.json: \"appId\" is a number, not a text; using the default, \"" + appId + "\"\n", 1},
        {"Halvio: halvio.config.json: \"appName\" is an array, not a text; using the default, \"Shell Test\"\n", 1},
        {"Halvio: halvio.config.json: \"plugins.SplashScreen.launchAutoHide\" is a text, not true or false; using "
         "the default, true\n", 1},
        {"Halvio: halvio.config.json: \"plugins.SplashScreen.backgroundColor\" is a number, not a text; using the "
         "default, \"#f6f7fb\"\n", 1},
        {"halvio-demo: saved a screenshot", 1}},
       true},
      {"no configuration", "",
       {{"halvio-demo: " + (resources / "halvio.config.json").string() +
             " does not exist; every plugin uses its default settings\n", 1},
        {"halvio-demo: saved a screenshot", 1}},
       false},
      {"service unreachable", updater(nobody, ""),
       {{"getLatest failed with error", 1}, {"Error getting latest version", 1}, {"halvio-demo: saved a screenshot", 1}},
       false},
  };
  for (const auto& c : cases) {
    if (c.configuration.empty()) fs::remove(resources / "halvio.config.json");
    else write(resources / "halvio.config.json", c.configuration);
    fs::remove_all(container);
    // As run-demo starts it: without the accessibility bus, whose absence the web view reports.
    Output out = runDemo(arguments("--screenshot " + shot), "env GTK_A11Y=none NO_AT_BRIDGE=1 ");
    EXPECT_EQ(out.status, 0) << c.name << "\n" << out.text;
    std::string printed = withoutBusLines(out.text);
    std::size_t expectedLines = 0;
    for (const auto& [part, times] : c.lines) {
      EXPECT_EQ(occurrences(printed, part), times) << c.name << ": " << part << "\n" << printed;
      expectedLines += times;
    }
    if (c.exact) {
      EXPECT_EQ(occurrences(printed, "\n"), expectedLines) << c.name << "\n" << printed;
    }
  }
}

// The demo installed into a prefix of its own, as `make install PREFIX=...` does, runs from there:
// it finds its resources without --resources, and its .desktop file names the installed binary.
TEST_F(ShellTest, TheInstalledDemoRunsFromItsPrefix) {
  const fs::path prefix = top / "prefix";
  // The shell folder's install script holds every install rule, and unlike the top one writes no
  // manifest into the build folder.
  Output install = runDemo("-DCMAKE_INSTALL_PREFIX=" + prefix.string() + " -P " HALVIO_SHELL_INSTALL_SCRIPT,
                           HALVIO_CMAKE, false);
  ASSERT_EQ(install.status, 0) << install.text;
  for (const char* file : {"bin/halvio-demo", "share/halvio-demo/Info.json", "share/halvio-demo/halvio.config.json",
                           "share/halvio-demo/public/index.html", "share/applications/org.halvio.demo.desktop"})
    EXPECT_TRUE(fs::is_regular_file(prefix / file)) << file << "\n" << install.text;
  std::ifstream desktop(prefix / "share" / "applications" / "org.halvio.demo.desktop");
  std::string entry(std::istreambuf_iterator<char>(desktop), {});
  EXPECT_NE(entry.find("\nExec=" + (prefix / "bin" / "halvio-demo").string() + " %u\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/drovik;"), std::string::npos) << entry;

  // In a session of its own (the demo's application id is unique on a bus), with a keyring.
  const std::string shot = (top / "shot.png").string();
  Output run = runDemo("--container " + container.string() + " --screenshot " + shot,
                       "HALVIO_KEYCHAIN_COLLECTION=session GTK_A11Y=none NO_AT_BRIDGE=1 dbus-run-session -- sh -c "
                       "'echo -n \"\" | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; exec \"$@\"' sh " +
                           (prefix / "bin" / "halvio-demo").string(),
                       false);
  EXPECT_EQ(run.status, 0) << run.text;
  EXPECT_TRUE(fs::is_regular_file(shot)) << run.text;
  EXPECT_EQ(run.text.find("does not exist"), std::string::npos) << "the resources were not found: " << run.text;
  EXPECT_TRUE(fs::exists(container / "Library" / "Preferences" / "org.halvio.demo.json") ||
              fs::exists(container / "Library" / "Preferences" / "org.halvio.demo.engine.json"))
      << "not the demo's resources";
}

// Root reads every file, so the application runs without the capability to override permissions.
TEST_F(ShellTest, ADefaultsFileThatCannotBeReadIsNamedAndLeftAlone) {
  fs::path defaultsFile = container / "Library" / "Preferences" / (appId + ".json");
  write(defaultsFile, R"({"kept": true})");
  fs::permissions(defaultsFile, fs::perms::none);
  Output out = runDemo("--resources " + resources.string() + " --container " + container.string(),
                       "setpriv --bounding-set=-dac_override,-dac_read_search ");
  EXPECT_EQ(out.status, 1) << out.text;
  EXPECT_EQ(ourLines(out.text), "halvio-demo: " + defaultsFile.string() + ": cannot be read: Permission denied\n")
      << out.text;
  fs::permissions(defaultsFile, fs::perms::owner_read | fs::perms::owner_write);
  std::ifstream in(defaultsFile);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"kept": true})");
  for (const auto& entry : fs::directory_iterator(defaultsFile.parent_path()))
    EXPECT_EQ(entry.path(), defaultsFile) << "nothing was set aside";
}

// `make run` without a display, with a configuration that does not parse: the failure is passed
// on, and no screenshot (not even an old one) is claimed.
TEST_F(ShellTest, RunDemoPassesOnTheFailureAndClaimsNoScreenshot) {
  fs::path build = top / "build";
  fs::create_directories(build / "shell");
  fs::create_symlink(HALVIO_DEMO_BINARY, build / "shell" / "halvio-demo");
  write(build / "demo-screenshot.png", "an old screenshot");
  write(resources / "halvio.config.json", "{");
  Output out = runDemo(build.string() + " --resources " + resources.string(),
                       "env -u DISPLAY -u WAYLAND_DISPLAY " HALVIO_SOURCE_DIR "/scripts/run-demo ", false);
  EXPECT_NE(out.status, 0) << out.text;
  EXPECT_EQ(out.text.find("its window is in"), std::string::npos) << out.text;
  EXPECT_NE(out.text.find("halvio.config.json:1:"), std::string::npos) << out.text;
  EXPECT_FALSE(fs::exists(build / "demo-screenshot.png"));
  EXPECT_EQ(out.text.find("is not a valid"), std::string::npos) << "the build folder went to the application: " << out.text;
}

namespace {

// Every line that starts with `prefix`.
std::string linesStartingWith(const std::string& output, const std::string& prefix) {
  std::string found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind(prefix, 0) == 0) found += line + "\n";
  return found;
}

}  // namespace

// `make run` on a fresh build folder: the update service starts beside the demo on the port the
// demo's configuration names, or one line says why it cannot, and the demo runs either way.
TEST_F(ShellTest, RunDemoStartsTheUpdateServiceOrSaysInOneLineWhyNot) {
  struct Case {
    const char* name;
    bool portTaken;
    bool serviceBuilt;
    const char* expected;  // the one line of the runner's own, the port written as PORT
  };
  const Case cases[] = {
      {"free port", false, true, "run-demo: the update service answers on http://127.0.0.1:PORT\n"},
      {"port taken", true, true,
       "run-demo: the update service could not start (cannot listen on 127.0.0.1:PORT); the demo runs without it\n"},
      {"no service built", false, false, "run-demo: no update service at BUILD/tools/update-server/update-server "
                                         "(build the update-server target); the demo runs without it\n"},
  };
  for (const auto& c : cases) {
    SetUp();
    ListeningSocket socket;
    const std::string port = std::to_string(socket.port());
    if (!c.portTaken) socket.close();
    fs::path build = top / "build";
    fs::create_directories(build / "shell");
    fs::create_symlink(HALVIO_DEMO_BINARY, build / "shell" / "halvio-demo");
    if (c.serviceBuilt) {
      fs::create_directories(build / "tools" / "update-server");
      fs::create_symlink(HALVIO_UPDATE_SERVER_BINARY, build / "tools" / "update-server" / "update-server");
    }
    fs::create_directory_symlink(HALVIO_DEMO_UPDATE_DIR, build / "demo-update");
    // The demo's own resources, made with its update at build time, pointed at this case's port.
    fs::path demo = top / "demo-resources";
    fs::copy(fs::path(HALVIO_DEMO_UPDATE_DIR) / "resources", demo, fs::copy_options::recursive);
    std::ifstream in(demo / "halvio.config.json");
    std::string config(std::istreambuf_iterator<char>(in), {});
    for (auto at = config.find("8765"); at != std::string::npos; at = config.find("8765", at))
      config.replace(at, 4, port);
    write(demo / "halvio.config.json", config);

    Output out = runDemo(build.string() + " --resources " + demo.string(),
                         "env -u DISPLAY -u WAYLAND_DISPLAY HALVIO_DEMO_PORT=" + port + " " HALVIO_SOURCE_DIR
                         "/scripts/run-demo ",
                         false);
    EXPECT_EQ(out.status, 0) << c.name << "\n" << out.text;
    std::string expected = c.expected;
    for (auto [from, to] : {std::pair<std::string, std::string>{"PORT", port}, {"BUILD", build.string()}})
      if (auto at = expected.find(from); at != std::string::npos) expected.replace(at, from.size(), to);
    EXPECT_EQ(linesStartingWith(out.text, "run-demo:"), expected) << c.name << "\n" << out.text;
    EXPECT_NE(out.text.find("its window is in"), std::string::npos) << c.name << "\n" << out.text;
    // What the update did, from the demo's exit status.
    const std::string update = c.portTaken || !c.serviceBuilt ? "failed" : "applied";
    EXPECT_NE(out.text.find("(the update: " + update + ")\n"), std::string::npos) << c.name << "\n" << out.text;
    // With the service there, the demo's check reached it and the signed newer bundle was applied
    // at once (--update-now): the engine's store names it current; without it, builtin.
    std::ifstream engineFile(build / "demo-container" / "Library" / "Preferences" / "org.halvio.demo.engine.json");
    auto engine = nlohmann::json::parse(engineFile, nullptr, false);
    ASSERT_TRUE(engine.is_object()) << c.name;
    const std::string current = engine.value("serverBasePath", "");
    std::string shown = "builtin";
    if (!current.empty()) {
      std::ifstream page(fs::path(current) / "index.html");
      std::string text(std::istreambuf_iterator<char>(page), {});
      shown = text.find("Version 1.1.0, installed by the update engine") != std::string::npos ? "1.1.0" : "?";
    }
    EXPECT_EQ(shown, c.portTaken || !c.serviceBuilt ? "builtin" : "1.1.0") << c.name << "\n" << engine.dump(1);
    TearDown();
  }
  SetUp();
}

namespace {

// The page's side of the exit tests. "finish" writes a user default natively; "progress" hears how
// far the page's writes have come and, past 2,000, ends the process the way the case says (a
// signal, or closing the window) while the page goes on writing; after the restart "report" hears
// what the page found.
class ExitPlugin : public runtime::Plugin {
 public:
  ExitPlugin() : Plugin("ExitPlugin", "Exit") {}
  static inline int how = 0;  // a signal number, or 0 to close the window
  static inline std::atomic<long> reported{0};  // how far the page had come when the exit began
  static inline std::string found;

 protected:
  MethodTable methodTable() const override {
    return {method("finish", &ExitPlugin::finish), method("progress", &ExitPlugin::progress),
            method("report", &ExitPlugin::reportFound)};
  }

 private:
  void finish(const CallPtr& call) {
    platform::UserDefaults::standard().set("lastNative", call->getString("value", ""));
    call->resolve();
  }
  void progress(const CallPtr& call) {
    long written = static_cast<long>(call->getInt("written", 0));
    call->resolve();
    // Calls that still come while the process ends leave the count as it was when the exit began.
    long none = 0;
    if (written < 2000 || !reported.compare_exchange_strong(none, written)) return;
    if (how) {
      kill(getpid(), how);
      return;
    }
    dispatch::mainQueue().async([] {
      GList* windows = gtk_application_get_windows(GTK_APPLICATION(g_application_get_default()));
      if (windows) gtk_window_close(GTK_WINDOW(windows->data));
    });
  }
  void reportFound(const CallPtr& call) {
    found = call->options().dump();
    call->resolve();
    dispatch::mainQueue().async([] { g_application_quit(g_application_get_default()); });
  }
};

// Writes 1,000 entries at once, then goes on writing under a steady load, reporting as it goes;
// after a restart it counts what is there.
const char* kExitPage = R"(<!doctype html><script>
document.addEventListener('deviceready', function () {
  var written = Number(localStorage.getItem('written') || 0);
  function put(i) { localStorage.setItem('k' + i, 'v' + i); localStorage.setItem('written', String(i)); }
  if (!written) {
    for (var n = 1; n <= 1000; n++) put(n);
    n = 1000;
    Halvio.Plugins.Exit.finish({value: 'native-1000'}).then(function () {
      setInterval(function () {
        for (var k = 0; k < 20; k++) put(++n);
        Halvio.Plugins.Exit.progress({written: n}).catch(function () {});
      }, 2);
    });
  } else {
    var missing = 0;
    for (var i = 1; i <= written; i++) if (localStorage.getItem('k' + i) !== 'v' + i) missing++;
    Halvio.Plugins.Exit.report({written: written, missing: missing});
  }
});
</script>)";

}  // namespace

// Every write the page had made when the exit began, and the last default written natively, are
// there after a restart; will-terminate is heard once.
TEST_F(ShellTest, EveryCleanExitKeepsThePagesStorageAndTheDefaults) {
  struct Case {
    const char* name;
    int how;
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}, {"SIGHUP", SIGHUP}, {"window closed", 0}};
  for (const auto& c : cases) {
    SetUp();
    write(resources / "public" / "index.html", kExitPage);
    auto run = [&] {
      auto out = inChildProcess([&] {
        ExitPlugin::how = c.how;
        runtime::PluginRegistry::shared().add("Exit", [] { return std::make_shared<ExitPlugin>(); });
        int terminations = 0;
        platform::NotificationCenter::defaultCenter().addObserver(
            platform::notifications::kWillTerminate, [&](const platform::Notification&) { ++terminations; });
        int status = runApplication({});
        return nlohmann::json{{"status", status},
                              {"willTerminate", terminations},
                              {"reported", ExitPlugin::reported.load()},
                              {"found", nlohmann::json::parse(ExitPlugin::found.empty() ? "null" : ExitPlugin::found)}}
            .dump();
      });
      auto parsed = nlohmann::json::parse(out, nullptr, false);
      EXPECT_TRUE(parsed.is_object()) << c.name << ": " << out;
      return parsed.is_object() ? parsed : nlohmann::json::object();
    };
    auto first = run();
    EXPECT_EQ(first.value("status", -1), 0) << c.name;
    EXPECT_EQ(first.value("willTerminate", -1), 1) << c.name;
    long reported = first.value("reported", 0L);
    EXPECT_GE(reported, 2000) << c.name;
    std::ifstream defaultsFile(container / "Library" / "Preferences" / (appId + ".json"));
    auto defaults = nlohmann::json::parse(defaultsFile, nullptr, false);
    EXPECT_EQ(defaults.is_object() ? defaults.value("lastNative", "") : "", "native-1000") << c.name;

    auto second = run();
    EXPECT_EQ(second.value("status", -1), 0) << c.name;
    auto found = second["found"].is_object() ? second["found"] : nlohmann::json::object();
    EXPECT_EQ(found.value("missing", -1), 0) << c.name << ": " << found.dump();
    EXPECT_GE(found.value("written", 0L), reported) << c.name << ": writes the page had made are gone";
    TearDown();
  }
  SetUp();
}

// A secret service without a "login" collection asks for a new keyring's password when the device
// id is saved, on a display where nobody answers: start-up stops waiting for the keyring (one line
// says so, naming its limit) and the window shows and is saved while the keyring still waits; the
// next start has the same id. How long a start takes is bench/'s to measure, not this test's.
TEST_F(ShellTest, AKeyringThatPromptsDelaysNeitherThePageNorChangesTheDeviceId) {
  const fs::path engineDefaults = container / "Library" / "Preferences" / (appId + ".engine.json");
  auto start = [&](int run) {
    const fs::path shot = top / ("shot-" + std::to_string(run) + ".png");
    const fs::path log = top / ("run-" + std::to_string(run) + ".log");
    shelltest::Launch demo({HALVIO_SOURCE_DIR "/platform/keychain/testing/with-prompting-keyring", HALVIO_DEMO_BINARY,
                            "--resources", resources.string(), "--container", container.string(), "--screenshot",
                            shot.string()},
                           log);
    // The keyring's prompt stays open for 30 s; a start that waited for it would say so instead.
    EXPECT_EQ(demo.waitForExit(std::chrono::seconds(120)), 0) << "run " << run;
    EXPECT_TRUE(fs::exists(shot)) << "run " << run;
    std::ifstream in(log);
    std::string text(std::istreambuf_iterator<char>(in), {}), line;
    int keychainLines = 0;
    for (std::istringstream lines(text); std::getline(lines, line);)
      if (line.find("eychain") != std::string::npos) ++keychainLines;
    EXPECT_EQ(keychainLines, 1) << text;
    const auto gaveUp = text.find("Failed to save device ID to Keychain: no answer within 1000 ms (the keyring is "
                                  "locked or waits on a prompt)");
    const auto saved = text.find("halvio-demo: saved a screenshot of the window to " + shot.string());
    EXPECT_NE(gaveUp, std::string::npos) << text;
    EXPECT_NE(saved, std::string::npos) << text;
    std::ifstream stored(engineDefaults);
    auto json = nlohmann::json::parse(stored, nullptr, false);
    return json.is_object() ? json.value("HalvioUpdater.unsavedDeviceId", "") : std::string();
  };
  const std::string first = start(1);
  EXPECT_EQ(first.size(), 36u) << first;
  EXPECT_EQ(start(2), first);
}
