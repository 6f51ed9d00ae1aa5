/*
 * Exercises how a bundle is deleted, from the refusals through the on-disk "deleting" mark to the
 * removal of folder and record, and how the clean-up passes finish or bound what is left. The
 * fixture writes records and pointers straight into the defaults, so a test can arrange states
 * without going through the core, then calls the core and checks disk, registry, log and queued
 * statistics. A hook that runs between the mark and the removal lets tests look at that moment,
 * race other calls against it, or kill the process there. The crash pair splits this over two
 * processes: the child dies at the mark, and the parent reopens the defaults and drains.
 */
#include "updater/DrovikUpdater.h"
#include "updater/records/ObjectSavable.h"

#include "updater/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <future>
#include <latch>
#include <thread>

using namespace updater;
using namespace updater::test;
using platform::log::Capture;

namespace {

// Makes a folder refuse the removal of its entries, also for root (through the immutable flag);
// active() is false where the file system cannot do that.
class UndeletableFolder {
 public:
  // Blocks removal in one of two ways, by who runs the tests. Permission bits do not hold root
  // back, so root needs the immutable flag, while another user only has to drop the write bit. If
  // any step fails, active_ stays false and the test is expected to skip.
  explicit UndeletableFolder(fs::path folder) : folder_(std::move(folder)) {
    if (::geteuid() != 0) {
      active_ = ::chmod(folder_.c_str(), 0500) == 0;
      return;
    }
    int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    int flags = 0;
    // Reads the present flags first, because the set call replaces the whole set: adding one bit
    // to what was read keeps the folder's other attributes.
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      flags |= FS_IMMUTABLE_FL;
      active_ = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
  }
  // Lifts the block also when a test returns early through a fatal assertion, so no folder stays
  // undeletable after it.
  ~UndeletableFolder() { lift(); }
  bool active() const { return active_; }
  // Undoes the constructor by the same branch on the user id. It may be called by hand and again
  // by the destructor: active_ is cleared first, so the second call does nothing.
  void lift() {
    if (!active_) return;
    active_ = false;
    if (::geteuid() != 0) {
      ::chmod(folder_.c_str(), 0700);
      return;
    }
    int fd = ::open(folder_.c_str(), O_RDONLY | O_DIRECTORY);
    int flags = 0;
    if (fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
      // Clears only the immutable bit and leaves the other attributes as they were read.
      flags &= ~FS_IMMUTABLE_FL;
      ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    }
    if (fd >= 0) ::close(fd);
  }

 private:
  fs::path folder_;
  // True only from a successful block until lift().
  bool active_ = false;
};

}  // namespace

// Shared set-up for the deletion tests. Members are built in this order and destroyed in reverse,
// so the log capture exists before the core is made and outlives it.
class Deletion : public ::testing::Test {
 protected:
  Capture capture;
  TestContainer box;
  std::shared_ptr<DrovikUpdater> core = box.makeCore();

  // Points statistics at the loopback interface, so no test event leaves the machine; tests look
  // at the queue instead.
  void SetUp() override { core->setStatsUrl("http://127.0.0.1:9/stats"); }

  // Writes a record directly, without the core's own rules on status changes and without a folder.
  // The fixed default time makes records from different calls equal in age.
  void store(const std::string& id, const std::string& version, BundleStatus status,
             const std::string& downloaded = "2024-05-01T08:30:00.123Z") {
    ObjectSavable::saveObject(box.defaults(), BundleInfo(id, version, status, downloaded, "ff", "l"), id + "_info");
  }
  void install(const std::string& id, const std::string& version, BundleStatus status = BundleStatus::SUCCESS) {
    box.makeBundleFolder(id);
    store(id, version, status);
  }
  // Asks for the record's existence first, so a missing record is nullopt and cannot be mistaken
  // for a loaded one.
  std::optional<BundleInfo> stored(const std::string& id) {
    if (!core->hasBundleInfo(id)) return std::nullopt;
    return ObjectSavable::loadObject<BundleInfo>(box.defaults(), id + "_info");
  }
  // Compares line endings only, so whatever stands before the message does not matter, but a text
  // from the middle of a line does not match.
  bool logged(const std::string& text) {
    auto lines = capture.messages();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.ends_with(text); });
  }
  // Returns the raw stored string, not the parsed set, so tests can see whether it was rewritten.
  // The marker tells a removed key from an empty string.
  std::string registryText() { return box.defaults().string("pendingDeleteIds").value_or("<absent>"); }
};

