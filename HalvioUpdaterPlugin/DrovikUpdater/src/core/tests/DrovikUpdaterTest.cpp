/*
 * Tests the updater core together with the limits on parallel downloads, the saving of records in
 * user defaults, and the statistics queue. Most cores come from a TestContainer, so each test has
 * its own folders and defaults. The progress tests also run a main loop thread and block its queue
 * at chosen moments, which makes the order of emitting and delivery predictable.
 */
#include "updater/DrovikUpdater.h"
#include "updater/records/ObjectSavable.h"

#include "updater/testing/TestSupport.h"

#include <platform/StartupError.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace updater;
using namespace updater::test;

// The connections to one host: twice the processors, between 8 and 64.
TEST(DrovikUpdater, ConnectionsPerHostScaleWithProcessorsBetween8And64) {
  // Up to 4 processors the floor of 8 holds, 5 gives 10, and 33 would give 66 but is capped at 64.
  // Zero is included because hardware_concurrency returns it when the count is unknown.
  const std::pair<unsigned, int> cases[] = {{0, 8}, {1, 8}, {2, 8}, {3, 8}, {4, 8}, {5, 10},
                                            {6, 12}, {31, 62}, {32, 64}, {33, 64}, {1000, 64}};
  for (const auto& [processors, expected] : cases)
    EXPECT_EQ(ServiceClient::manifestConcurrencyFor(processors), expected) << processors;
  EXPECT_EQ(ServiceClient::manifestConcurrency(),
            ServiceClient::manifestConcurrencyFor(std::thread::hardware_concurrency()));
}

// The files of a manifest that run at once: one lane per file up to 8, 8 lanes until each would
// carry 25 files, then one per 25 files, never more than the connections a host gets.
TEST(DrovikUpdater, ManifestWidthFollowsTheFilesAndTheProcessors) {
  // Traced on 8 processors, where a host gets 16 connections: 200 files fill 8 lanes with 25 each,
  // 201 round up to 9, 400 reach 16, and 2000 would want 80 but stay at 16. With 32 processors
  // 1000 files get 40 lanes, below that machine's cap of 64. No files still gives a width of 1.
  const struct {
    std::size_t files;
    unsigned processors;
    int width;
  } cases[] = {{0, 8, 1},    {1, 8, 1},     {5, 8, 5},       {8, 8, 8},      {9, 8, 8},       {200, 8, 8},
               {201, 8, 9},  {300, 8, 12},  {400, 8, 16},    {2000, 8, 16},  {20000, 8, 16},  {2000, 1, 8},
               {5, 1, 5},    {2000, 4, 8},  {2000, 12, 24},  {2000, 32, 64}, {100000, 64, 64}, {1000, 32, 40}};
  for (const auto& c : cases)
    EXPECT_EQ(BundleDownloader::manifestQueueWidthFor(c.files, c.processors), c.width)
        << c.files << " files, " << c.processors << " processors";
}

TEST(DrovikUpdater, FreshCoreHasItsInitialValues) {
  TestContainer box;
  auto core = DrovikUpdater::make(Environment::of(box.container(), box.defaults()));
  EXPECT_EQ(core->timeout(), 20.0);
  EXPECT_EQ(core->statsUrl(), "");
  EXPECT_FALSE(core->previewSession());
  EXPECT_FALSE(core->notifyDownloadRaw());
  EXPECT_FALSE(core->notifyDownload());
  EXPECT_FALSE(core->notifyListeners());
  EXPECT_FALSE(core->beforeDownload());
  EXPECT_EQ(core->logger().level(), LogLevel::silent);  // quiet until configured
  EXPECT_EQ(core->versionCode(), "77");
  EXPECT_EQ(core->cacheFolder(), box.container().caches() / "drovik_downloads");
  EXPECT_EQ(core->bundlesRoot(), box.container().library() / "NoCloud" / "zephra_built_snapshots");
  EXPECT_EQ(core->manifestDownloadQueue().maxConcurrentOperationCount(), ServiceClient::manifestConcurrency());
  EXPECT_TRUE(core->networkResponseQueue().label().ends_with(".network-response"));
  EXPECT_NE(core->httpSession(), nullptr);
  // Two calls must return the same session object, not one built per call.
  EXPECT_EQ(core->httpSession(), core->httpSession());  // built once
}

TEST(DrovikUpdater, RefusesToStartWithoutItsFolders) {
  TestContainer box;
  auto environment = Environment::of(box.container(), box.defaults());
  environment.libraryDir.clear();
  EXPECT_THROW(DrovikUpdater::make(environment), platform::StartupError);
  // Built anew so that only the caches folder is missing; the library check comes first and would
  // otherwise throw again and hide this case.
  environment = Environment::of(box.container(), box.defaults());
  environment.cachesDir.clear();
  EXPECT_THROW(DrovikUpdater::make(environment), platform::StartupError);
}

