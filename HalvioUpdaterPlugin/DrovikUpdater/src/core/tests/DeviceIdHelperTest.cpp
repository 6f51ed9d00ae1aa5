/*
 * Tests how the device id is created, normalised, stored in the keychain and recovered from user
 * defaults, against a real session keyring. In-process tests share a fixture with its own
 * application id, so their items stay apart. The process tests launch this binary's DeviceIdChild
 * test through environment variables, and it writes the id and its log lines to a file that
 * childOutput reads back.
 */
#include "updater/DeviceIdHelper.h"

#include "updater/testing/TestSupport.h"

#include <platform/Keychain.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <regex>

using namespace updater;
using namespace updater::test;
using platform::Keychain;

namespace {

// Unique per process and test: ctest runs test binaries in parallel against one keyring, and every
// keychain item is filed under its application id.
std::string uniqueAppId() {
  // The process id separates parallel binaries and the counter separates tests within one, giving
  // endings such as ".4321.1" and ".4321.2".
  static std::atomic<int> n{0};
  return "org.halvio.test.deviceid." + std::to_string(::getpid()) + "." + std::to_string(++n);
}

// Reads the keychain item directly, so a test sees the bytes as stored and not the lower-cased
// form the helper returns.
std::string storedText(Keychain& keychain) {
  auto result = keychain.copy(DeviceIdHelper::kService, DeviceIdHelper::kAccount);
  return std::string(result.data.begin(), result.data.end());
}

// Plants an item without going through the helper, which lets tests store upper-case or malformed
// ids. It returns void because ASSERT_EQ needs that, and a failure there ends only this function,
// not the calling test.
void store(Keychain& keychain, const std::string& bytes) {
  Keychain::Item item;
  item.service = DeviceIdHelper::kService;
  item.account = DeviceIdHelper::kAccount;
  item.data.assign(bytes.begin(), bytes.end());
  ASSERT_EQ(keychain.add(item), Keychain::kSuccess);
}

// Accepts lower case only, so an id that was not normalised fails the match.
const std::regex kLowerUuid("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");

}  // namespace

class DeviceId : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stops before the keychain is touched unless the session collection is chosen, so a run
    // cannot write to another keyring.
    ASSERT_EQ(Keychain::collectionFromEnvironment(), Keychain::Collection::Session)
        << "run under scripts/run-tests (HALVIO_KEYCHAIN_COLLECTION=session)";
    // Looking up an unknown service must answer "not found"; another status means the keyring
    // itself did not respond, which would make later failures misleading.
    ASSERT_EQ(keychain.accounts("probe").status, Keychain::kItemNotFound)
        << "no usable secret service: run under dbus-run-session with gnome-keyring-daemon (scripts/run-tests)";
  }
  // Removes the item even after a failed assertion, as the keyring outlives the test process.
  void TearDown() override { keychain.remove(DeviceIdHelper::kService, DeviceIdHelper::kAccount); }

  platform::log::Capture capture;
  // Must stay declared before keychain, whose initialiser reads it; members are initialised in
  // declaration order.
  std::string appId = uniqueAppId();
  Keychain keychain{appId, Keychain::collectionFromEnvironment()};
  TestContainer box;
};

TEST_F(DeviceId, IsMadeOnceAndThenReadBack) {
  const std::string first = DeviceIdHelper::getOrCreateDeviceId(keychain, box.defaults());
  EXPECT_TRUE(std::regex_match(first, kLowerUuid)) << first;
  EXPECT_EQ(storedText(keychain), first);
  EXPECT_EQ(DeviceIdHelper::getOrCreateDeviceId(keychain, box.defaults()), first);
}

