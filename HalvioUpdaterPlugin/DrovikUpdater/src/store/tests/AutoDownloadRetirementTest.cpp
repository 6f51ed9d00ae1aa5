// Bundles automatic runs downloaded and nothing showed: retired once a bundle installed after them
// is current, unless something still points at them; the page's own downloads stay. "After" is the
// order in which the store kept them, whatever the wall clock said at each download.
#include "updater/DrovikUpdater.h"

#include "updater/testing/TestSupport.h"

#include <gtest/gtest.h>

using namespace updater;
using namespace updater::test;

namespace {

using Clock = std::chrono::system_clock;
using json = nlohmann::json;
using namespace std::chrono_literals;

class AutoDownloadRetirement : public ::testing::Test {
 protected:
  TestContainer box;
  std::shared_ptr<DrovikUpdater> core = box.makeCore();

  void SetUp() override { core->setStatsUrl("http://127.0.0.1:9/stats"); }

  // A complete bundle installed now, its download time `ago` before the wall clock's now (a negative
  // one for a clock that was ahead); `automatic` as an automatic run leaves it.
  void bundle(const std::string& id, std::chrono::seconds ago, bool automatic) {
    box.makeBundleFolder(id);
    core->saveBundleInfo(id, BundleInfo(id, id.substr(0, 3), BundleStatus::PENDING, Clock::now() - ago, ""));
    if (automatic) core->markUnshownAutoDownload(id);
  }
  // The same as an engine that did not keep the order of installs stored it.
  void bundleStoredBeforeTheOrder(const std::string& id, std::chrono::seconds ago, bool automatic) {
    box.makeBundleFolder(id);
    auto record = BundleInfo(id, id.substr(0, 3), BundleStatus::PENDING, Clock::now() - ago, "")
                      .setUnshownAutoDownload(automatic)
                      .encode();
    record.erase("installSequence");
    const std::string text = record.dump();
    box.defaults().set(id + BundleStore::INFO_SUFFIX, json::binary(std::vector<std::uint8_t>(text.begin(), text.end())));
  }
  bool present(const std::string& id) { return core->hasBundleInfo(id) && fs::exists(box.bundles() / id); }
};

TEST_F(AutoDownloadRetirement, AnOvertakenBundleNothingShowedGoesAndEveryOtherStays) {
  struct Case {
    const char* name;
    bool installedFirst;  // the candidate, before the current one
    bool automatic;
    const char* pointer;  // a pointer that names the candidate, if any
    bool retired;
  };
  const Case cases[] = {
      {"automatic, older than the current one", true, true, nullptr, true},
      {"automatic, newer than the current one", false, true, nullptr, false},
      {"the page's own download", true, false, nullptr, false},
      {"automatic, the next bundle", true, true, BundleStore::NEXT_VERSION, false},
      {"automatic, the fallback", true, true, BundleStore::FALLBACK_VERSION, false},
      {"automatic, the preview fallback", true, true, BundleStore::PREVIEW_FALLBACK_VERSION, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.installedFirst) bundle("Candidate1", 100s, c.automatic);
    bundle("Current001", 100s, true);
    ASSERT_TRUE(core->set("Current001"));
    if (!c.installedFirst) bundle("Candidate1", 100s, c.automatic);
    if (c.pointer) box.defaults().set(c.pointer, std::string("Candidate1"));

    core->retireUnshownAutoDownloads();

    EXPECT_EQ(present("Candidate1"), !c.retired);
    EXPECT_TRUE(present("Current001")) << "made current, so no longer unshown";
    if (c.pointer) box.defaults().removeObject(c.pointer);
    core->reset();
    core->deleteBundle("Candidate1");
    core->deleteBundle("Current001");
  }
}

// Shown once, a bundle is no longer one nothing showed; with builtin current nothing is overtaken.
TEST_F(AutoDownloadRetirement, ABundleOnceCurrentAndABuiltinCurrentRetireNothing) {
  bundle("OnceShown1", 300s, true);
  ASSERT_TRUE(core->set("OnceShown1"));
  bundle("Unshown001", 200s, true);
  core->retireUnshownAutoDownloads();
  EXPECT_TRUE(present("Unshown001")) << "builtin is not the current one yet";
  core->reset();
  core->retireUnshownAutoDownloads();
  EXPECT_TRUE(present("Unshown001")) << "builtin overtakes nothing";

  bundle("Current001", 100s, true);
  ASSERT_TRUE(core->set("Current001"));
  core->retireUnshownAutoDownloads();
  EXPECT_TRUE(present("OnceShown1"));
  EXPECT_FALSE(present("Unshown001"));
  // The mark survives a restart and every change of the record but its showing.
  core->setBundleStatus("Current001", BundleStatus::SUCCESS);
  EXPECT_FALSE(core->getBundleInfo("Current001").isUnshownAutoDownload());
  bundle("Later00001", 500s, true);
  core->setBundleStatus("Later00001", BundleStatus::SUCCESS);
  core.reset();
  box.openDefaults();
  core = box.makeCore();
  EXPECT_TRUE(core->getBundleInfo("Later00001").isUnshownAutoDownload());
  core->retireUnshownAutoDownloads();
  EXPECT_TRUE(present("Later00001")) << "installed after the current one, whatever its download time";
  bundle("Current002", 100s, true);
  ASSERT_TRUE(core->set("Current002"));
  core->retireUnshownAutoDownloads();
  EXPECT_FALSE(present("Later00001"));
}

// A run with the wall clock a month ahead leaves a current bundle that reads as downloaded in the
// future; every later download is still newer than it, and stays, while one that run made is
// overtaken by a bundle installed after it. Records stored before the order was kept come before
// every record stored since, and among themselves keep the order of their download times.
TEST_F(AutoDownloadRetirement, TheOrderOfInstallsDecidesWhatIsOvertakenWhateverTheClockSaid) {
  const auto ahead = -std::chrono::duration_cast<std::chrono::seconds>(std::chrono::days(30));
  struct Case {
    const char* name;
    std::function<void()> install;  // a candidate and the current bundle, in the order they were installed
    bool retired;
  };
  const Case cases[] = {
      {"downloaded after a current one a clock a month ahead made",
       [&] {
         bundle("Current001", ahead, false);
         bundle("Candidate1", 0s, true);
       },
       false},
      {"made by a clock a month ahead, overtaken by a later current one",
       [&] {
         bundle("Candidate1", ahead, true);
         bundle("Current001", 0s, false);
       },
       true},
      {"stored before the order was kept, its time a month ahead",
       [&] {
         bundleStoredBeforeTheOrder("Candidate1", ahead, true);
         bundle("Current001", 0s, false);
       },
       true},
      {"a current one stored before the order was kept, its time a month ahead",
       [&] {
         bundleStoredBeforeTheOrder("Current001", ahead, false);
         bundle("Candidate1", 0s, true);
       },
       false},
      {"both stored before the order was kept: by their times",
       [&] {
         bundleStoredBeforeTheOrder("Current001", 100s, false);
         bundleStoredBeforeTheOrder("Candidate1", 200s, true);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.install();
    ASSERT_TRUE(core->set("Current001"));
    core->retireUnshownAutoDownloads();
    EXPECT_EQ(present("Candidate1"), !c.retired);
    EXPECT_TRUE(present("Current001"));
    core->reset();
    core->deleteBundle("Candidate1");
    core->deleteBundle("Current001");
  }
}

// While the builtin bundle runs, an update staged next and replaced there by a later one is
// overtaken too: otherwise every version offered before the app goes to the background stays.
TEST_F(AutoDownloadRetirement, AStagedBundleReplacedAsNextByANewerOneGoes) {
  bundle("Staged0001", 300s, true);
  ASSERT_TRUE(core->setNextBundle("Staged0001"));
  bundle("Staged0002", 200s, true);
  ASSERT_TRUE(core->setNextBundle("Staged0002"));
  bundle("OwnLoad001", 250s, false);
  bundle("Staged0003", 100s, true);  // downloaded after the next one, not yet staged

  core->retireUnshownAutoDownloads();

  EXPECT_TRUE(core->getCurrentBundle().isBuiltin());
  EXPECT_FALSE(present("Staged0001"));
  EXPECT_TRUE(present("Staged0002")) << "the next bundle";
  EXPECT_TRUE(present("Staged0003")) << "newer than the next one";
  EXPECT_TRUE(present("OwnLoad001")) << "the page's own download";
}

}  // namespace
