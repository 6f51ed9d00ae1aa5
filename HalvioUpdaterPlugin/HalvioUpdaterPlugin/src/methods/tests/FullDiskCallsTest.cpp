// The page's calls that change the bundle records, with the engine's store on a full disk: each
// rejects with the system's reason and leaves nothing of itself, neither in the running store nor
// on the disk; once there is room, each answers after its change is on the disk.
#include "updater/plugin/testing/PluginTestSupport.h"

#include "updater/records/ObjectSavable.h"

#include <platform/testing/SmallDisk.h>

namespace updater::plugin::test {
namespace {

class FullDiskCallsTest : public PluginTest {
 protected:
  json nextOf() { return call("getNextBundle").data; }
  std::string statusOf(const std::string& id) { return core().getBundleInfo(id).getStatus(); }
  // The store as the next start reads it.
  json onDisk(const fs::path& file) {
    platform::UserDefaults store(file);
    return store.dictionaryRepresentation();
  }
  // Its records, pointers and last failed bundle.
  json recordsOnDisk(const fs::path& file) {
    json records = json::object();
    const json stored = onDisk(file);
    for (const auto& [key, value] : stored.items())
      if (key.ends_with(BundleStore::INFO_SUFFIX) || key == BundleStore::HLV_SERVER_PATH ||
          key == BundleStore::FALLBACK_VERSION || key == BundleStore::NEXT_VERSION ||
          key == BundleStore::PREVIEW_FALLBACK_VERSION || key == BundleStore::LAST_FAILED_BUNDLE)
        records[key] = value;
    return records;
  }
};

TEST_F(FullDiskCallsTest, EveryCallThatChangesTheRecordsRejectsWithTheReasonAndLeavesNothing) {
  // The engine's store alone on a small disk of its own; the bundles stay where they are.
  platform::testing::SmallDisk disk(root() / "Library" / "Preferences", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  configure({{"allowManualBundleError", true}, {"appReadyTimeout", 60000}, {"autoDeletePrevious", false}});
  start();
  afterLaunchCleanup();
  const fs::path file = container->engineDefaultsFile();
  const std::string good = downloaded("good.zip", "1.0.0");
  ASSERT_TRUE(call("set", {{"id", good}}).success);
  ASSERT_TRUE(call("notifyAppReady").success);
  const std::string staged = downloaded("staged.zip", "1.1.0");
  ASSERT_TRUE(call("next", {{"id", staged}}).success);
  const std::string other = downloaded("other.zip", "1.2.0");
  const std::string more = downloaded("more.zip", "1.3.0");
  // A last failed bundle for the page to take.
  ASSERT_TRUE(core().commit({{LaunchHousekeeping::lastFailedBundleDefaultsKey, core().getBundleInfo(more).encode().dump()}}));
  const json before = recordsOnDisk(file);
  const BundleStateSnapshot pointers = core().snapshotBundleState();

  disk.fill();
  const std::string full = "Could not write the bundle records to disk: No space left on device";
  struct Case {
    const char* method;
    json options;
  };
  const Case cases[] = {
      {"next", {{"id", other}}},
      {"set", {{"id", other}}},
      {"notifyAppReady", json::object()},
      {"delete", {{"id", other}}},
      {"setBundleError", {{"id", other}}},
      {"reset", json::object()},
      {"reset", {{"usePendingBundle", true}}},
      {"reload", json::object()},  // applies the staged bundle
      {"getFailedUpdate", json::object()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.options.dump());
    const auto answer = call(c.method, c.options);
    EXPECT_FALSE(answer.success) << answer.data;
    EXPECT_EQ(answer.errorMessage, full);
  }
  const auto download = call("download", {{"url", publishArchive("late.zip", "<html>late</html>")}, {"version", "2.0.0"}});
  EXPECT_FALSE(download.success);
  EXPECT_TRUE(download.errorMessage.ends_with(" - " + full)) << download.errorMessage;

  // Nothing of them stays: not in the running store, not on the disk, not in the bundles.
  EXPECT_EQ(core().snapshotBundleState(), pointers);
  EXPECT_EQ(currentId(), good);
  EXPECT_EQ(statusOf(good), "success");
  EXPECT_EQ(nextOf()["id"], staged);
  EXPECT_EQ(statusOf(other), "pending");
  EXPECT_TRUE(fs::exists(bundles() / other / "index.html"));
  for (const auto& bundle : core().listBundles()) EXPECT_NE(bundle.getVersion(), "2.0.0") << "the late download stays";
  EXPECT_EQ(recordsOnDisk(file), before);

  // With room again, each answers once its change is on the disk.
  disk.freeUp();
  ASSERT_TRUE(call("next", {{"id", other}}).success);
  EXPECT_EQ(onDisk(file).value(BundleStore::NEXT_VERSION, ""), other);
  ASSERT_TRUE(call("set", {{"id", staged}}).success);
  EXPECT_EQ(onDisk(file).value(BundleStore::HLV_SERVER_PATH, ""), (bundles() / staged).string());
  ASSERT_TRUE(call("notifyAppReady").success);
  {
    platform::UserDefaults store(file);
    EXPECT_EQ(ObjectSavable::loadObject<BundleInfo>(store, staged + "_info").getStatus(), "success");
    EXPECT_EQ(store.string(BundleStore::FALLBACK_VERSION), staged);
  }
  ASSERT_EQ(call("getFailedUpdate").data["bundle"]["id"], more);
  EXPECT_FALSE(onDisk(file).contains(LaunchHousekeeping::lastFailedBundleDefaultsKey));
  stop();
}

// The settings a page keeps through restarts (a custom id, a service address, delay conditions)
// are told kept only once they are on the disk.
TEST_F(FullDiskCallsTest, SettingsThePageKeepsAreAnsweredOnlyOnceOnTheDisk) {
  platform::testing::SmallDisk disk(root() / "Library" / "Preferences", 1 << 20);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  configure({{"persistCustomId", true}, {"allowModifyUrl", true}, {"persistModifyUrl", true}});
  start();
  afterLaunchCleanup();
  const fs::path file = container->engineDefaultsFile();
  const json delay = {{"delayConditions", json::array({{{"kind", "kill"}, {"value", ""}}})}};
  struct Case {
    const char* method;
    json options;
  };
  const Case cases[] = {
      {"setCustomId", {{"customId", "reader-7"}}},
      {"setUpdateUrl", {{"url", "https://updates.example/updates"}}},
      {"setMultiDelay", delay},
      {"cancelDelay", json::object()},
  };
  disk.fill();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto answer = call(c.method, c.options);
    EXPECT_FALSE(answer.success);
    EXPECT_EQ(answer.errorMessage, "Could not write the settings to disk: No space left on device");
  }
  EXPECT_FALSE(onDisk(file).contains(SettingsMethods::customIdDefaultsKey));

  disk.freeUp();
  ASSERT_TRUE(call("setCustomId", {{"customId", "reader-7"}}).success);
  EXPECT_EQ(onDisk(file).value(SettingsMethods::customIdDefaultsKey, ""), "reader-7");
  ASSERT_TRUE(call("setMultiDelay", delay).success);
  EXPECT_TRUE(onDisk(file).contains(DelayUpdateUtils::DELAY_CONDITION_PREFERENCES));
  ASSERT_TRUE(call("cancelDelay").success);
  EXPECT_FALSE(onDisk(file).contains(DelayUpdateUtils::DELAY_CONDITION_PREFERENCES));
  stop();
}

}  // namespace
}  // namespace updater::plugin::test
