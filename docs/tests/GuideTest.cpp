// The user's documents against the system: the guide's walk-through and the README's hand run,
// run as written; and the guide's reference against what the code reads and offers.
#include <runtime/InstanceConfiguration.h>
#include <runtime/Plugin.h>
#include <runtime/PluginRegistry.h>
#include <runtime/webkit/SplashScreenPlugin.h>

#include <platform/Container.h>

#include <platform/testing/LoopbackPort.h>
#include <platform/testing/TempDir.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kSource = HALVIO_SOURCE_DIR;
// What a script of the documents may take at most (a few seconds as a rule), longer in a sanitizer build.
constexpr std::chrono::seconds kScriptLimit{120 * HALVIO_TEST_TIME_FACTOR};

std::string readText(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::string replacedAll(std::string text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// The bodies of the document's blocks fenced "```sh", in order, one after another.
std::string shellBlocks(const std::string& markdown) {
  std::string script;
  std::istringstream lines(markdown);
  bool inside = false;
  for (std::string line; std::getline(lines, line);) {
    if (!inside && line == "```sh") inside = true;
    else if (inside && line == "```") inside = false, script += "\n";
    else if (inside) script += line + "\n";
  }
  return script;
}

// The text from the heading line `heading` to the next heading of the same or a higher level.
std::string section(const std::string& markdown, const std::string& heading) {
  const auto start = markdown.find("\n" + heading + "\n");
  if (start == std::string::npos) return "";
  const std::string hashes = heading.substr(0, heading.find(' ') + 1);
  std::size_t end = start + heading.size() + 2;
  for (;;) {
    end = markdown.find("\n#", end);
    if (end == std::string::npos) return markdown.substr(start);
    const std::size_t level = markdown.find_first_not_of('#', end + 1) - (end + 1);
    if (level <= hashes.size() - 1) return markdown.substr(start, end - start);
    ++end;
  }
}


struct ScriptRun {
  int status = -1;  // the script's exit status; -1 when it did not end by itself in time
  std::string output;
};

// Runs `script` with bash -e in `folder`, in a process group of its own, as from a bare terminal
// (no session bus, no display), with every place a program writes to by default (home, data,
// cache, configuration) inside `folder`. Whatever the
// script leaves running when it ends, or when `limit` passes, is ended with its group.
ScriptRun runScript(const fs::path& folder, const std::string& script, std::chrono::seconds limit) {
  const fs::path file = folder / "script.sh";
  writeText(file, script);
  const fs::path home = folder / "home";
  fs::create_directories(home);
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    if (chdir(folder.c_str()) != 0) _exit(127);
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    // As in a bare terminal: what the suite's own session gives its tests is not the documents' to use.
    for (const char* name : {"HALVIO_KEYCHAIN_COLLECTION", "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
                             "GTK_A11Y", "NO_AT_BRIDGE"})
      unsetenv(name);
    execl("/bin/bash", "bash", "-e", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  close(fds[1]);
  fcntl(fds[0], F_SETFL, O_NONBLOCK);
  ScriptRun run;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool ended = false;
  int status = 0;
  while (!ended && std::chrono::steady_clock::now() < deadline) {
    pollfd wait{fds[0], POLLIN, 0};
    poll(&wait, 1, 200);
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, static_cast<std::size_t>(n));
    ended = waitpid(pid, &status, WNOHANG) == pid;
  }
  kill(-pid, SIGTERM);
  if (!ended) waitpid(pid, &status, 0);
  else if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
  // What the group still held ends with it; what it printed last is kept.
  usleep(200'000);
  kill(-pid, SIGKILL);
  char buffer[4096];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  return run;
}

// A file of the bundle the engine's store names current in a container; "builtin" when that is
// the builtin bundle.
std::string currentFile(const fs::path& container, const std::string& appId, const fs::path& file) {
  const fs::path engine = container / "Library" / "Preferences" / (appId + ".engine.json");
  std::error_code ec;
  if (!fs::exists(engine, ec)) return "no engine store";
  auto record = nlohmann::json::parse(readText(engine), nullptr, false);
  const std::string folder = record.is_object() ? record.value("serverBasePath", "") : "";
  if (folder.empty()) return "builtin";
  return readText(fs::path(folder) / file);
}

// The page the engine's store names current in a container, or "builtin".
std::string currentPage(const fs::path& container, const std::string& appId) {
  return currentFile(container, appId, "index.html");
}

// The colour of the screenshot's pixel near its bottom right corner, as "r,g,b".
std::string cornerColour(const fs::path& png) {
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file(png.c_str(), &error);
  if (!image) {
    std::string why = error ? error->message : "unknown";
    g_clear_error(&error);
    return "unreadable: " + why;
  }
  const int x = gdk_pixbuf_get_width(image) - 10, y = gdk_pixbuf_get_height(image) - 10;
  const guchar* pixel = gdk_pixbuf_get_pixels(image) + y * gdk_pixbuf_get_rowstride(image) +
                        x * gdk_pixbuf_get_n_channels(image);
  std::string colour = std::to_string(pixel[0]) + "," + std::to_string(pixel[1]) + "," + std::to_string(pixel[2]);
  g_object_unref(image);
  return colour;
}

// A folder laid out as a Halvio clone's build for the documents' commands: the programs they start,
// linked to those of this build.
void linkBuild(const fs::path& top) {
  fs::create_directories(top / "build" / "shell");
  fs::create_directories(top / "build" / "tools" / "update-server");
  fs::create_symlink(HALVIO_DEMO_BINARY, top / "build" / "shell" / "halvio-demo");
  fs::create_symlink(HALVIO_UPDATE_SERVER_BINARY, top / "build" / "tools" / "update-server" / "update-server");
}

}  // namespace

// The guide's walk-through, every command as it is written but for the two settings it asks the
// reader to choose: a key is made, a new version signed and published, and the application started
// on the old one shows the new one; then a version published as a manifest of signed file hashes;
// then a version that fails, rolled back.
TEST(GuideTest, TheWalkThroughShipsAnUpdateAsWritten) {
  platform::testing::TempDir tmp("halvio-guide");
  const fs::path clone = tmp / "halvio";
  linkBuild(clone);
  const int port = platform::testing::freeLoopbackPort();
  std::string script = "\n" + shellBlocks(readText(kSource / "docs" / "ship-your-own-app.md"));
  const std::regex halvio("\nexport HALVIO=[^\n]*\n"), portLine("\nexport PORT=[^\n]*\n");
  ASSERT_TRUE(std::regex_search(script, halvio) && std::regex_search(script, portLine)) << script;
  script = std::regex_replace(script, halvio, "\nexport HALVIO=" + clone.string() + "\n");
  script = std::regex_replace(script, portLine, "\nexport PORT=" + std::to_string(port) + "\n");
  const fs::path work = tmp / "work";
  fs::create_directories(work);

  const ScriptRun run = runScript(work, script, kScriptLimit);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("Failed to save device ID"), std::string::npos) << "no keyring answered:\n" << run.output;
  // The window: the new version's green; the engine's record: the new version's page, installed.
  EXPECT_EQ(cornerColour(work / "shot.png"), "43,138,62") << run.output;
  // Then the next version, file by file: its violet, its page.
  EXPECT_EQ(cornerColour(work / "shot-1.2.0.png"), "95,61,196") << run.output;
  EXPECT_NE(currentPage(work / "notes-data", "org.example.notes").find("<h1>Notes 1.2.0</h1>"), std::string::npos)
      << run.output;
  // Its file whose folder and name hold spaces came whole.
  EXPECT_EQ(currentFile(work / "notes-data", "org.example.notes", "release notes/what is new.txt"),
            "Notes 1.2.0 comes file by file.\n")
      << run.output;
  // The version that never reports ready: rolled back, the screenshot taken after its probation,
  // and the exit status says that the update failed.
  EXPECT_EQ(cornerColour(work / "shot-1.3.0.png"), "95,61,196") << run.output;
  EXPECT_NE(run.output.find("\nexit status 5\n"), std::string::npos) << run.output;
  const std::string rollback = readText(work / "rollback.log");
  for (const char* line : {"notifyAppReady was not called, roll back current bundle: ",
                           "Did you forget to call 'notifyAppReady()' in your Halvio App code?"})
    EXPECT_NE(rollback.find(line), std::string::npos) << line << "\n" << rollback;
  EXPECT_NE(rollback.find("\"version\": \"1.3.0\""), std::string::npos) << rollback;
}

// The README's hand run of the demo, as written but for the port: the keyring answers, and the
// update it serves by hand is applied.
TEST(GuideTest, TheReadmeHandRunServesTheDemosUpdate) {
  platform::testing::TempDir tmp("halvio-hand-run");
  const fs::path top = tmp.path();
  linkBuild(top);
  const std::string port = std::to_string(platform::testing::freeLoopbackPort());
  const fs::path update = top / "build" / "demo-update";
  fs::create_directories(update);
  fs::create_directory_symlink(fs::path(HALVIO_DEMO_UPDATE_DIR) / "service", update / "service");
  fs::copy(fs::path(HALVIO_DEMO_UPDATE_DIR) / "resources", update / "resources", fs::copy_options::recursive);
  const fs::path config = update / "resources" / "halvio.config.json";
  writeText(config, replacedAll(readText(config), "8765", port));
  const std::string script = shellBlocks(readText(kSource / "README.md"));
  ASSERT_NE(script.find("8765"), std::string::npos) << script;

  const ScriptRun run = runScript(top, replacedAll(script, "8765", port), kScriptLimit);
  ASSERT_EQ(run.status, 0) << run.output;
  EXPECT_EQ(run.output.find("Failed to save device ID"), std::string::npos) << "no keyring answered:\n" << run.output;
  EXPECT_TRUE(fs::is_regular_file(top / "build" / "hand-shot.png")) << run.output;
  EXPECT_NE(currentPage(top / "build" / "hand-container", "org.halvio.demo")
                .find("Version 1.1.0, installed by the update engine"),
            std::string::npos)
      << run.output;
}

namespace {

// Every first argument in double quotes of what `pattern` finds in the files.
std::set<std::string> keysRead(const std::vector<fs::path>& files, const std::regex& pattern) {
  std::set<std::string> keys;
  for (const auto& file : files) {
    const std::string text = readText(file);
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) keys.insert((*it)[1]);
  }
  return keys;
}

// The sources of a folder and of its groups' folders, their tests left out.
std::vector<fs::path> sourcesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  for (auto it = fs::recursive_directory_iterator(kSource / folder); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory() && it->path().filename() == "tests") it.disable_recursion_pending();
    else if (it->path().extension() == ".cpp") files.push_back(it->path());
  }
  return files;
}

}  // namespace

