/*
 * Calls the plugin through a headless host, as a page would, and checks both the answers and what
 * the store behind it holds. An AppRun is one run of the application; ending it and making another
 * over the same file is a restart. The fixture's tests use a temporary directory, while the last
 * two bring their own set-up: a small disk that fills up, and a child process that is killed after
 * its answers. Tests of what lasts read the file afresh, so they see what reached the disk and not
 * what the running store remembers.
 */
#include "preferences/PreferencesPlugin.h"

#include <runtime/HeadlessHost.h>

#include <platform/Container.h>
#include <platform/Dispatch.h>
#include <platform/Log.h>
#include <platform/UserDefaults.h>
#include <platform/testing/ChildProcess.h>
#include <platform/testing/SmallDisk.h>
#include <platform/testing/TempDir.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>

namespace preferences {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using platform::UserDefaults;
using runtime::CallResult;

// Lets tests compare keys without depending on the order of the answer.
std::vector<std::string> sorted(const json& keys) {
  auto out = keys.get<std::vector<std::string>>();
  std::sort(out.begin(), out.end());
  return out;
}

// One run of the application: a store over the defaults file and the plugin in a headless host.
struct AppRun {
  // The store has to exist before the plugin, which keeps a reference to it.
  explicit AppRun(const fs::path& file) : defaults(std::make_unique<UserDefaults>(file)) {
    host.registerPlugin(std::make_shared<PreferencesPlugin>(*defaults));
    host.start();
  }
  // Returns the finished result whether or not the call succeeded, for tests that expect a
  // rejection.
  CallResult call(const std::string& method, const json& options = json::object()) {
    return host.call("Preferences", method, options);
  }
  // A rejection is recorded as a test failure together with the method and options, but the test
  // goes on.
  json ok(const std::string& method, const json& options = json::object()) {
    auto result = call(method, options);
    EXPECT_TRUE(result.success) << method << " " << options.dump() << ": " << result.errorMessage;
    return result.data;
  }
  // The placeholder text keeps an answer without a "value" member apart from one whose value is
  // null.
  json value(const std::string& key) { return ok("get", {{"key", key}}).value("value", json("(no value member)")); }
  std::vector<std::string> keys() { return sorted(ok("keys").value("keys", json::array())); }

  // Declared before the host so that it is destroyed after it: the plugin in the host must not
  // outlive the store.
  std::unique_ptr<UserDefaults> defaults;
  runtime::HeadlessHost host;
};

class PreferencesPluginTest : public ::testing::Test {
 protected:
  // Reads the store directly, past the plugin and its group. A JSON object iterates in key order,
  // so callers can compare the result without sorting.
  std::vector<std::string> storedKeys() const {
    std::vector<std::string> keys;
    const auto all = run->defaults->dictionaryRepresentation();
    for (const auto& [key, value] : all.items()) keys.push_back(key);
    return keys;
  }