TEST_F(Deletion, RefusesProtectedAndUnknownBundles) {
  struct Case {
    const char* name;
    std::string id;
    std::function<void()> arrange;
    const char* message;
  };
  // Each arrange step runs after a fresh install of kA. That order lets the "next" case overwrite
  // the SUCCESS record with a PENDING one, since a next bundle in ERROR may be deleted.
  const Case cases[] = {
      {"builtin", "builtin", [] {}, "Cannot delete current or builtin bundle"},
      {"current", kA, [&] { box.defaults().set("serverBasePath", (box.bundles() / kA).string()); },
       "Cannot delete current or builtin bundle"},
      {"next", kA, [&] { box.defaults().set("nextVersion", kA); store(kA, "1", BundleStatus::PENDING); },
       "Cannot delete the next bundle"},
      {"preview fallback", kA, [&] { box.defaults().set("previewFallbackVersion", kA); },
       "Cannot delete the preview fallback bundle"},
      {"unknown", kC, [] {}, "Cannot delete unknown bundle"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the pointers of the case before, which would otherwise still protect kA and could
    // produce the wrong refusal.
    for (const char* key : {"serverBasePath", "nextVersion", "previewFallbackVersion"}) box.defaults().removeObject(key);
    install(kA, "1.0.0");
    c.arrange();
    // Two cases expect the same message, so lines from the earlier one must not satisfy the later
    // one.
    capture.clear();
    EXPECT_FALSE(core->deleteBundle(c.id));
    EXPECT_TRUE(logged(c.message));
    EXPECT_TRUE(logged("Bundle ID: " + c.id));
    EXPECT_TRUE(fs::exists(box.bundles() / kA / "index.html"));
    EXPECT_NE(stored(kA)->getStatus(), "deleting");
  }
  // Checked once after all cases: a refused deletion queues no statistics event.
  EXPECT_TRUE(core->queuedStats().empty());
}

TEST_F(Deletion, AnUnknownIdLeavesTheRegistry) {
  core->addPendingDeleteId(kB);
  core->addPendingDeleteId(kC);
  // The deletion fails because kC has no record or folder, yet it still takes kC off the registry,
  // so later drains do not find it there. kB is untouched.
  EXPECT_FALSE(core->deleteBundle(kC));
  EXPECT_EQ(registryText(), kB);
}

// A next bundle is protected only while it is usable: in ERROR it can be deleted, whereas the
// PENDING one in the refusal test cannot. The fallback has no such protection here.
TEST_F(Deletion, ANextBundleInErrorAndTheFallbackCanGo) {
  install(kA, "1.0.0", BundleStatus::ERROR);
  install(kB, "2.0.0");
  box.defaults().set("nextVersion", kA);
  box.defaults().set("pastVersion", kB);
  EXPECT_TRUE(core->deleteBundle(kA));
  EXPECT_TRUE(core->deleteBundle(kB));
  EXPECT_EQ(box.defaults().string("pastVersion"), kB);  // left as it was
  EXPECT_FALSE(fs::exists(box.bundles() / kB));
}

TEST_F(Deletion, MarksDeletingBeforeTouchingTheDiskThenRemovesFolderAndRecord) {
  box.makeBundleFolder(kA);  // a folder without a record
  std::optional<std::string> statusAtMark;
  bool folderAtMark = false;
  // The hook fires after the mark is written and before the folder is touched. Its findings are
  // kept in locals and checked after the deletion returns.
  core->store().setAfterDeletingMarkHook([&](const std::string& id) {
    platform::UserDefaults onDisk(box.defaultsFile());  // the mark must already be in the file
    auto data = onDisk.data(id + "_info");
    if (data) statusAtMark = BundleInfo::decode(nlohmann::ordered_json::parse(data->begin(), data->end())).getStatus();
    folderAtMark = fs::exists(box.bundles() / id / "index.html");
  });
  // With true the record goes together with the folder; with false it would stay and read
  // "deleted".
  EXPECT_TRUE(core->deleteBundle(kA, true));
  EXPECT_EQ(statusAtMark, "deleting");
  EXPECT_TRUE(folderAtMark);
  EXPECT_FALSE(fs::exists(box.bundles() / kA));
  EXPECT_FALSE(core->hasBundleInfo(kA));
  EXPECT_TRUE(logged("Bundle deleted and confirmed gone"));
  // With no record to take a version from, both the log and the statistics event carry "builtin".
  EXPECT_TRUE(logged("Version: builtin"));
  ASSERT_EQ(core->queuedStats().size(), 1u);
  EXPECT_EQ(core->queuedStats()[0].event.action, "delete");
  EXPECT_EQ(core->queuedStats()[0].event.version_name, "builtin");
  EXPECT_EQ(core->queuedStats()[0].event.old_version_name, "");
}

// The hook runs with no store lock held: another bundle's deletion goes through meanwhile, while a
// second deletion of the same bundle waits for the first and then finds nothing to delete.
TEST_F(Deletion, AnotherBundleCanBeDeletedWhileTheHookRunsAndTheSameOneWaits) {
  install(kA, "1.0.0");
  install(kB, "2.0.0");
  bool otherDone = false, otherDeleted = false;
  // Declared outside the hook because a future from std::async waits for its task when destroyed.
  // Inside, it would wait for a deletion that is itself waiting for the hook to end.
  std::future<bool> sameAgain;
  core->store().setAfterDeletingMarkHook([&](const std::string& id) {
    // The hook is also called for the deletion of kB started below, and must not start the whole
    // sequence again from there.
    if (id != kA) return;
    auto other = std::async(std::launch::async, [&] { return core->deleteBundle(kB, true); });
    otherDone = other.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    if (otherDone) otherDeleted = other.get();
    sameAgain = std::async(std::launch::async, [&]() -> bool { return core->deleteBundle(kA, true); });
    // A timeout is the wanted result: the second deletion of kA must still be blocked while the
    // first one is inside the hook.
    EXPECT_EQ(sameAgain.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  });
  EXPECT_TRUE(core->deleteBundle(kA, true));
  EXPECT_TRUE(otherDone) << "the other deletion waited for the hook";
  EXPECT_TRUE(otherDeleted);
  ASSERT_TRUE(sameAgain.valid());
  EXPECT_FALSE(sameAgain.get()) << "the second deletion of the same bundle found it gone";
  EXPECT_FALSE(fs::exists(box.bundles() / kA));
  EXPECT_FALSE(fs::exists(box.bundles() / kB));
  const auto stats = core->queuedStats();
  // One event each for kA and kB; the second attempt on kA found nothing and adds none.
  EXPECT_EQ(std::count_if(stats.begin(), stats.end(), [](const auto& s) { return s.event.action == "delete"; }), 2);
}

// A set of a bundle whose deletion is under way (a refused download's record, no folder) waits for
// the deletion: the deleting mark stays as written, and no record comes back once it is removed.
TEST_F(Deletion, ASetDuringTheDeletionNeitherChangesTheMarkNorBringsTheRecordBack) {
  store(kA, "1.0.0", BundleStatus::DOWNLOADING);
  std::optional<std::string> statusWhileSetRuns;
  // Held outside the hook for the same reason as in the test above: its destructor waits for the
  // task, which waits for the deletion.
  std::future<bool> set;
  core->store().setAfterDeletingMarkHook([&](const std::string& id) {
    // The set outlives the hook, and the id the hook is handed with it: it takes its own copy.
    set = std::async(std::launch::async, [&, id = id]() -> bool { return core->set(id); });
    // Gives the set time to do damage if it were not held back. The result is not looked at,
    // because running into the timeout is the expected course.
    set.wait_for(std::chrono::milliseconds(300));
    // Reads the record while the set is still pending, so a mark overwritten by it would show up
    // as another status.
    if (auto record = stored(id)) statusWhileSetRuns = record->getStatus();
  });
  EXPECT_TRUE(core->deleteBundle(kA, true));
  ASSERT_TRUE(set.valid());
  EXPECT_FALSE(set.get());
  EXPECT_EQ(statusWhileSetRuns, "deleting");
  EXPECT_FALSE(core->hasBundleInfo(kA)) << stored(kA)->toString();
}

// A switch racing a deletion of the same bundle: the deletion's check that the bundle is neither
// current nor next and its mark are one step for every switch, so either the switch comes first
// and the deletion is refused, or the deletion does and the switch is. The store never names a
// bundle whose folder is gone.
TEST_F(Deletion, ASwitchRacingADeletionOfItsBundleNeverNamesAFolderThatIsGone) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> makeCurrentOrNext;
    const char* pointer;
  };
  // The pointer is the key each switch writes: set and switchToBundle store a path under
  // serverBasePath, setNextBundle stores a bare id under nextVersion.
  const Case cases[] = {
      {"set", [&](const std::string& id) { return bool(core->set(id)); }, "serverBasePath"},
      {"switchToBundle", [&](const std::string& id) { return bool(core->switchToBundle(core->getBundleInfo(id))); },
       "serverBasePath"},
      {"setNextBundle", [&](const std::string& id) { return bool(core->setNextBundle(id)); }, "nextVersion"},
  };
  constexpr int kRaces = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int broken = 0, neither = 0;
    for (int race = 0; race < kRaces; ++race) {
      // Four letters, six digits and the terminator make eleven characters: race 7 gives
      // "race000007". A new id per race keeps an earlier winner's pointer from protecting the
      // bundle of this race.
      char id[11];
      std::snprintf(id, sizeof id, "race%06d", race);
      install(id, "1.0." + std::to_string(race), BundleStatus::SUCCESS);
      // Both threads wait here until the other has arrived, so the two calls start as close
      // together as possible.
      std::latch start(2);
      // Each flag is written by one thread and read only after both joins, so neither needs to be
      // atomic.
      bool switched = false, deleted = false;
      std::thread switcher([&] {
        start.arrive_and_wait();
        switched = c.makeCurrentOrNext(id);
      });
      std::thread deleter([&] {
        start.arrive_and_wait();
        deleted = core->deleteBundle(id);
      });
      switcher.join();
      deleter.join();
      const auto named = box.defaults().string(c.pointer).value_or("");
      // Covers both pointer forms: the bare id, or a path ending in a slash and the id. If race 5
      // was won by the switch and race 6 by the deletion, the pointer still names race000005 and
      // does not count against race 6.
      const bool pointsAtIt = named == id || named.ends_with(std::string("/") + id);
      const bool folder = fs::exists(box.bundles() / id / "index.html");
      // Broken means both calls reported success, or the pointer names this bundle while its index
      // file is gone. Exactly one call has to win, so neither winning is counted separately.
      if ((switched && deleted) || (pointsAtIt && !folder)) ++broken;
      if (!switched && !deleted) ++neither;
    }
    EXPECT_EQ(broken, 0) << "of " << kRaces << " races both went through, or the store names a folder that is gone";
    EXPECT_EQ(neither, 0) << "of " << kRaces << " races neither went through";
    // The next case uses the same ids again, so a pointer left on race000099 would protect that
    // bundle from the start.
    for (const char* key : {"serverBasePath", "nextVersion"}) box.defaults().removeObject(key);
  }
}