// Records progress reports with the thread they arrived on. Callbacks run on the main loop thread
// while the test body reads from its own, so the list is guarded by a mutex.
class DownloadProgress : public ::testing::Test {
 protected:
  // Declared first, so the main loop is running before the core is made and stops only after the
  // core is gone.
  platform::dispatch::MainLoopThread mainLoop;
  TestContainer box;
  std::shared_ptr<DrovikUpdater> core = box.makeCore();

  struct Report {
    std::string receiver;
    std::string id;
    int percent;
    bool ignore;
    bool onMain;
  };
  std::mutex mutex;
  std::vector<Report> reports;

  // The name is copied into the callback, which lets a test tell which of two callbacks received a
  // report.
  DrovikUpdater::NotifyDownloadRaw recorder(std::string name) {
    return [this, name](const std::string& id, int percent, bool ignore, const std::optional<BundleInfo>&) {
      std::lock_guard lock(mutex);
      reports.push_back({name, id, percent, ignore, platform::dispatch::isMainThread()});
    };
  }
  std::vector<Report> seen() {
    std::lock_guard lock(mutex);
    return reports;
  }
};

TEST_F(DownloadProgress, FromABackgroundThreadArrivesOnMainAfterReturning) {
  core->setNotifyDownloadRaw(recorder("first"));
  {
    // Holds the main queue until the scope ends. Without it the report could be delivered before
    // the emptiness check and the test would fail at random.
    MainQueueBlocker blocked;
    core->emitDownloadProgress("abcdeABCDE", 40, true, std::nullopt);
    EXPECT_TRUE(seen().empty());
  }
  mainLoop.drain();
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].id, "abcdeABCDE");
  EXPECT_EQ(seen()[0].percent, 40);
  EXPECT_TRUE(seen()[0].ignore);
  EXPECT_TRUE(seen()[0].onMain);
}

TEST_F(DownloadProgress, OnMainArrivesBeforeReturning) {
  core->setNotifyDownloadRaw(recorder("first"));
  // Starts at a count no outcome produces, so the check also fails if the block on the main queue
  // did not run.
  std::size_t seenBeforeReturn = 99;
  platform::dispatch::mainQueue().sync([&] {
    core->emitDownloadProgress("abcdeABCDE", 10, false, std::nullopt);
    seenBeforeReturn = seen().size();
  });
  EXPECT_EQ(seenBeforeReturn, 1u);
}

// The callback is looked up at delivery, not captured when the report is emitted: the report is
// queued under "old", yet "new" gets it.
TEST_F(DownloadProgress, ACallbackReplacedBeforeDeliveryGetsTheReport) {
  core->setNotifyDownloadRaw(recorder("old"));
  {
    MainQueueBlocker blocked;
    core->emitDownloadProgress("abcdeABCDE", 70, false, std::nullopt);
    core->setNotifyDownloadRaw(recorder("new"));
  }
  mainLoop.drain();
  ASSERT_EQ(seen().size(), 1u);
  EXPECT_EQ(seen()[0].receiver, "new");
}

TEST_F(DownloadProgress, AReportForACoreThatIsGoneIsDropped) {
  core->setNotifyDownloadRaw(recorder("first"));
  {
    MainQueueBlocker blocked;
    core->emitDownloadProgress("abcdeABCDE", 70, false, std::nullopt);
    // Drops the fixture's reference while the report is still waiting, so delivery has to notice
    // that the core is gone instead of keeping it alive or calling into it.
    core.reset();
  }
  mainLoop.drain();
  EXPECT_TRUE(seen().empty());
}

TEST(ObjectSavable, LoadFailuresNameTheirCause) {
  TestContainer box;
  auto& defaults = box.defaults();
  auto kindOf = [&](const std::string& key) {
    try {
      ObjectSavable::loadObject<BundleInfo>(defaults, key);
    } catch (const ObjectSavableError& failure) {
      return std::make_pair(failure.kind(), std::string(failure.what()));
    }
    // Reached only when loading succeeds. None of the expectations below use this pair, so an
    // unexpected success shows up as a mismatch.
    return std::make_pair(ObjectSavableError::Kind::checksum, std::string("loaded"));
  };
  EXPECT_EQ(kindOf("never_written"),
            std::make_pair(ObjectSavableError::Kind::noValue, std::string("No data object found for the given key")));
  // A value is present but is text and not binary data, which counts as no value, the same as a
  // key that was never written.
  defaults.set("text", "not data");
  EXPECT_EQ(kindOf("text").first, ObjectSavableError::Kind::noValue);
  // Valid JSON with only an id: parsing works but the record is incomplete, so the failure is in
  // decoding.
  const std::string notARecord = R"({"id": "abcdeABCDE"})";
  defaults.set("partial", nlohmann::json::binary({notARecord.begin(), notARecord.end()}));
  EXPECT_EQ(kindOf("partial"), std::make_pair(ObjectSavableError::Kind::unableToDecode,
                                              std::string("Unable to decode object into given type")));
  // These bytes are not JSON at all, and the caller sees the same kind of failure as for an
  // incomplete record.
  defaults.set("garbage", nlohmann::json::binary({0xFF, 0x00, 0x7B}));
  EXPECT_EQ(kindOf("garbage").first, ObjectSavableError::Kind::unableToDecode);
}

