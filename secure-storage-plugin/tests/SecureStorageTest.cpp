/*
 * Runs the plugin through a headless host against a real secret service and checks both the
 * answers and the items left behind. Most tests share a fixture whose application ids are unique,
 * which keeps their items apart, and look at the stored attributes directly where an answer alone
 * would not prove enough. The last two tests stand outside the fixture: one locks a login keyring,
 * the other runs in a child process whose session bus cannot be reached.
 */
#include "securestorage/SecureStorage.h"

#include <runtime/HeadlessHost.h>
#include <runtime/PluginCall.h>

#include <platform/Dispatch.h>
#include <platform/Keychain.h>
#include <platform/testing/KeychainItems.h>
#include <platform/testing/TempDir.h>

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

namespace securestorage {
namespace {

using nlohmann::json;
using platform::Keychain;
using runtime::CallResult;

std::string uniqueAppId() { return platform::testing::uniqueKeychainAppId("securestorage"); }

std::vector<std::map<std::string, std::string>> itemsOf(const std::string& appId) {
  return platform::testing::keychainItemAttributes(appId);
}

// Finds the single item of an account. With none it fails the expectation and returns an empty
// map, so that a caller indexing the result gets an empty string instead of a crash.
std::map<std::string, std::string> onlyItem(const std::string& appId, const std::string& account) {
  std::vector<std::map<std::string, std::string>> found;
  for (auto& item : itemsOf(appId))
    if (item["account"] == account) found.push_back(item);
  EXPECT_EQ(found.size(), 1u) << account;
  return found.empty() ? std::map<std::string, std::string>{} : found.front();
}

// Puts the listed keys in a fixed order, so that comparisons do not depend on the order of the
// answer.
std::vector<std::string> sorted(const json& keys) {
  std::vector<std::string> out = keys.get<std::vector<std::string>>();
  std::sort(out.begin(), out.end());
  return out;
}

// The members are destroyed in reverse order: the host goes first, then the plugin, then the
// keychain the plugin refers to, and the main loop last. Keep that order when adding members.
class SecureStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checked before anything is written, so that a run outside the script stops here instead of
    // storing test items in another collection.
    ASSERT_EQ(Keychain::collectionFromEnvironment(), Keychain::Collection::Session)
        << "run under scripts/run-tests (HALVIO_KEYCHAIN_COLLECTION=session)";
    // A working service with no items for this new application id answers kItemNotFound; any other
    // status means that the tests cannot run or that items are left over.
    ASSERT_EQ(keychain.accounts(Keychain::Query{}).status, Keychain::kItemNotFound)
        << "no usable secret service: run under dbus-run-session with gnome-keyring-daemon (scripts/run-tests)";
    host.registerPlugin(plugin);
    host.start();
  }
  // Both ids are cleared even though only one test stores under the second.
  void TearDown() override {
    platform::testing::clearKeychainItems(appId);
    platform::testing::clearKeychainItems(otherAppId);
  }

  CallResult call(const std::string& method, const json& options = json::object()) {
    return host.call("SecureStorage", method, options);
  }
  // Stores a value and checks that the call resolves without data. The ASSERT leaves only this
  // helper, so a test goes on after a failed store. extra is taken by value because the key and
  // data are added to it.
  void set(const std::string& key, const std::string& data, json extra = json::object()) {
    extra["prefixedKey"] = key;
    extra["data"] = data;
    auto result = call("internalSetItem", extra);
    ASSERT_TRUE(result.success) << key << ": " << result.errorMessage;
    EXPECT_TRUE(result.data.is_null());
  }
  json get(const std::string& key, json extra = json::object()) {
    extra["prefixedKey"] = key;
    auto result = call("internalGetItem", extra);
    EXPECT_TRUE(result.success) << key << ": " << result.errorMessage;
    // The fallback text tells an answer lacking the member from one whose member is null.
    return result.data.value("data", json("(no data member)"));
  }
  std::vector<std::string> keys(json options = json::object()) {
    auto result = call("getPrefixedKeys", options);
    EXPECT_TRUE(result.success) << result.errorMessage;
    return sorted(result.data.value("keys", json::array()));
  }

