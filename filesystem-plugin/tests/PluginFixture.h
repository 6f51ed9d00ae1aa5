// The plugin in a headless host over a container in a temporary folder, called exactly as a page
// calls it. A decoy folder beside the container must never change.
#pragma once

#include "fsplugin/FilesystemPlugin.h"

#include <platform/Container.h>
#include <platform/Dispatch.h>
#include <platform/testing/TempDir.h>
#include <runtime/HeadlessHost.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>

namespace plugintest {

namespace fs = std::filesystem;
using nlohmann::json;

inline void writeBytes(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

inline std::string readBytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every entry below `folder` as relative paths, links not followed.
inline std::set<std::string> treeOf(const fs::path& folder) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    out.insert(fs::relative(it->path(), folder).string());
  return out;
}

// "ok" with the data, or "<code>: <message>".
inline std::string outcome(const runtime::CallResult& r) {
  if (r.timedOut) return "timed out";
  if (r.success) return "ok " + r.data.dump();
  return r.code.value_or("") + ": " + r.errorMessage;
}

class PluginTest : public ::testing::Test {
 protected:
  // One main loop for the whole test program, shared by every suite.
  static void SetUpTestSuite() {
    if (!mainLoop) mainLoop = new platform::dispatch::MainLoopThread();
  }

  void SetUp() override {
    tmp = std::make_unique<platform::testing::TempDir>("halvio-fsplugin");
    writeBytes(tmp->path() / "resources" / "Info.json", R"({"CFBundleIdentifier": "org.halvio.fsplugin"})");
    container = std::make_unique<platform::Container>(
        platform::Container::Options{tmp->path() / "resources", tmp->path() / "root"});
    decoy = tmp->path() / "decoy" / "secret.txt";
    writeBytes(decoy, "decoy");
    startHost(zphfile::ZPHFILEFolders::of(*container));
  }

  void TearDown() override {
    host.reset();
    plugin.reset();
  }

  void startHost(std::optional<zphfile::ZPHFILEFolders> folders) {
    host = std::make_unique<runtime::HeadlessHost>();
    plugin = std::make_shared<fsplugin::FilesystemPlugin>([folders] { return folders; });
    host->registerPlugin(plugin);
    host->start();
  }

  runtime::CallResult call(const std::string& method, const json& options = json::object()) {
    return host->call("Filesystem", method, options);
  }
  runtime::CallStream stream(const std::string& method, const json& options) {
    return host->callStream("Filesystem", method, options);
  }

  // The decoy folder holds exactly its one file, unchanged.
  void expectDecoyUntouched() {
    EXPECT_EQ(readBytes(decoy), "decoy");
    EXPECT_EQ(treeOf(decoy.parent_path()), std::set<std::string>{"secret.txt"});
  }

  // Every file method on `where` ("path", with or without "directory") answers `expected`: the
  // twelve, and copy and rename with it as the source and as the destination, the other end a
  // file "in.txt" of Documents.
  void expectEveryMethodAnswers(const json& where, const std::string& expected) {
    auto with = [&](const json& extra) {
      json options = where;
      options.update(extra);
      return options;
    };
    auto answer = [&](const std::string& method, const json& options) { return outcome(call(method, options)); };
    EXPECT_EQ(answer("readFile", with({{"encoding", "utf8"}})), expected);
    EXPECT_EQ(outcome(stream("readFileInChunks", with({{"chunkSize", 4}})).answers.at(0)), expected);
    EXPECT_EQ(answer("writeFile", with({{"data", "owned"}, {"encoding", "utf8"}, {"recursive", true}})), expected);
    EXPECT_EQ(answer("appendFile", with({{"data", "owned"}, {"encoding", "utf8"}})), expected);
    EXPECT_EQ(answer("deleteFile", where), expected);
    EXPECT_EQ(answer("mkdir", with({{"recursive", true}})), expected);
    EXPECT_EQ(answer("rmdir", with({{"recursive", true}})), expected);
    EXPECT_EQ(answer("readdir", where), expected);
    EXPECT_EQ(answer("stat", where), expected);
    EXPECT_EQ(answer("getUri", where), expected);
    writeBytes(documents() / "in.txt", "in");
    json from = where, to = where;
    from["from"] = from["path"];
    to["to"] = to["path"];
    const std::string in = where.contains("directory") ? "in.txt" : documentsURL() + "in.txt";
    from["to"] = in;
    to["from"] = in;
    if (where.contains("directory")) {
      from["toDirectory"] = "DOCUMENTS";
      to["directory"] = "DOCUMENTS";
      to["toDirectory"] = where["directory"];
    }
    EXPECT_EQ(answer("copy", from), expected);
    EXPECT_EQ(answer("rename", from), expected);
    EXPECT_EQ(answer("copy", to), expected);
    EXPECT_EQ(answer("rename", to), expected);
    EXPECT_EQ(readBytes(documents() / "in.txt"), "in");
  }

  fs::path documents() const { return container->documents(); }
  std::string documentsURL() const { return "file://" + documents().string() + "/"; }

  static inline platform::dispatch::MainLoopThread* mainLoop = nullptr;
  std::unique_ptr<platform::testing::TempDir> tmp;
  std::unique_ptr<platform::Container> container;
  fs::path decoy;
  std::unique_ptr<runtime::HeadlessHost> host;
  std::shared_ptr<fsplugin::FilesystemPlugin> plugin;
};


}  // namespace plugintest