  platform::dispatch::MainLoopThread mainLoop;
  platform::testing::TempDir dir{"halvio-preferences"};
  // A member only so that its initializer runs between those of `dir` and `run`. It writes the
  // Info.json whose identifier names the defaults files once a test configures the container.
  bool infoWritten = [this] {
    fs::create_directories(dir / "resources");
    std::ofstream(dir / "resources" / "Info.json") << R"({"CFBundleIdentifier": "org.halvio.test"})";
    return true;
  }();
  fs::path file = dir / "Library" / "Preferences" / "org.halvio.test.json";
  // A pointer, so that a test can end the run and start another one.
  std::unique_ptr<AppRun> run = std::make_unique<AppRun>(file);
};

TEST_F(PreferencesPluginTest, KeysLiveInTheDefaultGroupUnlessAnotherIsConfigured) {
  run->defaults->set("nextVersion", "1.2.3");  // kept by another part of the application
  run->ok("set", {{"key", "theme"}, {"value", "dark"}});
  EXPECT_EQ(run->defaults->object("HalvioStorage.theme"), json("dark"));
  EXPECT_EQ(run->value("theme"), "dark");
  EXPECT_EQ(run->keys(), std::vector<std::string>{"theme"});

  run->ok("configure", {{"group", "Settings"}});
  // The value set before lives under "HalvioStorage.theme", which the new group does not look at.
  EXPECT_EQ(run->value("theme"), nullptr);
  run->ok("set", {{"key", "theme"}, {"value", "light"}});
  EXPECT_EQ(run->defaults->object("Settings.theme"), json("light"));
  EXPECT_EQ(run->keys(), std::vector<std::string>{"theme"});
  run->ok("clear");
  EXPECT_EQ(run->defaults->object("HalvioStorage.theme"), json("dark")) << "clear takes only its own group";

  run->ok("configure");
  EXPECT_EQ(run->value("theme"), "dark") << "no group is the default group again";
  run->ok("configure", {{"group", 42}});
  EXPECT_EQ(run->value("theme"), "dark") << "a group that is not text is no group";

  // An empty name is still a named group, with the prefix ".", and differs from giving no group.
  run->ok("configure", {{"group", ""}});
  run->ok("set", {{"key", "k"}, {"value", "v"}});
  EXPECT_EQ(run->defaults->object(".k"), json("v"));

  run->ok("configure", {{"group", "NativeStorage"}});
  run->ok("set", {{"key", "a"}, {"value", "1"}});
  EXPECT_EQ(run->defaults->object("a"), json("1"));
  EXPECT_EQ(run->keys(), (std::vector<std::string>{".k", "HalvioStorage.theme", "a", "nextVersion"}))
      << "without a prefix every key of the store is the group's";
  // The legacy storage adds no prefix, so another group's stored key can be named in full.
  run->ok("remove", {{"key", "HalvioStorage.theme"}});
  EXPECT_FALSE(run->defaults->object("HalvioStorage.theme"));
  // With an empty prefix clear takes the whole store, including "nextVersion", which the plugin
  // never wrote.
  run->ok("clear");
  EXPECT_TRUE(storedKeys().empty());
}

TEST_F(PreferencesPluginTest, NoGroupReachesAnothersKeys) {
  // Pairs whose plain prefixes ("<name>.") would begin one another.
  struct Pair {
    std::string a, b;
  } pairs[] = {{"", ".."}, {"", "."}, {"a", "a.b"}, {"a.b", "a"}, {"a%2Eb", "a.b"}, {"HalvioStorage", "HalvioStorage.x"},
               {"%", "%25"}};
  // Each pair fills group a, checks that b sees none of it, then clears b and checks that a kept
  // everything.
  for (const auto& p : pairs) {
    SCOPED_TRACE("\"" + p.a + "\" and \"" + p.b + "\"");
    // The new run is built before the old one is destroyed, so two stores exist for a moment; a
    // file for each pair keeps them apart.
    run = std::make_unique<AppRun>(dir / (p.a + "|" + p.b + ".json"));
    run->ok("configure", {{"group", p.a}});
    run->ok("set", {{"key", "k"}, {"value", "of a"}});
    // For the names "a" and "a.b" this is stored as "a.b.k". With plain prefixes that would also
    // be key "k" of group "a.b", whose real prefix is "a%2Eb.".
    run->ok("set", {{"key", "b.k"}, {"value", "also of a"}});
    // For the empty name this is stored as "..k", which a plain prefix would make key "k" of the
    // group ".".
    run->ok("set", {{"key", ".k"}, {"value", "a dotted key of a"}});
    run->ok("configure", {{"group", p.b}});
    EXPECT_EQ(run->keys(), std::vector<std::string>{});
    EXPECT_EQ(run->value("k"), nullptr);
    run->ok("set", {{"key", "k"}, {"value", "of b"}});
    EXPECT_EQ(run->keys(), std::vector<std::string>{"k"});
    run->ok("clear");
    run->ok("configure", {{"group", p.a}});
    EXPECT_EQ(run->keys(), (std::vector<std::string>{".k", "b.k", "k"}));
    EXPECT_EQ(run->value("k"), "of a");
    run->ok("clear");
    // Both groups are cleared by now, so a leftover would be a key that neither of them reaches.
    EXPECT_TRUE(storedKeys().empty());
  }
  // Names without "%" or "." keep the prefix they always had.
  run->ok("configure", {{"group", "Settings"}});
  run->ok("set", {{"key", "theme"}, {"value", "light"}});
  EXPECT_EQ(run->defaults->object("Settings.theme"), json("light"));
}

TEST_F(PreferencesPluginTest, EveryGroupSeesOnlyTheApplicationsStoreNeverTheEngines) {
  // Must come before engine() and before the plugin's default constructor, which takes the
  // standard store from the configured container.
  platform::Container::configure({dir / "resources", dir / "root"});
  auto& engine = UserDefaults::engine();
  engine.set("serverBasePath", "/bundles/ABCDEFGHIJ");
  engine.set("ABCDEFGHIJ_info", json::object({{"id", "ABCDEFGHIJ"}}));
  engine.set("HalvioUpdater.customId", "engine's");
  // Compared at the end, so a change to an engine value is noticed as well as a removal.
  const auto engineBefore = engine.dictionaryRepresentation();
  runtime::HeadlessHost host;
  // Built without a store, as in the application. The fixture's `run` uses a different file and
  // takes no part here.
  host.registerPlugin(std::make_shared<PreferencesPlugin>());
  host.start();
  auto call = [&](const std::string& method, const json& options = json::object()) {
    auto result = host.call("Preferences", method, options);
    EXPECT_TRUE(result.success) << method << ": " << result.errorMessage;
    return result.data;
  };
  // In a shared store two of these would hit engine keys: "NativeStorage" reads names as they
  // stand, and "HalvioUpdater" turns "customId" into "HalvioUpdater.customId".
  for (const char* group : {"NativeStorage", "HalvioUpdater", "", ".."}) {
    SCOPED_TRACE(group);
    call("configure", {{"group", group}});
    for (const char* key : {"serverBasePath", "ABCDEFGHIJ_info", "HalvioUpdater.customId", "customId"})
      EXPECT_EQ(call("get", {{"key", key}})["value"], nullptr) << key;
    // The same name as an engine key, to show that a write and the later clear stay on the
    // application's side.
    call("set", {{"key", "serverBasePath"}, {"value", "/page/FAKEBNDL01"}});
    call("set", {{"key", "customId"}, {"value", "page's"}});
    EXPECT_EQ(call("get", {{"key", "serverBasePath"}})["value"], "/page/FAKEBNDL01");
    // Leaves nothing behind, so the reads for the next group must again find null.
    call("clear");
  }
  call("configure", {{"group", "NativeStorage"}});
  EXPECT_EQ(call("keys")["keys"], json::array());
  EXPECT_EQ(engine.dictionaryRepresentation(), engineBefore);
  // The two stores lie side by side in one folder and differ only in the file name.
  EXPECT_EQ(UserDefaults::standard().file(), dir / "root" / "Library" / "Preferences" / "org.halvio.test.json");
  EXPECT_EQ(engine.file(), dir / "root" / "Library" / "Preferences" / "org.halvio.test.engine.json");
}

TEST_F(PreferencesPluginTest, ValuesKeysAndTheirAbsence) {
  EXPECT_EQ(run->value("never"), nullptr);
  // A set without a value still creates the key, so it reads as the empty text and not as null.
  run->ok("set", {{"key", "novalue"}});
  EXPECT_EQ(run->value("novalue"), "");
  run->ok("set", {{"key", "number"}, {"value", 7}});
  EXPECT_EQ(run->value("number"), "") << "a value that is not text is the empty text";
  // The empty key is a key like others; it is stored under the bare prefix.
  run->ok("set", {{"key", ""}, {"value", "for the empty key"}});
  EXPECT_EQ(run->defaults->object("HalvioStorage."), json("for the empty key"));
  EXPECT_EQ(run->value(""), "for the empty key");
  // A combining mark, a character beyond 16 bits and a line separator have to come back unchanged,
  // without being normalized.
  run->ok("set", {{"key", "gru\u0308n \U0001F33F"}, {"value", "\u2028 line"}});
  EXPECT_EQ(run->value("gru\u0308n \U0001F33F"), "\u2028 line");

  // Values written by others: a number reads as its text; other kinds are not text.
  run->defaults->set("HalvioStorage.count", 42);
  run->defaults->set("HalvioStorage.flag", true);
  run->defaults->set("HalvioStorage.list", json::array({"a"}));
  EXPECT_EQ(run->value("count"), "42");
  // Null here does not mean that the key is absent: "flag" and "list" still appear in the keys
  // below.
  EXPECT_EQ(run->value("flag"), nullptr);
  EXPECT_EQ(run->value("list"), nullptr);

  run->ok("remove", {{"key", "novalue"}});
  EXPECT_EQ(run->value("novalue"), nullptr);
  // Removing a key that was never set succeeds.
  run->ok("remove", {{"key", "never"}});
  EXPECT_EQ(run->keys(), (std::vector<std::string>{"", "count", "flag", "gru\u0308n \U0001F33F", "list", "number"}));
}

TEST_F(PreferencesPluginTest, KeyedMethodsWithoutATextKeyAreRejectedAndChangeNothing) {
  // The bare prefix is where an empty key would land. If a missing key were taken for an empty
  // one, set or remove would change this value.
  run->defaults->set("HalvioStorage.", "kept");
  const auto before = run->defaults->dictionaryRepresentation();
  for (const char* method : {"get", "set", "remove"})
    for (const json& options : {json::object(), json{{"key", 3}}, json{{"key", nullptr}}, json{{"key", {"a"}}}}) {
      // With a value present, the key is the only thing wrong with the call.
      json withValue = options;
      withValue["value"] = "v";
      auto result = run->call(method, withValue);
      EXPECT_FALSE(result.success) << method << " " << options.dump();
      EXPECT_EQ(result.errorMessage, "Must provide a key") << method << " " << options.dump();
      // The rejection carries a message and no code.
      EXPECT_FALSE(result.code) << method << " " << options.dump();
    }
  EXPECT_EQ(run->defaults->dictionaryRepresentation(), before);
}

TEST_F(PreferencesPluginTest, MigrationCopiesLegacyValuesIntoTheGroupWithoutOverwritingAndRemoveOldDropsThem) {
  // A migration with nothing to do is answered with two empty lists, not with an error.
  EXPECT_EQ(run->ok("migrate"), json({{"migrated", json::array()}, {"existing", json::array()}}));

  run->defaults->set("_hlv_a", "1");
  run->defaults->set("_hlv_b", "2");
  run->defaults->set("_hlv_flag", false);
  run->defaults->set("HalvioStorage.b", "x");
  // Lacks the leading underscore, so neither migrate nor removeOld may touch it.
  run->defaults->set("hlv_not_legacy", "n");
  auto answer = run->ok("migrate");
  EXPECT_EQ(sorted(answer["migrated"]), (std::vector<std::string>{"a", "flag"}));
  EXPECT_EQ(answer["existing"], json({"b"}));
  EXPECT_EQ(run->value("a"), "1");
  EXPECT_EQ(run->value("b"), "x");
  EXPECT_EQ(run->value("flag"), "") << "a legacy value that is not text migrates as the empty text";
  EXPECT_EQ(run->defaults->object("_hlv_a"), json("1")) << "the legacy keys stay until removeOld";

  // Again: everything is there now.
  answer = run->ok("migrate");
  EXPECT_EQ(answer["migrated"], json::array());
  // "flag" counts as existing now because its copy is the empty text, which reads as a value.
  EXPECT_EQ(sorted(answer["existing"]), (std::vector<std::string>{"a", "b", "flag"}));

  // Into another group; then removeOld, whatever the group.
  run->ok("configure", {{"group", "NativeStorage"}});
  // Without a prefix "_hlv_a" is copied to plain "a". The keys are new to this group although
  // "HalvioStorage." already has them.
  answer = run->ok("migrate");
  EXPECT_EQ(sorted(answer["migrated"]), (std::vector<std::string>{"a", "b", "flag"}));
  // Copied from the legacy key; the default group's "b" holds "x".
  EXPECT_EQ(run->defaults->object("b"), json("2"));
  run->ok("configure", {{"group", "Other"}});
  run->ok("removeOld");
  std::vector<std::string> left = storedKeys();
  // In byte order capitals come before small letters, so the "HalvioStorage." keys lead.
  EXPECT_EQ(left, (std::vector<std::string>{"HalvioStorage.a", "HalvioStorage.b", "HalvioStorage.flag", "a", "b", "flag",
                                            "hlv_not_legacy"}));
}

TEST_F(PreferencesPluginTest, ValuesAndMigrationsSurviveARestartButTheGroupDoesNot) {
  run->ok("set", {{"key", "theme"}, {"value", "dark"}});
  run->defaults->set("_hlv_lang", "fr");
  run->ok("migrate");
  // Changes the group after the migration, so the default group and "Session" both have something
  // to keep.
  run->ok("configure", {{"group", "Session"}});
  run->ok("set", {{"key", "token"}, {"value", "t"}});

  run.reset();  // the store writes itself out as the application ends
  ASSERT_TRUE(fs::exists(file));
  // Parsed without the store, to check the stored names in the file itself.
  json onDisk = json::parse(std::ifstream(file));
  EXPECT_EQ(onDisk.value("HalvioStorage.theme", ""), "dark");
  EXPECT_EQ(onDisk.value("Session.token", ""), "t");

  run = std::make_unique<AppRun>(file);
  EXPECT_EQ(run->value("theme"), "dark");
  EXPECT_EQ(run->value("lang"), "fr");
  EXPECT_EQ(run->keys(), (std::vector<std::string>{"lang", "theme"}));
  // The configured group lives only in the plugin object, so the page has to configure it again
  // after each start.
  EXPECT_EQ(run->value("token"), nullptr) << "the group is back to the default after a restart";
  run->ok("configure", {{"group", "Session"}});
  EXPECT_EQ(run->value("token"), "t");
}

TEST_F(PreferencesPluginTest, ADefaultsFileThatDoesNotParseIsSetAsideAndThePluginStillAnswers) {
  // The running store has to end first, or it could write over the broken file put in its place.
  run.reset();
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "{\"HalvioStorage.theme\": \"dark\",";  // cut short
  platform::log::Capture capture;
  run = std::make_unique<AppRun>(file);

  EXPECT_EQ(run->value("theme"), nullptr);
  EXPECT_EQ(run->keys(), std::vector<std::string>{});
  run->ok("set", {{"key", "theme"}, {"value", "light"}});
  EXPECT_EQ(run->value("theme"), "light");
  // Makes sure the new value is in the file before the file is parsed below.
  ASSERT_TRUE(run->defaults->synchronize());

  std::vector<fs::path> aside;
  // rfind from position 0 matches only at the start of the name, so this picks the files named
  // after the defaults file plus ".corrupt-".
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    if (entry.path().filename().string().rfind(file.filename().string() + ".corrupt-", 0) == 0) aside.push_back(entry);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(json::parse(std::ifstream(file)).value("HalvioStorage.theme", ""), "light");
  // The temporary stream lives until the end of this statement, long enough for the iterators to
  // read it through.
  std::string kept((std::istreambuf_iterator<char>(*std::make_unique<std::ifstream>(aside.front()))),
                   std::istreambuf_iterator<char>());
  // The broken text is kept byte for byte, so its contents can still be recovered by hand.
  EXPECT_EQ(kept, "{\"HalvioStorage.theme\": \"dark\",");
}

// What a new store over `file` holds, as a later start of the application reads it.
json storedAfterRestart(const fs::path& file) { return UserDefaults(file).dictionaryRepresentation(); }

// Sorted because a directory is listed in no particular order.
std::vector<std::string> fileNames(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// A set is answered only once its value is on the disk, and a full disk rejects it with the
// system's reason: after a restart a key is there exactly when its set was answered with success.
TEST(PreferencesOnAFullDisk, ASetIsAcknowledgedOnlyWhenStoredAndRejectedWithTheReasonWhenNot) {
  struct Case {
    const char* name;
    bool filledByAnotherFile;  // else by the page's own values
  };
  // The two causes differ in when the space runs out: before the set begins, or through the growth
  // of the store's own file.
  for (const Case& c : {Case{"another file takes the space", true}, Case{"the values themselves fill it", false}}) {
    SCOPED_TRACE(c.name);
    platform::dispatch::MainLoopThread mainLoop;
    platform::testing::TempDir dir{"halvio-preferences-disk"};
    platform::testing::SmallDisk disk(dir / "disk", 1024 * 1024);
    // Where the small disk cannot be mounted the test is skipped, since nothing else would make
    // the writes fail.
    if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
    const fs::path file = disk.path() / "org.halvio.test.json";
    auto run = std::make_unique<AppRun>(file);

    run->ok("set", {{"key", "kept"}, {"value", "before the disk filled"}});
    // Read through a second store while the first is still open, so a value that so far existed
    // only in memory would be missing.
    EXPECT_EQ(storedAfterRestart(file).value("HalvioStorage.kept", ""), "before the disk filled")
        << "answered before the value was on the disk";

    std::map<std::string, bool> answered;  // key -> its set succeeded
    // Eleven such values are 1,100 KiB, more than the disk's 1,024, so the loop below must meet a
    // rejection well before its limit of 30.
    const std::string big(100 * 1024, 'x');
    if (c.filledByAnotherFile) {
      disk.fill();
      // Even the one-letter value must be rejected, because no space at all is left.
      for (const char* key : {"big", "small"}) {
        auto result = run->call("set", {{"key", key}, {"value", std::string(key) == "big" ? big : "s"}});
        answered[key] = result.success;
        EXPECT_FALSE(result.success) << key;
        EXPECT_EQ(result.errorMessage, "Could not write the preferences to disk: No space left on device") << key;
      }
    } else {
      int rejected = 0;
      // Stops at the first rejection, so exactly one of the big keys is recorded as failed.
      for (int i = 0; i < 30 && rejected == 0; ++i) {
        auto result = run->call("set", {{"key", "big." + std::to_string(i)}, {"value", big}});
        answered["big." + std::to_string(i)] = result.success;
        if (!result.success) {
          ++rejected;
          EXPECT_EQ(result.errorMessage, "Could not write the preferences to disk: No space left on device");
        }
      }
      ASSERT_EQ(rejected, 1) << "a 1 MiB disk took 30 values of 100 KiB";
      // A small key may or may not fit now; either way its answer must tell the truth.
      answered["small"] = run->call("set", {{"key", "small"}, {"value", "s"}}).success;
    }
    for (const auto& [key, success] : answered) {
      // The store takes a rejected change back in memory too; otherwise the page would read a
      // value that is gone after a restart.
      if (!success) {
        EXPECT_EQ(run->value(key), nullptr) << key << ": a rejected set is not read back";
      }
    }
    auto names = fileNames(disk.path());
    // Leaves the filler out of the comparison, so that the defaults file has to be the only name
    // left.
    std::erase(names, ".fill");
    EXPECT_EQ(names, std::vector<std::string>{file.filename().string()}) << "no partial file stays";

    run.reset();  // the application ends, still on a full disk
    json stored = storedAfterRestart(file);
    EXPECT_EQ(stored.value("HalvioStorage.kept", ""), "before the disk filled");
    // Checks both directions: a set answered with success is stored, and a rejected one did not
    // reach the file later, not even as the application ended.
    for (const auto& [key, success] : answered)
      EXPECT_EQ(stored.contains("HalvioStorage." + key), success) << key << " answered " << success;

    // Once there is room again, the store writes as before.
    disk.freeUp();
    run = std::make_unique<AppRun>(file);
    run->ok("set", {{"key", "after"}, {"value", "room again"}});
    // Removals are answered after their write as well, so the fresh store opened next must no
    // longer have the key.
    run->ok("remove", {{"key", "kept"}});
    stored = storedAfterRestart(file);
    EXPECT_EQ(stored.value("HalvioStorage.after", ""), "room again");
    EXPECT_FALSE(stored.contains("HalvioStorage.kept"));
  }
}

// A process killed the moment its last set was answered keeps every answered value: each answer
// came after its write, and parallel sets still finish together.
TEST(PreferencesAcrossAKill, EveryAcknowledgedSetSurvivesASigkillRightAfterIt) {
  constexpr const char* kFileVariable = "HALVIO_TEST_PREFERENCES_FILE";
  constexpr int kThreads = 20, kSetsEach = 50;  // 1,000 sets, 20 in flight at a time
  // The same test runs in both processes, and this variable tells the child that it is the child
  // and which file to use.
  if (const char* path = std::getenv(kFileVariable)) {
    // The child: answer the sets, tell the parent, and wait to be killed.
    platform::dispatch::MainLoopThread mainLoop;
    AppRun run(path);
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kSetsEach; ++i) {
          // The value is the key itself, such as "k3.7", so the parent can check each one without
          // a table.
          std::string key = "k" + std::to_string(t) + "." + std::to_string(i);
          // All threads share one plugin and one store. Each waits for its answer before its next
          // set, so at most 20 are open at a time.
          if (!run.call("set", {{"key", key}, {"value", key}}).success) ++failed;
        }
      });
    // After the joins all 1,000 sets have been answered, and the count of failures is final.
    for (auto& thread : threads) thread.join();
    int fd = std::atoi(std::getenv("HALVIO_TEST_ACK_FD"));
    const char answer = failed == 0 ? 'y' : 'n';
    // _exit leaves at once without running destructors, so the store gets no orderly end here
    // either.
    if (::write(fd, &answer, 1) != 1) ::_exit(2);
    // Returning would destroy `run` and let the store write itself out, which would hide an answer
    // given too early.
    for (;;) ::pause();
  }

  platform::testing::TempDir dir{"halvio-preferences-kill"};
  const fs::path file = dir / "org.halvio.test.json";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The child's own test report would cut into this one's.
  const pid_t child = platform::testing::spawnCurrentTest(
      {std::string(kFileVariable) + "=" + file.string(), "HALVIO_TEST_ACK_FD=" + std::to_string(fds[1])}, fds[0], true);
  ASSERT_GT(child, 0);
  ::close(fds[1]);
  char answer = 0;
  // Waits for the child's byte. The parent has closed its own writing end, so if the child dies
  // early the read ends with 0 instead of blocking forever.
  const bool told = ::read(fds[0], &answer, 1) == 1;
  ::kill(child, SIGKILL);
  ::close(fds[0]);
  int status = 0;
  // The child must be gone before its file is read, and it is reaped before the checks that can
  // end the test.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(told) << "the child ended before answering its sets";
  ASSERT_EQ(answer, 'y') << "a set was rejected";

  json stored = storedAfterRestart(file);
  int missing = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kSetsEach; ++i) {
      std::string key = "k" + std::to_string(t) + "." + std::to_string(i);
      // A key that is absent and one with a wrong value both count as missing.
      if (stored.value("HalvioStorage." + key, "") != key) ++missing;
    }
  EXPECT_EQ(missing, 0) << "of " << kThreads * kSetsEach << " acknowledged sets";
}

}  // namespace
}  // namespace preferences