  platform::dispatch::MainLoopThread mainLoop;
  std::string appId = uniqueAppId();
  std::string otherAppId = uniqueAppId();
  Keychain keychain{appId};
  std::shared_ptr<SecureStorage> plugin = std::make_shared<SecureStorage>(keychain);
  runtime::HeadlessHost host;
};

TEST_F(SecureStorageTest, StoresReadsReplacesListsRemovesAndClearsByPrefix) {
  set("app_token", "t1");
  set("app_user", "alice");
  set("other_thing", "x");
  EXPECT_EQ(get("app_token"), "t1");

  set("app_token", "t2");
  EXPECT_EQ(get("app_token"), "t2");
  // Counted in the keychain itself, because the plugin's answers alone would not show a leftover
  // duplicate of app_token.
  EXPECT_EQ(itemsOf(appId).size(), 3u) << "a second store replaces the item";

  EXPECT_EQ(keys({{"prefix", "app_"}}), (std::vector<std::string>{"app_token", "app_user"}));
  EXPECT_EQ(keys(), (std::vector<std::string>{"app_token", "app_user", "other_thing"}));
  // A prefix that matches nothing gives an empty list, not a rejection.
  EXPECT_EQ(keys({{"prefix", "nothing_"}}), std::vector<std::string>{});

  auto removed = call("internalRemoveItem", {{"prefixedKey", "app_user"}});
  ASSERT_TRUE(removed.success) << removed.errorMessage;
  EXPECT_EQ(removed.data, json({{"success", true}}));
  // Null shows that the item is gone, as an empty value would have come back as "".
  EXPECT_EQ(get("app_user"), nullptr);
  auto again = call("internalRemoveItem", {{"prefixedKey", "app_user"}});
  ASSERT_TRUE(again.success) << again.errorMessage;
  // The second removal still resolves, and only the success member tells it from the first.
  EXPECT_EQ(again.data, json({{"success", false}}));

  set("app_user", "bob");
  auto cleared = call("clearItemsWithPrefix", {{"prefix", "app_"}});
  ASSERT_TRUE(cleared.success) << cleared.errorMessage;
  EXPECT_TRUE(cleared.data.is_null());
  EXPECT_EQ(keys(), std::vector<std::string>{"other_thing"});
  EXPECT_EQ(get("other_thing"), "x");

  // Nothing with the prefix is left by now, and clearing must still resolve.
  auto nothing = call("clearItemsWithPrefix", {{"prefix", "app_"}});
  EXPECT_TRUE(nothing.success) << nothing.errorMessage;
}

// Many keys: each set still leaves one item per key, the listing has them all, and a clear by
// prefix takes exactly its keys in one pass.
TEST_F(SecureStorageTest, ManyKeysAreListedAndClearedByPrefix) {
  constexpr int kKeys = 600;
  // Odd numbers get "odd_" and even ones "even_", so each prefix owns 300 of the 600 keys. odd_1
  // is then stored again, which must leave the count at 600.
  for (int i = 0; i < kKeys; ++i) set((i % 2 ? "odd_" : "even_") + std::to_string(i), "v" + std::to_string(i));
  set("odd_1", "again");
  EXPECT_EQ(itemsOf(appId).size(), std::size_t(kKeys));
  EXPECT_EQ(keys().size(), std::size_t(kKeys));
  EXPECT_EQ(keys({{"prefix", "odd_"}}).size(), std::size_t(kKeys / 2));

  auto cleared = call("clearItemsWithPrefix", {{"prefix", "odd_"}});
  ASSERT_TRUE(cleared.success) << cleared.errorMessage;
  const auto left = keys();
  ASSERT_EQ(left.size(), std::size_t(kKeys / 2));
  // rfind with position 0 can only match at the start, which makes this a starts-with test.
  EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](const std::string& k) { return k.rfind("even_", 0) == 0; }));
  // The last even key still has its own value after the clear.
  EXPECT_EQ(get("even_598"), "v598");
  // Without a prefix the clear takes all that is left.
  ASSERT_TRUE(call("clearItemsWithPrefix").success);
  EXPECT_EQ(keys(), std::vector<std::string>{});
}