TEST_F(Deletion, KeepingTheRecordLeavesItDeletedAndOtherwiseUnchanged) {
  install(kA, "1.0.0", BundleStatus::SUCCESS);
  const BundleInfo before = *stored(kA);
  EXPECT_TRUE(core->deleteBundle(kA, false));
  const BundleInfo after = *stored(kA);
  EXPECT_EQ(after.getStatus(), "deleted");
  // Puts the old status back on the kept record, so comparing the encoded forms covers every other
  // encoded field at once.
  EXPECT_EQ(after.setStatus("success").encode(), before.encode());
  EXPECT_FALSE(fs::exists(box.bundles() / kA));
}

// When the folder cannot be removed, the call returns false but the record keeps its "deleting"
// mark. That mark alone, without a registry entry made by the test, is what the later drain finds.
TEST_F(Deletion, AFolderThatCannotBeRemovedStaysDeletingAndIsRetriedByTheDrain) {
  install(kA, "1.0.0");
  UndeletableFolder stuck(box.bundles() / kA);
  if (!stuck.active()) GTEST_SKIP() << "this file system cannot make a folder undeletable";
  EXPECT_FALSE(core->deleteBundle(kA));
  EXPECT_TRUE(logged("Bundle folder not removed, will retry later"));
  // The immutable flag gives the first error text, missing write permission the second, so which
  // one appears depends on the user running the test.
  EXPECT_TRUE(logged("Path: " + (box.bundles() / kA).string() + ", Error: Operation not permitted") ||
              logged("Path: " + (box.bundles() / kA).string() + ", Error: Permission denied"));
  EXPECT_EQ(stored(kA)->getStatus(), "deleting");

  stuck.lift();
  capture.clear();
  core->drainPendingDeletes();
  EXPECT_TRUE(logged(std::string("Resuming pending delete for bundle: ") + kA));
  EXPECT_FALSE(fs::exists(box.bundles() / kA));
  EXPECT_FALSE(core->hasBundleInfo(kA));
}