TEST(ObjectSavable, ARecordRoundTripsAndAFailedSaveKeepsTheOldValue) {
  TestContainer box;
  auto& defaults = box.defaults();
  const BundleInfo good("abcdeABCDE", "1.0.0", BundleStatus::PENDING, "2024-05-01T08:30:00.123Z", "ff", "l");
  ObjectSavable::saveObject(defaults, good, "abcdeABCDE_info");
  EXPECT_EQ(ObjectSavable::loadObject<BundleInfo>(defaults, "abcdeABCDE_info").encode(), good.encode());

  // The byte 0xFF makes the version invalid UTF-8, so it cannot become JSON text. Encoding has to
  // finish before the defaults are written, which is why version 1.0.0 can still be loaded
  // afterwards.
  const BundleInfo unencodable("abcdeABCDE", "bad \xFF utf-8", BundleStatus::PENDING, "", "");
  try {
    ObjectSavable::saveObject(defaults, unencodable, "abcdeABCDE_info");
    ADD_FAILURE() << "saved";
  } catch (const ObjectSavableError& failure) {
    EXPECT_EQ(failure.kind(), ObjectSavableError::Kind::unableToEncode);
    EXPECT_STREQ(failure.what(), "Unable to encode object into data");
  }
  EXPECT_EQ(ObjectSavable::loadObject<BundleInfo>(defaults, "abcdeABCDE_info").getVersion(), "1.0.0");
  EXPECT_STREQ(ObjectSavableError(ObjectSavableError::Kind::checksum).what(), "Checksum failed");
}

class Statistics : public ::testing::Test {
 protected:
  TestContainer box;
  std::shared_ptr<DrovikUpdater> core = box.makeCore();
  // sendStats drops events while the URL is empty, so one is set before each test.
  void SetUp() override { core->setStatsUrl("http://127.0.0.1:9/stats"); }
};

TEST_F(Statistics, EventsAreQueuedWithTheCurrentVersionByDefault) {
  core->setVersionBuild("9.9.9");
  // With no version given, the event takes the current build, 9.9.9; the old version stays empty
  // and the metadata absent.
  core->sendStats("app_moved_to_foreground");
  core->sendStats("set", "2.0.0", "1.0.0", std::map<std::string, std::string>{{"k", "v"}});
  const auto queued = core->queuedStats();
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0].event.action, "app_moved_to_foreground");
  EXPECT_EQ(queued[0].event.version_name, "9.9.9");
  EXPECT_EQ(queued[0].event.old_version_name, "");
  EXPECT_FALSE(queued[0].event.metadata);
  EXPECT_EQ(queued[1].event.version_name, "2.0.0");
  EXPECT_EQ(queued[1].event.old_version_name, "1.0.0");
  EXPECT_EQ(queued[1].event.metadata->at("k"), "v");
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  // Timestamps are milliseconds since the epoch. A value in seconds would make the difference
  // enormous, while 5000 leaves room for a slow machine.
  EXPECT_LE(now - queued[1].event.timestamp, 5000);
}

// Each obstacle is removed before the next is tried: preview ends before the URL is cleared, and
// the URL is restored before shutdown, so every send is refused for one reason only.
TEST_F(Statistics, NothingIsQueuedInPreviewWithoutUrlOrAfterShutdown) {
  platform::log::Capture capture;
  core->setPreviewSession(true);
  core->sendStats("set");
  EXPECT_TRUE(capture.contains("Skipping sendStats during preview session."));
  core->setPreviewSession(false);
  core->setStatsUrl("");
  core->sendStats("set");
  core->setStatsUrl("http://127.0.0.1:9/stats");
  core->shutdown();
  // A second shutdown must do no harm and leave the statistics stopped.
  core->shutdown();
  EXPECT_TRUE(core->statsStopped());
  core->sendStats("set");
  EXPECT_TRUE(core->queuedStats().empty());
}

TEST_F(Statistics, TheQueueKeepsTheNewest200) {
  // Five events more than the limit: event0 to event4 are dropped from the front, leaving event5
  // to event204 in order.
  for (int i = 0; i < 205; ++i) core->sendStats("event" + std::to_string(i), "1");
  const auto queued = core->queuedStats();
  ASSERT_EQ(queued.size(), 200u);
  EXPECT_EQ(queued.front().event.action, "event5");
  EXPECT_EQ(queued.back().event.action, "event204");
}

TEST_F(Statistics, ConcurrentSendersLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Four threads with 40 events each make 160, below the limit of 200, so a smaller count
      // means a lost event and not a trimmed queue.
      for (int i = 0; i < 40; ++i) core->sendStats("t" + std::to_string(t), "1");
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(core->queuedStats().size(), 160u);
}