TEST_F(SecureStorageTest, ValuesComeBackExactlyAsWritten) {
  std::string large(1 << 20, '\0');
  // The alphabet repeats through 1 MiB (1,048,576 bytes), so a cut or shifted value would not
  // compare equal.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>('a' + i % 26);
  // The "nuls" value is given its length, 5, since a plain literal would end at the first NUL. It
  // also leads isText through several stretches, the last of them empty.
  const std::map<std::string, std::string> values = {
      {"empty", ""},
      {"nuls", std::string("a\0b\0\0", 5)},
      {"unicode", "p\u00e4ss \U0001F511 \u2028 \"quoted\" \\ end"},
      {"spaces", "  leading and trailing  \n"},
      {"large", large},
  };
  // All values are written before the first is read, so one overwriting another would show.
  for (const auto& [key, value] : values) set(key, value);
  for (const auto& [key, value] : values) EXPECT_EQ(get(key), value) << key;
}

TEST_F(SecureStorageTest, UnknownKeysAndUnsuitableStoredDataReadAsNull) {
  EXPECT_EQ(get("never-stored"), nullptr);
  // An item of the application whose bytes are not text, written behind the plugin's back.
  Keychain::Item binary;
  binary.account = "binary";
  binary.data = {0xff, 0xfe, 0x00};
  ASSERT_EQ(keychain.add(binary), Keychain::kSuccess);
  EXPECT_EQ(get("binary"), nullptr);
}

TEST_F(SecureStorageTest, TheSyncFlagSelectsSynchronizableItemsPerCallOrUntilSetAgain) {
  set("synced", "s", {{"sync", true}});
  set("local", "l");
  // The attributes are read from the keychain to show that the flag was stored, and not only used
  // for matching.
  EXPECT_EQ(onlyItem(appId, "synced")["synchronizable"], "true");
  EXPECT_EQ(onlyItem(appId, "local")["synchronizable"], "false");

  // Without the flag a lookup does not match synchronizable items.
  EXPECT_EQ(get("synced", {{"sync", true}}), "s");
  EXPECT_EQ(get("synced", {{"sync", false}}), nullptr);
  EXPECT_EQ(get("synced"), nullptr) << "a per-call sync does not stay for the next call";
  // With the flag off only the local item is listed. With it on both are, because the lookup then
  // matches items of either kind.
  EXPECT_EQ(keys(), std::vector<std::string>{"local"});
  EXPECT_EQ(keys({{"sync", true}}), (std::vector<std::string>{"local", "synced"}));
  // The removal does not match the synchronizable item either, so it reports false and leaves the
  // item for the checks that follow.
  EXPECT_EQ(call("internalRemoveItem", {{"prefixedKey", "synced"}}).data, json({{"success", false}}));

  ASSERT_TRUE(call("setSynchronizeKeychain", {{"sync", true}}).success);
  EXPECT_EQ(get("synced"), "s");
  ASSERT_TRUE(call("setSynchronizeKeychain").success) << "no sync: the flag stays as it is";
  EXPECT_EQ(get("synced"), "s");
  set("later", "z");
  EXPECT_EQ(onlyItem(appId, "later")["synchronizable"], "true");
  // The lasting flag is on at this point, so this shows an explicit false being told apart from an
  // absent option.
  EXPECT_EQ(get("synced", {{"sync", false}}), nullptr) << "a per-call false wins over the flag";
  EXPECT_EQ(get("synced"), "s") << "and the flag is back after it";

  // A local item of a key that has a synchronizable one is another item.
  set("synced", "local copy", {{"sync", false}});
  EXPECT_EQ(get("synced", {{"sync", false}}), "local copy");
  // The four are "local", "later" and the two items of "synced", one synchronizable and one local.
  // Had the store replaced across the flag, there would be three.
  EXPECT_EQ(itemsOf(appId).size(), 4u);

  ASSERT_TRUE(call("setSynchronizeKeychain", {{"sync", false}}).success);
  // "later" was stored while the flag was on, so it is hidden as soon as the flag is off.
  EXPECT_EQ(get("later"), nullptr);
  // With sync on, the clear matches both kinds, so this one call empties the keychain for this
  // application.
  ASSERT_TRUE(call("clearItemsWithPrefix", {{"sync", true}}).success);
  EXPECT_TRUE(itemsOf(appId).empty());
}