TEST_F(Deletion, RegistryReadsAnyCommaFormAndWritesSortedIds) {
  // Empty parts, wrong order and a duplicate: reading must drop the empties and yield three ids.
  box.defaults().set("pendingDeleteIds", ",ccc,,aaa,bbb,aaa");
  EXPECT_EQ(core->readPendingDeleteIds(), (std::set<std::string>{"aaa", "bbb", "ccc"}));
  core->addPendingDeleteId("aaa");  // already there: nothing is written
  EXPECT_EQ(registryText(), ",ccc,,aaa,bbb,aaa");
  // An empty id is ignored. The untidy text is still there, which shows that nothing was written.
  core->addPendingDeleteId("");
  EXPECT_EQ(registryText(), ",ccc,,aaa,bbb,aaa");
  // The first real change rewrites the whole value in sorted form without empties or duplicates.
  core->addPendingDeleteId("abc");
  EXPECT_EQ(registryText(), "aaa,abc,bbb,ccc");
  core->removePendingDeleteId("zzz");
  EXPECT_EQ(registryText(), "aaa,abc,bbb,ccc");
  // Removing the last id removes the key itself, in memory and, as the fresh read below shows, in
  // the file.
  for (const char* id : {"aaa", "abc", "bbb", "ccc"}) core->removePendingDeleteId(id);
  EXPECT_EQ(registryText(), "<absent>");
  platform::UserDefaults onDisk(box.defaultsFile());
  EXPECT_FALSE(onDisk.object("pendingDeleteIds"));
}

