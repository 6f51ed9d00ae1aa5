// Bundles automatic runs downloaded and nothing showed: retired once a bundle downloaded after
// them is current, unless something still points at them; the page's own downloads stay.
#include "updater/DrovikUpdater.h"

#include "updater/testing/TestSupport.h"

#include <gtest/gtest.h>

using namespace updater;
using namespace updater::test;

namespace {

using Clock = std::chrono::system_clock;
using namespace std::chrono_literals;

class AutoDownloadRetirement : public ::testing::Test {
 protected:
  TestContainer box;
  std::shared_ptr<DrovikUpdater> core = box.makeCore();

  void SetUp() override { core->setStatsUrl("http://127.0.0.1:9/stats"); }

  // A complete bundle downloaded `ago` before now; `automatic` as an automatic run leaves it.
  void bundle(const std::string& id, std::chrono::seconds ago, bool automatic) {
    box.makeBundleFolder(id);
    core->saveBundleInfo(id, BundleInfo(id, id.substr(0, 3), BundleStatus::PENDING, Clock::now() - ago, ""));
    if (automatic) core->markUnshownAutoDownload(id);
  }
  bool present(const std::string& id) { return core->hasBundleInfo(id) && fs::exists(box.bundles() / id); }
};

TEST_F(AutoDownloadRetirement, AnOvertakenBundleNothingShowedGoesAndEveryOtherStays) {
  struct Case {
    const char* name;
    std::chrono::seconds ago;  // of the candidate; the current one was downloaded 100 s ago
    bool automatic;
    const char* pointer;  // a pointer that names the candidate, if any
    bool retired;
  };
  const Case cases[] = {
      {"automatic, older than the current one", 200s, true, nullptr, true},
      {"automatic, newer than the current one", 50s, true, nullptr, false},
      {"the page's own download", 200s, false, nullptr, false},
      {"automatic, the next bundle", 200s, true, BundleStore::NEXT_VERSION, false},
      {"automatic, the fallback", 200s, true, BundleStore::FALLBACK_VERSION, false},
      {"automatic, the preview fallback", 200s, true, BundleStore::PREVIEW_FALLBACK_VERSION, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bundle("Current001", 100s, true);
    ASSERT_TRUE(core->set("Current001"));
    bundle("Candidate1", c.ago, c.automatic);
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
  EXPECT_FALSE(present("Later00001"));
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