TEST_F(SecureStorageTest, AccessLevelsChooseTheAccessibilityClass) {
  // The wrong types are chosen so that a conversion would show: "2" taken as a number would give
  // AfterFirstUnlock, and true taken as 1 would give WhenUnlockedThisDeviceOnly.
  const std::pair<json, std::string> cases[] = {
      {0, "WhenUnlocked"},
      {1, "WhenUnlockedThisDeviceOnly"},
      {2, "AfterFirstUnlock"},
      {3, "AfterFirstUnlockThisDeviceOnly"},
      {4, "WhenPasscodeSetThisDeviceOnly"},
      {7, "WhenUnlocked"},
      {-1, "WhenUnlocked"},
      {nullptr, "WhenUnlocked"},
      {"2", "WhenUnlocked"},  // not a number: as if absent
      {true, "WhenUnlocked"},
  };
  int n = 0;
  for (const auto& [access, expected] : cases) {
    // A new key for each case, so that onlyItem finds exactly one item and no label is left from
    // the case before.
    const std::string key = "access-" + std::to_string(n++);
    json options = json::object();
    // A null case leaves the option out altogether instead of passing null.
    if (!access.is_null()) options["access"] = access;
    set(key, "v", options);
    EXPECT_EQ(onlyItem(appId, key)["accessible"], expected) << "access " << access.dump();
  }
  // The item is in the page's own service, and the application's.
  auto item = onlyItem(appId, "access-0");
  EXPECT_EQ(item["service"], KeychainWrapper::kService);
  EXPECT_EQ(item["app_id"], appId);
}

TEST_F(SecureStorageTest, MissingOrWrongTypedOptionsAreRejectedBeforeTheFlagOrTheKeychainIsTouched) {
  struct Case {
    const char* method;
    json options;
    const char* message;
    const char* code;
  };
  // Some cases carry sync true along with the bad option. If the flag were set before the options
  // are checked and then left on, the check of "k" after the loop would find a synchronizable
  // item.
  const Case cases[] = {
      {"internalSetItem", {{"data", "v"}, {"sync", true}}, "Empty key", "missingKey"},
      {"internalSetItem", {{"prefixedKey", ""}, {"data", "v"}}, "Empty key", "missingKey"},
      {"internalSetItem", {{"prefixedKey", 12}, {"data", "v"}}, "Empty key", "missingKey"},
      {"internalSetItem", {{"prefixedKey", "k"}, {"sync", true}}, "The data is in an invalid format", "invalidData"},
      {"internalSetItem", {{"prefixedKey", "k"}, {"data", 5}}, "The data is in an invalid format", "invalidData"},
      {"internalSetItem", {{"prefixedKey", "k"}, {"data", nullptr}}, "The data is in an invalid format", "invalidData"},
      {"internalGetItem", json::object(), "Empty key", "missingKey"},
      {"internalGetItem", {{"prefixedKey", json::array({"k"})}}, "Empty key", "missingKey"},
      {"internalRemoveItem", {{"prefixedKey", ""}, {"sync", true}}, "Empty key", "missingKey"},
  };
  for (const auto& c : cases) {
    auto result = call(c.method, c.options);
    EXPECT_FALSE(result.success) << c.method << " " << c.options.dump();
    EXPECT_EQ(result.errorMessage, c.message) << c.method << " " << c.options.dump();
    EXPECT_EQ(result.code, c.code) << c.method << " " << c.options.dump();
  }
  // None of the rejected stores may have left an item behind.
  EXPECT_TRUE(itemsOf(appId).empty());
  // A "sync" that is not a boolean is as if absent; a "prefix" that is not text is the empty one.
  set("k", "v", {{"sync", "yes"}});
  EXPECT_EQ(onlyItem(appId, "k")["synchronizable"], "false");
  // The number is ignored, so the listing is the same as without a prefix.
  EXPECT_EQ(keys({{"prefix", 3}}), std::vector<std::string>{"k"});
}