// All ids share one string, so each change is a read followed by a write. Without a common lock
// two threads could start from the same text and one id would be lost.
TEST_F(Deletion, ConcurrentRegistryChangesLoseNothing) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) core->addPendingDeleteId("t" + std::to_string(t) + "_" + std::to_string(i));
    });
  for (auto& thread : threads) thread.join();
  // Six threads with 25 distinct ids each make 150.
  EXPECT_EQ(core->readPendingDeleteIds().size(), 150u);

  threads.clear();
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        core->removePendingDeleteId("t" + std::to_string(t) + "_" + std::to_string(i));
        // Threads 0, 2 and 4 add an id at i = 0, 5, 10, 15 and 20, so 3 x 5 = 15 remain once the
        // 150 are removed. Adding while others remove checks that neither undoes the other.
        if (t % 2 == 0 && i % 5 == 0) core->addPendingDeleteId("keep" + std::to_string(t) + "_" + std::to_string(i));
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(core->readPendingDeleteIds().size(), 15u);
}

// The drain takes its work from two places, records marked "deleting" and ids in the registry. kA
// comes from the first and kB from the second, although kB's record says "success".
TEST_F(Deletion, DrainResumesMarkedAndRegisteredDeletionsPaced) {
  install(kA, "1.0.0", BundleStatus::DELETING);
  install(kB, "2.0.0", BundleStatus::SUCCESS);
  core->addPendingDeleteId(kB);
  install(kC, "3.0.0", BundleStatus::SUCCESS);  // neither marked nor registered
  const auto started = std::chrono::steady_clock::now();
  core->drainPendingDeletes();
  // Only a lower bound is checked, since a slow machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(150));  // 2 x 0.075 s
  EXPECT_TRUE(logged(std::string("Resuming pending delete for bundle: ") + kA));
  EXPECT_TRUE(logged(std::string("Resuming pending delete for bundle: ") + kB));
  EXPECT_FALSE(fs::exists(box.bundles() / kA));
  EXPECT_FALSE(fs::exists(box.bundles() / kB));
  EXPECT_TRUE(fs::exists(box.bundles() / kC / "index.html"));
  EXPECT_EQ(registryText(), "<absent>");
}

// Every pass gets something it could work on, then a token that is already stopped. Each must say
// it was cancelled and leave its items in place.
TEST_F(Deletion, CancelledPassesStopBeforeTheirNextItem) {
  install(kA, "1.0.0", BundleStatus::DELETING);
  box.makeBundleFolder(kB);  // orphan
  fs::create_directories(box.container().library() / "drovik_unzip_x1");
  const fs::path old = box.container().archiveDownloads() / "package_x.tmp";
  writeFile(old, "partial");
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(2));
  fs::create_directories(core->cacheFolder());

  std::stop_source source;
  source.request_stop();
  core->drainPendingDeletes(source.get_token());
  // The empty keep set would let the folders of kA and kB go, so only the cancellation saves them.
  core->cleanupDownloadDirectories({}, source.get_token());
  EXPECT_FALSE(core->removeDownloadLeftovers(source.get_token()));
  core->cleanupDeltaCache(source.get_token());
  for (const char* message : {"drainPendingDeletes was cancelled", "cleanupDownloadDirectories was cancelled",
                              "removeDownloadLeftovers was cancelled", "cleanupDeltaCache was cancelled before starting"})
    EXPECT_TRUE(logged(message)) << message;
  EXPECT_TRUE(fs::exists(box.bundles() / kA));
  EXPECT_TRUE(fs::exists(box.bundles() / kB));
  EXPECT_TRUE(fs::exists(box.container().library() / "drovik_unzip_x1"));
  EXPECT_TRUE(fs::exists(old));
  EXPECT_TRUE(fs::exists(core->cacheFolder()));
}

