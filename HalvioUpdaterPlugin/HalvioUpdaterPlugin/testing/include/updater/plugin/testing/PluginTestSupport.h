// The update plugin in a headless host: a container and user defaults in a temporary folder, the
// local update service, and helpers that call the plugin as the page does and read what it sent.
#pragma once

#include "updater/plugin/HalvioUpdaterPlugin.h"
#include "updater/plugin/UpdaterComponents.h"

#include "updater/testing/ClientTestSupport.h"
#include "updater/testing/InstallTestSupport.h"

#include <runtime/HeadlessHost.h>

#include <platform/ui/ScriptedPresenter.h>

#include <platform/testing/TempDir.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace updater::plugin::test {

using namespace updater::test;
using json = nlohmann::json;
namespace fs = std::filesystem;

// Every URL the plugin asked the desktop to open.
class OpenedUrls {
 public:
  void add(const std::string& url) {
    std::lock_guard lock(mutex_);
    urls_.push_back(url);
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
};

class PluginTest : public ::testing::Test {
 protected:
  platform::dispatch::MainLoopThread mainLoop;
  platform::log::Capture capture;
  platform::testing::TempDir tmp{"halvio-updater-plugin"};
  LocalService service;
  std::shared_ptr<OpenedUrls> opened = std::make_shared<OpenedUrls>();
  std::function<bool(const std::string&)> openUrl;  // when set, opens instead of `opened`
  std::string lookupBase = "http://127.0.0.1:9";
  std::unique_ptr<platform::Container> container;
  std::unique_ptr<platform::UserDefaults> defaults;
  std::unique_ptr<runtime::HeadlessHost> host;
  std::shared_ptr<HalvioUpdaterPlugin> plugin;
  std::shared_ptr<std::atomic<bool>> pluginTornDown;
  // The window's presenter; use it on the main thread only (onMain).
  std::shared_ptr<platform::ui::ScriptedPresenter> presenter = std::make_shared<platform::ui::ScriptedPresenter>();
  json pluginConfig = json::object();
  json topConfig = json::object();
  std::string infoJson = R"({"CFBundleIdentifier": "org.halvio.plugintest", "CFBundleVersion": "7",
                             "CFBundleShortVersionString": "1.2.3"})";
  // Events listened to from before the plugin loads (see heard()).
  std::vector<std::string> listenFromLoad;
  std::map<std::string, std::string> listenedEvents;  // callback id -> event name
  std::vector<std::shared_ptr<runtime::Listener>> loadListeners;

  fs::path resources() const { return tmp / "resources"; }
  std::string rootName = "root";  // a case of a table takes a fresh one
  std::optional<fs::path> rootOverride;  // a container another process uses too
  fs::path root() const { return rootOverride ? *rootOverride : tmp / rootName; }
  // Runs once the plugin and its components exist, before it loads.
  std::function<void()> beforeLoad;
  fs::path bundles() const { return container->library() / Settings::bundleDirectory; }

  void SetUp() override {
    ServiceClient::resetRemoteBlock();
    writeFile(resources() / "public" / "index.html", "<html>builtin</html>");
    pluginConfig = {{"updateUrl", service.url("/updates")},
                    {"statsUrl", service.url("/stats")},
                    {"channelUrl", service.url("/channel_self")},
                    {"autoUpdate", false}};
  }

  void TearDown() override { stop(); }

  // A configuration section with the service's URLs and `extra` on top.
  void configure(const json& extra) {
    for (auto& [key, value] : extra.items()) {
      if (value.is_null()) pluginConfig.erase(key);
      else pluginConfig[key] = value;
    }
  }

  PluginEnvironment environment() {
    PluginEnvironment env = PluginEnvironment::forContainer(*container, *defaults);
    env.deviceId = [] { return std::string("device-under-test"); };
    env.appStoreLookupBase = lookupBase;
    env.appStorePageBase = "https://store.invalid";
    env.openUrl = [urls = opened](const std::string& url) {
      urls->add(url);
      return true;
    };
    if (openUrl) env.openUrl = openUrl;
    return env;
  }

  // The application starts: container, defaults, host and plugin, then load.
  void start() {
    writeFile(resources() / "Info.json", infoJson);
    container = std::make_unique<platform::Container>(platform::Container::Options{resources(), root()});
    defaults = std::make_unique<platform::UserDefaults>(container->engineDefaultsFile());
    json config = topConfig;
    config["plugins"]["HalvioUpdater"] = pluginConfig;
    host = std::make_unique<runtime::HeadlessHost>(runtime::InstanceConfiguration(config));
    host->viewController()->setPresenter(presenter);
    // Set once the plugin's destructor has returned, on whichever thread let go of it last.
    auto tornDown = std::make_shared<std::atomic<bool>>(false);
    pluginTornDown = tornDown;
    plugin = std::shared_ptr<HalvioUpdaterPlugin>(new HalvioUpdaterPlugin(environment()), [tornDown](HalvioUpdaterPlugin* p) {
      delete p;
      *tornDown = true;
    });
    host->registerPlugin(plugin);
    listenedEvents.clear();
    loadListeners.clear();
    for (const auto& name : listenFromLoad) {
      loadListeners.push_back(host->addListener("HalvioUpdater", name));
      listenedEvents[loadListeners.back()->callbackId()] = name;
    }
    if (beforeLoad) beforeLoad();
    host->start();
    idle();
  }

  // The events of listenFromLoad the page heard, in the order it heard them: {name, data}.
  std::vector<std::pair<std::string, json>> heard() {
    mainLoop.drain();
    std::vector<std::pair<std::string, json>> out;
    for (const auto& m : host->receivedMessages()) {
      auto it = listenedEvents.find(m.value("callbackId", ""));
      if (it != listenedEvents.end() && m.contains("data")) out.emplace_back(it->second, m["data"]);
    }
    return out;
  }
  std::vector<std::string> heardNames() {
    std::vector<std::string> names;
    for (const auto& [name, data] : heard()) names.push_back(name);
    return names;
  }
  // The data of the last `name` heard, or null.
  json lastHeard(const std::string& name) {
    json last;
    for (const auto& [n, data] : heard())
      if (n == name) last = data;
    return last;
  }
  bool eventuallyHeard(const std::string& name, std::size_t count = 1,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return eventually([&] {
      auto names = heardNames();
      return static_cast<std::size_t>(std::count(names.begin(), names.end(), name)) >= count;
    }, limit);
  }
  // A bundle a test writes into the store by hand comes after the launch clean-up, as a download
  // does: a clean-up still running takes a folder it did not list for an orphan.
  void afterLaunchCleanup() {
    ASSERT_TRUE(eventually([&] { return parts().housekeeping.cleanupComplete(); }, std::chrono::seconds(30)));
  }
  // Waits until every statistic the plugin queued has reached the service.
  bool statsDelivered() {
    return eventually([&] {
      mainLoop.drain();
      core().flushStats();
      return core().queuedStats().empty() && core().inFlightStats().empty();
    }, std::chrono::seconds(20));
  }

  // The application ends (the plugin and its core go), keeping every file.
  void stop() {
    if (!host) return;
    host.reset();
    // Work on other threads lets go of the plugin when it ends (the launch clean-up thread holds
    // it for its run). The plugin has been torn down, not merely let go of, before its defaults and
    // container go and the next start uses its files: a task that took it last may still be in its
    // destructor once no reference is left.
    EXPECT_TRUE(eventually([&] { return plugin.use_count() == 1; }, std::chrono::seconds(30)));
    plugin.reset();
    EXPECT_TRUE(eventually([&] { return pluginTornDown->load(); }, std::chrono::seconds(30)));
    mainLoop.drain();
    defaults.reset();
    container.reset();
  }

  void restart() {
    stop();
    start();
  }

  UpdaterComponents& parts() { return PluginInspection::components(*plugin); }
  // Runs on the main thread and waits for it.
  template <typename Body>
  auto onMain(Body body) {
    using Result = decltype(body());
    if constexpr (std::is_void_v<Result>) {
      platform::dispatch::mainQueue().sync([&] { body(); });
    } else {
      std::optional<Result> result;
      platform::dispatch::mainQueue().sync([&] { result = body(); });
      return std::move(*result);
    }
  }
  // True once a line holding `text` was logged at that priority.
  bool logged(const std::string& text, platform::log::Priority priority) {
    for (const auto& record : capture.records())
      if (record.priority == priority && record.message.find(text) != std::string::npos) return true;
    return false;
  }
  bool eventuallyLogged(const std::string& text, platform::log::Priority priority,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return eventually([&] { return logged(text, priority); }, limit);
  }
  UpdaterContext& context() { return PluginInspection::context(*plugin); }
  DrovikUpdater& core() { return *context().core(); }

  runtime::CallResult call(const std::string& method, const json& options = json::object(),
                           std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    return host->call("HalvioUpdater", method, options, timeout);
  }
  std::shared_ptr<runtime::Listener> listen(const std::string& event) { return host->addListener("HalvioUpdater", event); }
  void idle() {
    host->waitUntilIdle("HalvioUpdater");
    mainLoop.drain();
  }

  // The actions the service received so far.
  std::vector<std::string> actions() {
    core().flushStats();
    std::vector<std::string> out;
    for (const auto& e : service.events()) out.push_back(e.value("action", ""));
    return out;
  }
  bool eventuallySent(const std::string& action) {
    return eventually([&] {
      mainLoop.drain();
      auto all = actions();
      return std::find(all.begin(), all.end(), action) != all.end();
    }, std::chrono::seconds(10));
  }

  // Publishes an archive on the service: bundles/<name> with an index page saying `page`.
  std::string publishArchive(const std::string& name, const std::string& page) {
    const fs::path file = service.root() / "bundles" / name;
    fs::create_directories(file.parent_path());
    writeZip(file, {zipFile("index.html", page)});
    return service.url("/bundles/" + name);
  }
  // A bundle downloaded from the service, not yet used: its id.
  std::string downloaded(const std::string& name, const std::string& version) {
    auto answer = call("download", {{"url", publishArchive(name, "<html>" + name + "</html>")}, {"version", version}});
    EXPECT_TRUE(answer.success) << answer.errorMessage;
    return answer.success ? answer.data["id"].get<std::string>() : "";
  }
  std::string currentId() { return call("current").data["bundle"]["id"]; }
  std::string sha256OfFile(const fs::path& file) { return hexOf(sha256Of(readBytes(file))); }
  // The archive's checksum signed with the service key, as the service sends it.
  std::string signedChecksum(const std::string& name) {
    return hexOf(serviceKey().sign(sha256Of(readBytes(service.root() / "bundles" / name))));
  }
};

}  // namespace updater::plugin::test