TEST_F(SecureStorageTest, ThePageSeesOnlyItsOwnServiceNeverTheEnginesDeviceIdNorAnotherApplication) {
  // What the update engine keeps under a service of its own: the device id.
  Keychain::Item device;
  // Added straight through the keychain under another service, as the plugin can only write to its
  // own.
  device.service = "org.halvio.updater.device";
  device.account = "deviceId";
  device.data = {'i', 'd'};
  ASSERT_EQ(keychain.add(device), Keychain::kSuccess);
  set("mine", "m");

  // A second plugin with its own application id but the same secret service behind it, holding an
  // item under the same key, "mine".
  Keychain theirKeychain(otherAppId);
  auto theirs = std::make_shared<SecureStorage>(theirKeychain);
  runtime::HeadlessHost otherHost;
  otherHost.registerPlugin(theirs);
  otherHost.start();
  auto theirCall = [&](const std::string& method, const json& options) {
    return otherHost.call("SecureStorage", method, options);
  };
  ASSERT_TRUE(theirCall("internalSetItem", {{"prefixedKey", "mine"}, {"data", "theirs"}}).success);

  // The cases run in order against the same items. The prefixes "device" and "d" would match
  // "deviceId" if the service did not bound the search, and sync true shows that matching either
  // kind of item does not widen it.
  struct Case {
    const char* method;
    json options;
    json answer;
  } cases[] = {
      {"getPrefixedKeys", json::object(), {{"keys", {"mine"}}}},
      {"getPrefixedKeys", {{"prefix", "device"}}, {{"keys", json::array()}}},
      {"internalGetItem", {{"prefixedKey", "deviceId"}}, {{"data", nullptr}}},
      {"internalGetItem", {{"prefixedKey", "deviceId"}, {"sync", true}}, {{"data", nullptr}}},
      {"internalRemoveItem", {{"prefixedKey", "deviceId"}}, {{"success", false}}},
      {"clearItemsWithPrefix", json::object(), nullptr},
      {"clearItemsWithPrefix", {{"prefix", "d"}}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.options.dump());
    auto answer = call(c.method, c.options);
    EXPECT_TRUE(answer.success) << answer.errorMessage;
    EXPECT_EQ(answer.data, c.answer);
    // Both clears remove "mine" as well, so it is put back for the next case and for the last
    // check of the test.
    if (std::string(c.method) == "clearItemsWithPrefix") set("mine", "m");
  }
  // The engine's id is where it was, with its bytes: the device keeps its id.
  auto id = keychain.copy("org.halvio.updater.device", "deviceId");
  EXPECT_EQ(id.status, Keychain::kSuccess);
  EXPECT_EQ(std::string(id.data.begin(), id.data.end()), "id");

  // Another application's items are out of reach too.
  EXPECT_EQ(theirCall("getPrefixedKeys", json::object()).data, json({{"keys", {"mine"}}}));
  // The clears above ran with this application's id, so the other one's value must be untouched.
  EXPECT_EQ(theirCall("internalGetItem", {{"prefixedKey", "mine"}}).data, json({{"data", "theirs"}}));
  ASSERT_TRUE(theirCall("clearItemsWithPrefix", json::object()).success);
  // The same holds the other way round: their clear leaves this application's item alone.
  EXPECT_EQ(get("mine"), "m");
}