// The keep set joins two sources: ids whose record is not "deleted", and ids named by the four
// pointers. The pointed-to folders have no record here, so the pointer alone must save them.
TEST_F(Deletion, IdsToKeepAndOrphanFolders) {
  install("keep000001", "1", BundleStatus::SUCCESS);
  install("keep000002", "1", BundleStatus::DELETING);  // the drain deletes it, not this pass
  install("drop000003", "1", BundleStatus::DELETED);
  box.makeBundleFolder("drop000004");                   // no record
  box.makeBundleFolder("current005");
  box.makeBundleFolder("fallback06");
  box.makeBundleFolder("next000007");
  box.makeBundleFolder("preview008");
  box.makeBundleFolder("not-an-id");                    // any folder name counts
  box.makeBundleFolder(".hidden0009");
  writeFile(box.bundles() / "plainfile0", "a file is never removed");
  // The current bundle is stored as a path, so its id has to be taken from the last component; the
  // other three pointers hold the bare id.
  box.defaults().set("serverBasePath", (box.bundles() / "current005").string());
  box.defaults().set("pastVersion", "fallback06");
  box.defaults().set("nextVersion", "next000007");
  box.defaults().set("previewFallbackVersion", "preview008");

  const auto keep = core->bundleIdsToKeep();
  for (const char* id : {"keep000001", "keep000002", "current005", "fallback06", "next000007", "preview008"})
    EXPECT_TRUE(keep.contains(id)) << id;
  for (const char* id : {"drop000003", "drop000004", "not-an-id"}) EXPECT_FALSE(keep.contains(id)) << id;

  core->cleanupDownloadDirectories(keep);
  for (const char* name : {"keep000001", "keep000002", "current005", "fallback06", "next000007", "preview008",
                           ".hidden0009", "plainfile0"})
    EXPECT_TRUE(fs::exists(box.bundles() / name)) << name;
  for (const char* name : {"drop000003", "drop000004", "not-an-id"}) EXPECT_FALSE(fs::exists(box.bundles() / name)) << name;
  // Removing an orphan folder also removes the leftover "deleted" record of the same id.
  EXPECT_FALSE(core->hasBundleInfo("drop000003"));
  EXPECT_TRUE(logged("Deleted orphan bundle directory"));
  EXPECT_TRUE(logged("Bundle ID: drop000004"));

  // An empty set means keep nothing, not that nothing is known: even keep000001 with its "success"
  // record goes. Callers must pass a complete set.
  core->cleanupDownloadDirectories({});  // an empty set removes every folder
  EXPECT_FALSE(fs::exists(box.bundles() / "keep000001"));
  EXPECT_TRUE(fs::exists(box.bundles() / "plainfile0"));
}