// Lower-casing happens on reading only; the stored item is not rewritten.
TEST_F(DeviceId, AnUpperCaseStoredIdComesBackLowerCasedAndStaysStoredAsItWas) {
  store(keychain, "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
  EXPECT_EQ(DeviceIdHelper::getOrCreateDeviceId(keychain, box.defaults()), "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  EXPECT_EQ(storedText(keychain), "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
}

// The id under "appUUID" is lower-cased and saved to the keychain, while the entry in the defaults
// is left untouched.
TEST_F(DeviceId, AnEarlierIdInTheUserDefaultsIsTakenOver) {
  box.defaults().set("appUUID", "ABCDEF01-2345-4678-9ABC-DEF012345678");
  EXPECT_EQ(DeviceIdHelper::getOrCreateDeviceId(keychain, box.defaults()), "abcdef01-2345-4678-9abc-def012345678");
  EXPECT_EQ(storedText(keychain), "abcdef01-2345-4678-9abc-def012345678");
  EXPECT_EQ(box.defaults().string("appUUID"), "ABCDEF01-2345-4678-9ABC-DEF012345678");
}

// An empty text counts as no earlier id, so a fresh one is generated instead of being returned
// empty.
TEST_F(DeviceId, AnEmptyEarlierIdGivesANewOne) {
  box.defaults().set("appUUID", "");
  const std::string id = DeviceIdHelper::getOrCreateDeviceId(keychain, box.defaults());
  EXPECT_TRUE(std::regex_match(id, kLowerUuid)) << id;
}

TEST_F(DeviceId, AStoredIdThatIsNotUtf8CountsAsMissing) {
  // The bytes 0xFF and 0xFE cannot occur in UTF-8. The load must report nothing, and the next call
  // must replace the unreadable item with the id from the defaults instead of failing because an
  // item already exists.
  store(keychain, "\xFF\xFE not text");
  EXPECT_FALSE(DeviceIdHelper::loadDeviceId(keychain));
  box.defaults().set("appUUID", "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(DeviceIdHelper::getOrCreateDeviceId(keychain, box.defaults()), "11111111-2222-4333-8444-555555555555");
  EXPECT_EQ(storedText(keychain), "11111111-2222-4333-8444-555555555555");
}

// The child half of the process tests: reads the id in a process of its own and writes it, then
// every line the process logged, to a file.
TEST(DeviceIdChild, WriteTheIdToAFile) {
  const char* appId = std::getenv("DROVIK_TEST_CHILD_APP_ID");
  const char* out = std::getenv("DROVIK_TEST_CHILD_OUT");
  // In an ordinary run of the whole binary these variables are unset and the test skips itself.
  if (!appId || !out) GTEST_SKIP() << "runs only as the child of the DeviceId process tests";
  // Set up ahead of the keychain work so that lines logged while the id is obtained are caught.
  platform::log::Capture capture;
  std::string text;
  if (const char* defaults = std::getenv("DROVIK_TEST_CHILD_DEFAULTS")) {
    // Start-up's way, over a defaults file the runs share.
    platform::UserDefaults store(defaults);
    auto keychain = std::make_shared<Keychain>(appId, Keychain::collectionFromEnvironment());
    keychain->setLogsFailures(false);
    text = DeviceIdHelper::startUpDeviceId(keychain, store);
  } else {
    Keychain keychain(appId, Keychain::collectionFromEnvironment());
    TestContainer box;  // fresh user defaults: a known id can only come from the keychain
    text = DeviceIdHelper::getOrCreateDeviceId(keychain, box.defaults());
  }
  for (const auto& line : capture.messages()) text += "\n" + line;
  writeFile(out, text);
}

namespace {

// Runs the child with `env` added and gives back what it wrote, line by line.
std::vector<std::string> childOutput(const std::string& appId, const fs::path& out,
                                     std::map<std::string, std::string> env = {}) {
  // Removes the previous child's file, so a child that dies before writing cannot pass off old
  // output as its own.
  fs::remove(out);
  env["DROVIK_TEST_CHILD_APP_ID"] = appId;
  env["DROVIK_TEST_CHILD_OUT"] = out.string();
  const int status = runChildTest("DeviceIdChild.WriteTheIdToAFile", env);
  // EXPECT is used because ASSERT cannot appear in a function that returns a value; callers check
  // for missing lines themselves.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  std::vector<std::string> lines;
  std::stringstream text(readFile(out));
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST_F(DeviceId, SurvivesARestartOfTheProcess) {
  const std::string id = DeviceIdHelper::getOrCreateDeviceId(keychain, box.defaults());
  for (int restart = 0; restart < 2; ++restart) {
    // Each child starts with fresh defaults, so matching ids show that the value came from the
    // keychain.
    const auto lines = childOutput(appId, box.base() / "child-id.txt");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0], id);
  }
}

TEST_F(DeviceId, WithoutAKeychainTheFailureIsPrintedAndANewIdIsStillUsed) {
  // The bus address points at a socket that does not exist, which cuts off the secret service for
  // the child alone. The new id cannot be predicted, so only its form is checked.
  const auto lines = childOutput(appId, box.base() / "child-id.txt",
                                 {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/drovik-no-bus"}});
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::regex_match(lines[0], kLowerUuid)) << lines[0];
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Failed to save device ID to Keychain: " + std::to_string(Keychain::kNotAvailable)),
            lines.end());
}

// Start-up without a usable keychain: one line naming the cause, and the same id at every start,
// kept in the defaults; once the keychain works the id moves there and the key goes.
TEST_F(DeviceId, AtStartUpAnIdTheKeychainCannotKeepStaysTheSameUntilItMovesThere) {
  // One defaults file is shared by all the children here, standing for the same installation
  // started four times: twice without a bus, then twice with one.
  const fs::path defaults = box.base() / "engine.json";
  const std::map<std::string, std::string> noBus{{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/drovik-no-bus"},
                                                 {"DROVIK_TEST_CHILD_DEFAULTS", defaults.string()}};
  const auto first = childOutput(appId, box.base() / "child-id.txt", noBus);
  // Exactly two lines: the id and a single failure message. A second message about the same
  // failure would break this.
  ASSERT_EQ(first.size(), 2u);
  EXPECT_TRUE(std::regex_match(first[0], kLowerUuid)) << first[0];
  EXPECT_EQ(first[1], "Failed to save device ID to Keychain: " + std::to_string(Keychain::kNotAvailable) +
                          " (no secret service or keyring is available); the id is kept in the application's "
                          "defaults until it can be saved");
  EXPECT_EQ(platform::UserDefaults(defaults).string(DeviceIdHelper::kUnsavedDefaultsKey), first[0]);
  const auto second = childOutput(appId, box.base() / "child-id.txt", noBus);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0], first[0]);

  // Without the false bus address the child reaches the keyring, moves the id there and clears the
  // unsaved key. The output is compared whole, so a logged line would fail it.
  const auto working = childOutput(appId, box.base() / "child-id.txt", {{"DROVIK_TEST_CHILD_DEFAULTS", defaults.string()}});
  EXPECT_EQ(working, std::vector<std::string>{first[0]}) << "quiet once the keychain keeps it";
  EXPECT_EQ(storedText(keychain), first[0]);
  EXPECT_FALSE(platform::UserDefaults(defaults).object(DeviceIdHelper::kUnsavedDefaultsKey));
  // The unsaved key is gone by now, so this start can only get the same id from the keychain.
  EXPECT_EQ(childOutput(appId, box.base() / "child-id.txt", {{"DROVIK_TEST_CHILD_DEFAULTS", defaults.string()}}),
            std::vector<std::string>{first[0]});
}

// A stored id wins over an unsaved one, which is then dropped.
TEST_F(DeviceId, AtStartUpTheStoredIdWinsAndAnUnsavedOneIsDropped) {
  store(keychain, "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  box.defaults().set(DeviceIdHelper::kUnsavedDefaultsKey, "11111111-2222-4333-8444-555555555555");
  // A second Keychain object for the same application id, so it sees the item stored through the
  // fixture's.
  auto own = std::make_shared<Keychain>(appId, Keychain::collectionFromEnvironment());
  EXPECT_EQ(DeviceIdHelper::startUpDeviceId(own, box.defaults()), "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
  EXPECT_FALSE(box.defaults().object(DeviceIdHelper::kUnsavedDefaultsKey));
  EXPECT_TRUE(capture.messages().empty());
}