TEST_F(SecureStorageTest, ItemsStoredWithoutAServiceByAnEarlierVersionAreTakenOver) {
  // One item of each kind is written directly, without a service. This has to happen before the
  // plugin's first operation, since a wrapper takes such items over only once.
  for (bool synchronizable : {false, true}) {
    Keychain::Item earlier;
    earlier.account = synchronizable ? "synced" : "local";
    earlier.data = {'o', 'l', 'd'};
    earlier.synchronizable = synchronizable;
    ASSERT_EQ(keychain.add(earlier, Keychain::Identity::ServiceAccountAndSynchronizable), Keychain::kSuccess);
  }
  // A fresh plugin over the same keychain, as after an update of the application.
  auto fresh = std::make_shared<SecureStorage>(keychain);
  runtime::HeadlessHost freshHost;
  freshHost.registerPlugin(fresh);
  freshHost.start();
  auto freshCall = [&](const std::string& method, const json& options) {
    return freshHost.call("SecureStorage", method, options);
  };
  // This first operation triggers the move. The flag is off, so only the local item is listed
  // although both have been moved.
  EXPECT_EQ(freshCall("getPrefixedKeys", json::object()).data, json({{"keys", {"local"}}}));
  EXPECT_EQ(freshCall("internalGetItem", {{"prefixedKey", "synced"}, {"sync", true}}).data, json({{"data", "old"}}));
  // Looks at every item of the application, so an old one left behind after copying would fail
  // here.
  for (const auto& item : itemsOf(appId)) EXPECT_EQ(item.at("service"), KeychainWrapper::kService) << item.at("account");
  // The move must carry the flag over, or the item would have turned into a local one.
  EXPECT_EQ(onlyItem(appId, "synced")["synchronizable"], "true");
}

TEST_F(SecureStorageTest, OverlappingCallsKeepTheirOwnSyncFlag) {
  // Calls made straight from native threads, not through the bridge's queue.
  constexpr int kThreads = 6, kRounds = 4;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Even threads ask for sync and odd ones say nothing. An odd thread that ran while an even
  // thread's flag was in place would store a synchronizable item, and the checks below would find
  // it.
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Thread and round both go into the key, for example "k3-1", so no store replaces another
        // and 6 × 4 = 24 items remain.
        json options = {{"prefixedKey", "k" + std::to_string(t) + "-" + std::to_string(r)}, {"data", "v"}};
        if (t % 2 == 0) options["sync"] = true;
        std::atomic<bool> ok{false};
        auto call = runtime::PluginCall::make(
            "native", "internalSetItem", options, [&](const json&) { ok = true; }, [](const runtime::CallError&) {});
        plugin->invoke(call);
        // Counts on the call having been answered by the time invoke returns; a rejection leaves
        // ok false as well.
        if (!ok) ++failures;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto items = itemsOf(appId);
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kThreads * kRounds));
  for (auto& item : items) {
    // Character 1 of the account is the thread number: "k3-1" gives 3, which is odd. This holds
    // only while thread numbers have one digit.
    const bool fromEvenThread = (item["account"][1] - '0') % 2 == 0;
    EXPECT_EQ(item["synchronizable"], fromEvenThread ? "true" : "false") << item["account"];
  }
  // Thread 0 stored this item as synchronizable, so it can be read only if the flag was left on.
  EXPECT_FALSE(get("k0-0").is_string()) << "the flag is off again after all of them";
}