// Failed downloads and rolled-back versions leave records saying "error" or "deleted" with no
// folder: past the newest ten of those, the older go, both at start-up and after a deletion that
// keeps its record. What a pointer, the last failed bundle or a pending deletion names stays, and
// so do a failed bundle with its folder, a deletion under way and a record that cannot be read,
// however old.
TEST_F(Deletion, OnlyTheNewestTenFailedRecordsWithoutAFolderStay) {
  struct Case {
    const char* name;
    std::function<void()> trigger;
    std::vector<std::string> newest;  // failed records newer than the fifteen made below
    // A deletion reads the preview fallback, and a pointer to a bundle without a folder goes when
    // it is read: its record is then one more failed record, the oldest.
    bool previewPointerStays;
  };
  const std::string victim = "victim0001";
  const Case cases[] = {
      {"the start-up pass", [&] { core->boundFailedRecords(); }, {}, true},
      {"a deletion that keeps the record",
       [&] {
         // The victim's default download time is in May, later than the January times of the
         // fifteen below, so it ranks as the newest failed record.
         install(victim, "9", BundleStatus::ERROR);
         ASSERT_TRUE(core->deleteBundle(victim, false));
       },
       {victim},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Takes a copy of all entries first and removes by key from that, so each case starts from
    // empty defaults.
    const auto before = box.defaults().dictionaryRepresentation();
    for (const auto& entry : before.items()) box.defaults().removeObject(entry.key());
    std::vector<std::string> failed;  // oldest first
    for (int i = 0; i < 15; ++i) {
      const std::string id = "fail0000" + std::string(i < 10 ? "0" : "") + std::to_string(i);
      // Even numbers are ERROR and odd ones DELETED, since both count towards the same limit. The
      // second of the download time equals i, so fail000000 is the oldest and fail000014 the
      // newest.
      store(id, "1." + std::to_string(i), i % 2 ? BundleStatus::DELETED : BundleStatus::ERROR,
            "2024-01-01T00:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".000Z");
      failed.push_back(id);
    }
    const std::string old = "2000-01-01T00:00:00.000Z";
    std::vector<std::string> kept = {"current001", "next000001", "fallback01", "preview001", "lastfail01",
                                           "pending001", "withfolder", "deleting01", "success001", "unreadable"};
    // These all date from 2000, older than every failed record, so by age alone they would be the
    // first to go. Each must be saved by its own reason.
    for (const auto& id : kept) store(id, "0", BundleStatus::ERROR, old);
    store("fallback01", "0", BundleStatus::DELETED, old);
    store("deleting01", "0", BundleStatus::DELETING, old);
    store("success001", "0", BundleStatus::SUCCESS, old);
    box.makeBundleFolder("withfolder");
    // Replaces the record the loop wrote with bytes that are not valid JSON, so it has to come
    // after the loop.
    box.defaults().set("unreadable_info", nlohmann::json::binary({'{', 'x'}));
    box.defaults().set("serverBasePath", (box.bundles() / "current001").string());
    box.defaults().set("nextVersion", "next000001");
    box.defaults().set("pastVersion", "fallback01");
    box.defaults().set("previewFallbackVersion", "preview001");
    box.defaults().set("HalvioUpdater.lastFailedBundle",
                       BundleInfo("lastfail01", "0", BundleStatus::DELETED, old, "").encode().dump());
    core->addPendingDeleteId("pending001");
    box.defaults().synchronize();

    c.trigger();

    // Brings the list in line with what the trigger did while keeping it ordered from oldest to
    // newest: the victim goes to the end, the preview bundle that lost its pointer to the front.
    for (const auto& id : c.newest) failed.push_back(id);
    if (!c.previewPointerStays) {
      EXPECT_FALSE(box.defaults().object("previewFallbackVersion").has_value());
      std::erase(kept, "preview001");
      failed.insert(failed.begin(), "preview001");
    }
    // At start-up 15 - 10 = 5, so fail000000 to fail000004 go. After the deletion there are 15 + 1
    // + 1 = 17, so 7 go: preview001 and fail000000 to fail000005.
    const std::size_t gone = failed.size() - 10;
    for (std::size_t i = 0; i < failed.size(); ++i)
      EXPECT_EQ(box.defaults().object(failed[i] + "_info").has_value(), i >= gone) << failed[i];
    for (const auto& id : kept) EXPECT_TRUE(box.defaults().object(id + "_info").has_value()) << id;
    EXPECT_TRUE(logged("Removing the records of " + std::to_string(gone) +
                       " failed or deleted bundles past the newest 10"));
    // On the disk, as the next start reads it.
    platform::UserDefaults reread(box.defaults().file());
    EXPECT_FALSE(reread.object(failed.front() + "_info").has_value());
    EXPECT_TRUE(reread.object(failed.back() + "_info").has_value());
  }
}

// A process that ended during a download leaves a DOWNLOADING record, perhaps with a partial folder;
// the start-up clean-up drops the record, and the folder goes as an orphan.
TEST_F(Deletion, AnUnfinishedDownloadGoesAtStartUp) {
  install("partial001", "2", BundleStatus::DOWNLOADING);
  store("norfolder2", "3", BundleStatus::DOWNLOADING);
  install("pending003", "4", BundleStatus::PENDING);
  // Also an unfinished download, but named by nextVersion, which keeps both its record and its
  // folder.
  install("nextdown04", "5", BundleStatus::DOWNLOADING);
  box.defaults().set("nextVersion", "nextdown04");

  // The order matters: only once the record is dropped does the keep set no longer list
  // partial001, and only then does the next pass treat its folder as an orphan.
  core->dropUnfinishedDownloads();
  core->cleanupDownloadDirectories(core->bundleIdsToKeep());
  for (const char* id : {"partial001", "norfolder2"}) {
    EXPECT_FALSE(core->hasBundleInfo(id)) << id;
    EXPECT_FALSE(fs::exists(box.bundles() / id)) << id;
  }
  for (const char* id : {"pending003", "nextdown04"}) {
    EXPECT_TRUE(core->hasBundleInfo(id)) << id;
    EXPECT_TRUE(fs::exists(box.bundles() / id)) << id;
  }
  EXPECT_TRUE(logged("Dropping the record of an unfinished download: partial001"));
}

// Following the link would delete files outside the bundle folder. Only the target's content is
// checked, not what becomes of the link itself.
TEST_F(Deletion, ALinkInTheBundleFolderIsNotFollowed) {
  const fs::path outside = box.container().library() / "precious";
  writeFile(outside / "index.html", "keep me");
  fs::create_directories(box.bundles());
  fs::create_directory_symlink(outside, box.bundles() / "linked0000");
  core->cleanupDownloadDirectories({});
  EXPECT_TRUE(fs::exists(outside / "index.html"));
}

TEST_F(Deletion, DeltaCacheGoesAsAWhole) {
  writeFile(core->cacheFolder() / "ab" / "cdef", "cached");
  core->cleanupDeltaCache();
  EXPECT_FALSE(fs::exists(core->cacheFolder()));
  EXPECT_TRUE(logged("Cleaned up delta cache folder"));
  capture.clear();
  core->cleanupDeltaCache();  // nothing there: nothing to say
  EXPECT_TRUE(capture.messages().empty());
}

// The child half of the crash test: starts deleting A and dies the moment the mark is on disk.
TEST(DeletionCrashChild, DeleteAndDieAtTheMark) {
  const char* base = std::getenv("DROVIK_TEST_CHILD_BASE");
  // In an ordinary run the variable is not set and the test skips; only the parent test sets it,
  // to the base of its own container.
  if (!base) GTEST_SKIP() << "runs only as the child of DeletionCrash";
  Capture quiet;
  TestContainer box(base);
  auto core = box.makeCore();
  // SIGKILL cannot be caught and runs no destructors, so nothing is flushed on the way out. What
  // the parent then reads is exactly what had reached the disk at the mark.
  core->store().setAfterDeletingMarkHook([](const std::string&) { ::raise(SIGKILL); });
  core->deleteBundle(kA);
  // Reached only if the hook never ran; the child then ends normally and the parent's check for
  // the signal fails too.
  ADD_FAILURE() << "survived the mark";
}

TEST(DeletionCrash, AKilledDeletionIsFinishedByTheNextStartsDrain) {
  Capture capture;
  TestContainer box;
  for (const char* id : {kA, kB}) {
    box.makeBundleFolder(id);
    writeFile(box.bundles() / id / "assets" / "app.js", std::string("console.log('") + id + "')");
    ObjectSavable::saveObject(box.defaults(), BundleInfo(id, "1.0.0", BundleStatus::SUCCESS, "2024-05-01T08:30:00.123Z", "ff"),
                              std::string(id) + "_info");
  }
  // The child reads the defaults from the file, so the records must be written out before it
  // starts.
  ASSERT_TRUE(box.defaults().synchronize());
  const auto otherBefore = treeSnapshot(box.bundles() / kB);

  const int status = runChildTest("DeletionCrashChild.DeleteAndDieAtTheMark", {{"DROVIK_TEST_CHILD_BASE", box.base()}});
  // Insists on death by this very signal, so a child that skipped, failed or crashed elsewhere is
  // not taken for one killed at the mark.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;

  // Drops the values this process still holds from before the child ran. The core is made only
  // afterwards, so it works on the child's state.
  box.openDefaults();  // what the next start reads
  {
    auto data = box.defaults().data(std::string(kA) + "_info");
    ASSERT_TRUE(data);
    EXPECT_EQ(BundleInfo::decode(nlohmann::ordered_json::parse(data->begin(), data->end())).getStatus(), "deleting");
    EXPECT_TRUE(fs::exists(box.bundles() / kA / "index.html"));  // killed before the disk was touched
  }
  auto core = box.makeCore();
  core->drainPendingDeletes();
  EXPECT_FALSE(fs::exists(box.bundles() / kA));
  EXPECT_FALSE(core->hasBundleInfo(kA));
  // The drain must finish only the marked bundle: kB keeps its tree, its status and is not even
  // mentioned in the log.
  EXPECT_EQ(treeSnapshot(box.bundles() / kB), otherBefore);
  EXPECT_EQ(core->getBundleInfo(kB).getStatus(), "success");
  EXPECT_TRUE(capture.contains(std::string("Resuming pending delete for bundle: ") + kA));
  EXPECT_FALSE(capture.contains(std::string("Resuming pending delete for bundle: ") + kB));
}