// The guide's reference names every method of every plugin's table (in that plugin's part of the
// page API) and every key the application's start-up reads from its files, each with a row of its
// own. The methods come from the plugins themselves; the keys from the code that reads them.
TEST(GuideTest, TheReferenceNamesEveryMethodAndEveryKey) {
  const std::string guide = readText(kSource / "docs" / "ship-your-own-app.md");

  platform::testing::TempDir tmp("halvio-guide-names");
  writeText(tmp / "resources" / "Info.json", R"({"CFBundleIdentifier": "org.halvio.test.guide"})");
  writeText(tmp / "resources" / "public" / "index.html", "<!doctype html>");
  platform::Container::configure({tmp / "resources", tmp / "container"});
  auto plugins = runtime::PluginRegistry::shared().makePlugins();
  plugins.push_back(std::make_shared<runtime::webkit::SplashScreenPlugin>());
  std::set<std::string> names;
  const std::string api = section(guide, "## The page API");
  for (const auto& plugin : plugins) {
    names.insert(plugin->jsName());
    const std::string part = section(api, "### \"" + plugin->jsName() + "\"");
    EXPECT_FALSE(part.empty()) << plugin->jsName() << " has no part in the page API";
    for (const auto& method : plugin->pluginMethods())
      EXPECT_NE(part.find("`" + method.name + "`"), std::string::npos) << plugin->jsName() << "." << method.name;
  }
  EXPECT_EQ(names, (std::set<std::string>{"App", "Filesystem", "HalvioUpdater", "Preferences", "SecureStorage",
                                          "Share", "SplashScreen"}))
      << "a plugin could not be made";

  // A plugin's settings: the keys it says it reads (the start warns about any other) are those its
  // code reads from its section of the configuration, and the reference names each.
  const std::map<std::string, std::vector<std::string>> folders{
      {"HalvioUpdater", {"HalvioUpdaterPlugin/HalvioUpdaterPlugin/src"}},
      {"SplashScreen", {"runtime/webkit/src"}},
      {"App", {"app-events-plugin/src"}},
      {"Share", {"share-plugin/src"}},
      {"Preferences", {"preferences-plugin/src"}},
      {"SecureStorage", {"secure-storage-plugin/src"}},
      {"Filesystem", {"filesystem-plugin/src", "filesystem-plugin/filesystem-engine/src"}}};
  const std::regex reading(
      R"re((?:[cC]onfig(?:\(\))?\s*\.\s*(?:get(?:String|Boolean|Int|Double|Object|Array)|value)|textAt\(\s*config\s*,)\s*\(?\s*"([^"]+)")re");
  const std::string configuration = section(guide, "## halvio.config.json");
  for (const auto& plugin : plugins) {
    ASSERT_TRUE(folders.count(plugin->jsName())) << plugin->jsName();
    std::vector<fs::path> sources;
    for (const auto& folder : folders.at(plugin->jsName()))
      for (auto& file : sourcesIn(folder)) sources.push_back(file);
    const auto read = keysRead(sources, reading);
    const auto listed = plugin->configurationKeys();
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), read) << plugin->jsName();
    for (const auto& key : listed)
      EXPECT_NE(configuration.find("| \"" + key + "\" |"), std::string::npos) << "plugin key " << key;
  }
  const auto updaterKeys = keysRead(sourcesIn("HalvioUpdaterPlugin/HalvioUpdaterPlugin/src"), reading);
  ASSERT_TRUE(updaterKeys.count("updateUrl") && updaterKeys.count("allowModifyUrl") && updaterKeys.count("autoUpdate"))
      << "the reading code was not recognised";

  // The configuration's top level, and the application's identity.
  auto topKeys = keysRead({kSource / "runtime/src/InstanceConfiguration.cpp"},
                          std::regex(R"re(member\(\s*(?:config_|\*server)\s*,\s*"([^"]+)")re"));
  topKeys.merge(keysRead(sourcesIn("shell/src"),
                         std::regex(R"re(topLevel(?:\(\))?\s*\.\s*get(?:String|Boolean|Int|Double|Object|Array)\s*\(\s*"([^"]+)")re")));
  ASSERT_TRUE(topKeys.count("server") && topKeys.count("appName")) << "the reading code was not recognised";
  // The keys of the top level itself, as the start knows them to warn about any other.
  auto topLevel = keysRead({kSource / "runtime/src/InstanceConfiguration.cpp"},
                           std::regex(R"re(member\(\s*config_\s*,\s*"([^"]+)")re"));
  topLevel.merge(keysRead(sourcesIn("shell/src"),
                          std::regex(R"re(topLevel(?:\(\))?\s*\.\s*get(?:String|Boolean)\s*\(\s*"([^"]+)")re")));
  const auto& topListed = runtime::InstanceConfiguration::topLevelKeys();
  EXPECT_EQ(std::set<std::string>(topListed.begin(), topListed.end()), topLevel);
  for (const auto& key : topKeys)
    EXPECT_NE(configuration.find("\"" + key + "\""), std::string::npos) << "top-level key " << key;
  const auto infoKeys = keysRead({kSource / "platform/files/src/AppInfo.cpp", kSource / "app-events-plugin/src/AppPlugin.cpp"},
                                 std::regex(R"re((?:optionalText\(\s*raw\s*,|text\()\s*"(CF[A-Za-z]+)")re"));
  ASSERT_TRUE(infoKeys.count("CFBundleIdentifier") && infoKeys.count("CFBundleDisplayName"))
      << "the reading code was not recognised";
  const std::string info = section(guide, "## Info.json");
  for (const auto& key : infoKeys) EXPECT_NE(info.find("| \"" + key + "\" |"), std::string::npos) << "Info.json key " << key;
}