// Under with-login-keyring: the default collection is a real one that the test locks.
TEST(SecureStorageWithLockedKeyring, ItemsThatCannotBeUnlockedAreAnOsErrorNotAbsentButStillListed) {
  // Without a login keyring of its own the test would lock whatever default collection it found,
  // so it skips itself.
  if (!platform::testing::underLoginKeyring()) GTEST_SKIP() << "run by secure_storage_plugin_locked_tests";
  platform::dispatch::MainLoopThread mainLoop;
  const std::string appId = uniqueAppId();
  Keychain keychain(appId, Keychain::Collection::Default);
  runtime::HeadlessHost host;
  host.registerPlugin(std::make_shared<SecureStorage>(keychain));
  host.start();
  auto call = [&](const std::string& method, const json& options) { return host.call("SecureStorage", method, options); };
  // Stored while the collection is still unlocked, so that there is an item to find afterwards.
  ASSERT_TRUE(call("internalSetItem", {{"prefixedKey", "token"}, {"data", "t"}}).success);
  ASSERT_TRUE(platform::testing::lockDefaultCollection());

  const std::string expected = "An OS error occurred (" + std::to_string(Keychain::kInteractionNotAllowed) + ")";
  // The key "other" has no item yet, which shows that adding is refused as well as replacing.
  const std::pair<const char*, json> calls[] = {
      {"internalGetItem", {{"prefixedKey", "token"}}},
      {"internalSetItem", {{"prefixedKey", "token"}, {"data", "new"}}},
      {"internalSetItem", {{"prefixedKey", "other"}, {"data", "new"}}},
      {"internalRemoveItem", {{"prefixedKey", "token"}}},
      {"clearItemsWithPrefix", json::object()},
  };
  for (const auto& [method, options] : calls) {
    auto result = call(method, options);
    EXPECT_FALSE(result.success) << method << " " << options.dump();
    EXPECT_EQ(result.errorMessage, expected) << method << " " << options.dump();
    EXPECT_EQ(result.code, "osError") << method << " " << options.dump();
  }
  // The listing still finds the key, so it must not depend on unlocking the item.
  EXPECT_EQ(call("getPrefixedKeys", json::object()).data, json({{"keys", {"token"}}}));
  // A key with no item reads as null even now; only an item that exists and cannot be opened is an
  // error.
  EXPECT_EQ(call("internalGetItem", {{"prefixedKey", "absent"}}).data, json({{"data", nullptr}}));
}

// With a socket path in the test's own folder where nothing listens, there is no secret service.
// Returns how many answers were not the expected ones.
int callsWithoutKeyring() {
  platform::testing::TempDir dir("halvio-no-keyring");
  const std::string socketPath = (dir / "bus").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  // The address starts zeroed and the copy stops one byte short of the array, so the path stays
  // terminated.
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
  // Bound but never listening: connections are refused.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 100;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socketPath).c_str(), 1);

  // At most 6 can be counted, five keychain calls and the flag, so the count never meets the 100
  // returned when the socket cannot be set up.
  int wrong = 0;
  {
    // The inner block ends the host, the keychain and the main loop while the socket and its
    // folder still exist.
    platform::dispatch::MainLoopThread mainLoop;
    Keychain keychain("org.halvio.test.securestorage.nobus");
    runtime::HeadlessHost host;
    host.registerPlugin(std::make_shared<SecureStorage>(keychain));
    host.start();
    const std::string expected = "An OS error occurred (" + std::to_string(Keychain::kNotAvailable) + ")";
    const std::pair<const char*, json> calls[] = {
        {"internalSetItem", {{"prefixedKey", "k"}, {"data", "v"}}},
        {"internalGetItem", {{"prefixedKey", "k"}}},
        {"internalRemoveItem", {{"prefixedKey", "k"}}},
        {"clearItemsWithPrefix", json::object()},
        {"getPrefixedKeys", {{"prefix", "k"}}},
    };
    for (const auto& [method, options] : calls) {
      auto result = host.call("SecureStorage", method, options);
      if (result.success || result.errorMessage != expected || result.code != "osError") {
        // This runs in a child process, where a failed expectation would not reach the parent's
        // results, so details go to stderr and the count becomes the exit code.
        std::fprintf(stderr, "%s: %s \"%s\"\n", method, result.success ? "resolved" : "rejected",
                     result.errorMessage.c_str());
        ++wrong;
      }
    }
    // The flag needs no keychain.
    if (!host.call("SecureStorage", "setSynchronizeKeychain", {{"sync", true}}).success) ++wrong;
  }
  ::close(fd);
  // Zero means that each call was answered as expected.
  return wrong;
}

TEST(SecureStorageWithoutKeyring, EveryKeychainMethodRejectsWithTheOsStatus) {
  // A fresh process, so that no connection to the real bus exists yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style starts the test program anew for this statement, so the changed bus
  // address stays in the child. The count becomes the exit code, and only 0 passes.
  EXPECT_EXIT(std::exit(callsWithoutKeyring()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace securestorage
