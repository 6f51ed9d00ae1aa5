/*
 * Exercises how bundles are recorded, listed, activated, confirmed and repaired, by driving a
 * DrovikUpdater against a throwaway container and then reading back what it left. State lives in
 * two places: the bundle folders on disk, and the defaults, which hold one record per bundle plus
 * the pointers to the current, past, next and preview fallback bundle. A test plants folders,
 * records or pointers, makes a call, then compares the defaults, the folders, the captured log
 * lines, the queued statistics and the notified events. Many tests write to the defaults directly,
 * to set up states that the updater's own calls would refuse or alter.
 */
#include "updater/DrovikUpdater.h"
#include "updater/records/ObjectSavable.h"

#include "updater/crypto/CryptoCipher.h"
#include "updater/testing/InstallTestSupport.h"
#include "updater/testing/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <thread>

using namespace updater;
using namespace updater::test;
using platform::log::Capture;

// GoogleTest builds a new fixture for each test, so no folder, record, pointer or log line carries
// over. The member order matters: core is made from box, so box must be declared before it and
// outlive it, and capture comes first so that it is listening while core is built.
class Store : public ::testing::Test {
 protected:
  Capture capture;
  TestContainer box;
  std::shared_ptr<DrovikUpdater> core = box.makeCore();
  std::vector<std::string> events;

  void SetUp() override {
    // A loopback address keeps any attempt to send statistics on this machine; the tests read the
    // events from the queue instead.
    core->setStatsUrl("http://127.0.0.1:9/stats");
    // This is the version reported for the builtin bundle, so it turns up as 1.2.3 in the expected
    // statistics whenever builtin is the old or the new side of a change.
    core->setVersionBuild("1.2.3");
    // Each event is flattened to its name, a space and the JSON text, so a test can compare name
    // and payload in a single string.
    core->setNotifyListeners([this](const std::string& name, const nlohmann::json& payload) {
      events.push_back(name + " " + payload.dump());
    });
  }

  // Writes the record straight into the defaults, past the checks in saveBundleInfo. It can
  // therefore plant any status, and the record gets no place in the order of installs, which then
  // reads as 0.
  void store(const std::string& id, const std::string& version, BundleStatus status) {
    ObjectSavable::saveObject(box.defaults(), BundleInfo(id, version, status, "2024-05-01T08:30:00.123Z", "ff"),
                              id + "_info");
  }
  // A complete folder with a record.
  void install(const std::string& id, const std::string& version, BundleStatus status = BundleStatus::PENDING) {
    box.makeBundleFolder(id);
    store(id, version, status);
  }
  // Reads the stored bytes rather than asking the core, because getBundleInfo answers with a
  // pending placeholder when there is no record. Here a missing record gives nullopt, so it cannot
  // be mistaken for a stored PENDING.
  std::optional<BundleStatus> storedStatus(const std::string& id) {
    auto data = box.defaults().data(id + "_info");
    if (!data) return std::nullopt;
    return decodeBundleStatus(nlohmann::ordered_json::parse(data->begin(), data->end())["status"]);
  }
  // Gives each queued event as action(version,old version), with an absent field as empty text:
  // "set(2.0.0,1.0.0)" is a move from 1.0.0 to 2.0.0, and "set_fail(builtin,)" has no old version.
  std::vector<std::string> statActions() {
    std::vector<std::string> actions;
    for (auto& event : core->queuedStats())
      actions.push_back(event.event.action.value_or("") + "(" + event.event.version_name.value_or("") + "," +
                        event.event.old_version_name.value_or("") + ")");
    return actions;
  }
  // Keeps a pointer that was never written ("<absent>") apart from one that a reset emptied ("").
  // Both mean builtin to the core, but only the second shows that something wrote it.
  std::string current() { return box.defaults().string("serverBasePath").value_or("<absent>"); }
  // Matches the end of a line, so whatever prefix the logger adds does not matter, but the
  // expected text must run to the very end of the message.
  bool logged(const std::string& text) {
    auto lines = capture.messages();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.ends_with(text); });
  }
};

// Three ids without a stored record get three different answers: no id gives the "unknown" bundle
// in error, "builtin" gives a success with the build's version, and an ordinary id gives a pending
// placeholder that hasBundleInfo does not count.
TEST_F(Store, GetBundleInfoReadsReservedIdsAndPlaceholders) {
  const BundleInfo unknown = core->getBundleInfo(std::nullopt);
  EXPECT_EQ(unknown.getId(), "unknown");
  EXPECT_TRUE(unknown.isErrorStatus());

  const BundleInfo builtin = core->getBundleInfo("builtin");
  EXPECT_EQ(builtin.getStatus(), "success");
  EXPECT_EQ(builtin.getVersion(), "1.2.3");

  const BundleInfo placeholder = core->getBundleInfo(kA);
  EXPECT_EQ(placeholder.getId(), kA);
  EXPECT_EQ(placeholder.getStatus(), "pending");
  // Looks at the encoded field, since an empty version can be presented as "builtin" elsewhere; a
  // lookup by version below relies on that.
  EXPECT_EQ(placeholder.encode()["version"], "");
  EXPECT_EQ(placeholder.getChecksum(), "");
  EXPECT_FALSE(core->hasBundleInfo(kA));
  EXPECT_TRUE(logged("Failed to parse bundle info"));
  EXPECT_TRUE(logged(std::string("Bundle ID: ") + kA + ", Error: No data object found for the given key"));
}

TEST_F(Store, RecordsThatDoNotDecodeReadAsPlaceholders) {
  // The first text lacks most fields, the second has them but names an unknown status, and the
  // third is not JSON. They fail at different depths yet must end in the same message and the same
  // placeholder.
  const std::pair<const char*, const char*> stored[] = {
      {R"({"id": "aaaaaAAAAA"})", "Unable to decode object into given type"},
      {R"({"downloaded": "", "id": "x", "version": "1", "checksum": "", "status": {"other": 1}})",
       "Unable to decode object into given type"},
      {"not json at all", "Unable to decode object into given type"},
  };
  for (const auto& [text, error] : stored) {
    // Successive rounds expect the same message, so without clearing, a line left by an earlier
    // round would satisfy the check.
    capture.clear();
    std::string bytes = text;
    box.defaults().set(std::string(kA) + "_info", nlohmann::json::binary({bytes.begin(), bytes.end()}));
    EXPECT_EQ(core->getBundleInfo(kA).getStatus(), "pending") << text;
    EXPECT_TRUE(logged(std::string("Bundle ID: ") + kA + ", Error: " + error)) << text;
  }
  // A value of the wrong type, a string where data belongs, must also lead to the placeholder
  // instead of an exception.
  box.defaults().set(std::string(kA) + "_info", "a text, not data");
  EXPECT_EQ(core->getBundleInfo(kA).getStatus(), "pending");
}

// Nothing is written over a record that does not read, and its bundle cannot be made current,
// next or the preview fallback.
TEST_F(Store, AnUnreadableRecordIsNeverRewrittenNorActivated) {
  // The folder is complete, so the refusals below can come only from the record. A complete folder
  // with no record at all does count as existing, which is why an unreadable record has to be told
  // apart from a missing one.
  box.makeBundleFolder(kA);
  const std::string bytes = R"({"downloaded": "2024-05-01T08:30:00.123Z", "id": "aaaaaAAAAA", "ver)";
  const nlohmann::json garbled = nlohmann::json::binary({bytes.begin(), bytes.end()});
  box.defaults().set(std::string(kA) + "_info", garbled);
  EXPECT_TRUE(core->store().hasUnreadableBundleInfo(kA));
  // kB has no record, and missing is not the same as unreadable.
  EXPECT_FALSE(core->store().hasUnreadableBundleInfo(kB));
  EXPECT_FALSE(core->bundleExists(kA));
  // For an id without a record this call would store a new one built from the placeholder. Here
  // that would overwrite the garbled bytes, so it must do nothing; the comparison of the whole
  // value below proves it.
  core->setBundleStatus(kA, BundleStatus::SUCCESS);
  EXPECT_FALSE(core->set(kA));
  EXPECT_FALSE(core->setNextBundle(kA));
  EXPECT_FALSE(core->setPreviewFallbackBundle(kA));
  EXPECT_EQ(box.defaults().object(std::string(kA) + "_info"), garbled);
  EXPECT_EQ(current(), "<absent>");
}

TEST_F(Store, StatusWrittenAsAnObjectIsRead) {
  const std::string text =
      R"({"downloaded": "2024-05-01T08:30:00.123Z", "id": "aaaaaAAAAA", "version": "1", "checksum": "", "status": {"PENDING": {}}})";
  box.defaults().set(std::string(kA) + "_info", nlohmann::json::binary({text.begin(), text.end()}));
  EXPECT_EQ(core->getBundleInfo(kA).getStatus(), "pending");
  // The status alone proves little, because the placeholder for a failed decode is pending too.
  // The placeholder's version is empty, so reading "1" shows that the record itself was decoded.
  EXPECT_EQ(core->getBundleInfo(kA).getVersion(), "1");
}

// An absent pointer and an empty one both mean builtin; otherwise the id is simply the folder name
// at the end of the path. No folder or record for kA exists here, so this reading does not check
// that the bundle is there.
TEST_F(Store, CurrentIdIsTheLastComponentOfTheServerBasePath) {
  EXPECT_EQ(core->getCurrentBundleId(), "builtin");
  EXPECT_TRUE(core->isUsingBuiltin());
  box.defaults().set("serverBasePath", "");
  EXPECT_EQ(core->getCurrentBundleId(), "builtin");
  EXPECT_TRUE(core->isUsingBuiltin());
  box.defaults().set("serverBasePath", (box.bundles() / kA).string());
  EXPECT_EQ(core->getCurrentBundleId(), kA);
  EXPECT_FALSE(core->isUsingBuiltin());
}

// A bundle exists when its folder holds a regular index.html and its record, if there is one, is
// not DELETING or DELETED. A missing record does not count against it, and neither does ERROR,
// which other calls must rule out for themselves.
TEST_F(Store, BundleExists) {
  box.makeBundleFolder("aaaaa00001");                      // complete, no record
  store("aaaaa00002", "1", BundleStatus::SUCCESS);         // record, no folder
  box.makeBundleFolder("aaaaa00003", false);               // no index.html
  fs::create_directories(box.bundles() / "aaaaa00004" / "index.html");  // index.html is a folder
  install("aaaaa00005", "1", BundleStatus::DELETING);
  install("aaaaa00006", "1", BundleStatus::DELETED);
  install("aaaaa00007", "1", BundleStatus::ERROR);
  writeFile(box.bundles() / "aaaaa00008", "a file, not a folder");
  // This folder is put beside the bundle folder, so the false expected for it comes from the shape
  // of the id and not from a missing index.html.
  box.makeBundleFolder("../escaped01");
  const std::pair<std::string, bool> cases[] = {
      {"aaaaa00001", true},  {"aaaaa00002", false}, {"aaaaa00003", false}, {"aaaaa00004", false},
      {"aaaaa00005", false}, {"aaaaa00006", false}, {"aaaaa00007", true},  {"aaaaa00008", false},
      {"../escaped01", false}, {"builtin", false}, {"", false},
  };
  for (const auto& [id, exists] : cases) EXPECT_EQ(core->bundleExists(id), exists) << id;
}

TEST_F(Store, SaveBundleInfoForcesTheIdAndRefusesReservedRecords) {
  const BundleInfo other("zzzzzZZZZZ", "2", BundleStatus::PENDING, "2024-05-01T08:30:00.123Z", "ff");
  // The id passed as argument wins over the id inside the record: a record made for zzzzzZZZZZ and
  // saved under kA reads back as kA.
  EXPECT_TRUE(core->saveBundleInfo(kA, other));
  EXPECT_EQ(core->getBundleInfo(kA).getId(), kA);

  // The refusal works both ways: a record that carries a reserved id is not saved under an
  // ordinary id, and below, an ordinary record is not saved under the builtin id.
  for (const char* reserved : {"builtin", "unknown"}) {
    const BundleInfo record(reserved, "2", BundleStatus::PENDING, "2024-05-01T08:30:00.123Z", "ff");
    EXPECT_FALSE(core->saveBundleInfo(kB, record));
    EXPECT_TRUE(logged(std::string("Not saving info for bundle [") + kB + "] " + record.toString()));
  }
  EXPECT_FALSE(core->hasBundleInfo(kB));
  EXPECT_FALSE(core->saveBundleInfo("builtin", other));  // no record is ever kept for the builtin id
  EXPECT_FALSE(box.defaults().object("builtin_info"));

  // Saving nullopt is how a record is removed, and it reports success.
  EXPECT_TRUE(core->saveBundleInfo(kA, std::nullopt));
  EXPECT_FALSE(core->hasBundleInfo(kA));
  EXPECT_TRUE(logged(std::string("Removing info for bundle [") + kA + "]"));
}

// A record takes the next place in the order of installs when the store first keeps it, and keeps it
// through every later save, a copy made afresh and a restart; records saved at once from many
// threads each take a place of their own; a record stored before the order was kept stays without.
TEST_F(Store, EachNewRecordTakesTheNextPlaceInTheOrderOfInstallsAndKeepsIt) {
  const auto fresh = [](const std::string& id) {
    return BundleInfo(id, "1", BundleStatus::PENDING, "2024-05-01T08:30:00.123Z", "ff");
  };
  const auto place = [&](const std::string& id) { return core->getBundleInfo(id).installSequence(); };
  ASSERT_TRUE(core->saveBundleInfo(kA, fresh(kA)));
  ASSERT_TRUE(core->saveBundleInfo(kB, fresh(kB)));
  EXPECT_EQ(place(kA), 1u);
  EXPECT_EQ(place(kB), 2u);
  core->setBundleStatus(kA, BundleStatus::SUCCESS);
  // The new copy carries no place of its own, so the save has to take the 1 from the stored record
  // instead of handing out a 3.
  ASSERT_TRUE(core->saveBundleInfo(kA, fresh(kA).setVersion("2")));
  EXPECT_EQ(place(kA), 1u) << "a copy made afresh keeps the stored place";
  store("dddddDDDDD", "0.9", BundleStatus::SUCCESS);  // as an engine before the order stored it
  core->setBundleStatus("dddddDDDDD", BundleStatus::PENDING);
  EXPECT_EQ(place("dddddDDDDD"), 0u);

  // Imitates a restart. The core is released before the defaults it works on are reopened, and the
  // new core can know the order only from what was stored: the next record must get 3, not 1.
  core.reset();
  box.openDefaults();
  core = box.makeCore();
  EXPECT_EQ(place(kA), 1u);
  EXPECT_EQ(place(kB), 2u);
  ASSERT_TRUE(core->saveBundleInfo(kC, fresh(kC)));
  EXPECT_EQ(place(kC), 3u);

  std::vector<std::thread> savers;
  for (int t = 0; t < 8; ++t)
    savers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // The parts add up to ten characters, 3 + 1 + 5 + 1, as in "par3000007". The raw listing
        // takes only ids of that length, so another length would make these records vanish from
        // the count below.
        const std::string id = "par" + std::to_string(t) + "00000" + std::to_string(i);
        core->saveBundleInfo(id, fresh(id));
      }
    });
  for (auto& saver : savers) saver.join();
  std::set<std::uint64_t> places;
  for (const auto& bundle : core->listBundles(true)) places.insert(bundle.installSequence());
  // 80 records from the threads, plus kA, kB, kC and the older one, make 84. Two threads given the
  // same place would shrink the set, and the highest being 83 shows that no place was skipped.
  EXPECT_EQ(places.size(), 84u) << "one place for each of the 84 records, the one stored before the order at 0";
  EXPECT_EQ(*places.rbegin(), 83u);
}

TEST_F(Store, SetBundleStatusMakesARecordFromThePlaceholderAndLeavesBuiltinAlone) {
  // There is no record yet, so the status is set on the placeholder and the result stored. The
  // builtin bundle is the exception: its status stays success and no record appears.
  core->setBundleStatus(kA, BundleStatus::ERROR);
  EXPECT_EQ(storedStatus(kA), BundleStatus::ERROR);
  EXPECT_TRUE(logged(std::string("Setting status for bundle [") + kA + "] to ERROR"));
  core->setBundleStatus("builtin", BundleStatus::ERROR);
  EXPECT_EQ(core->getBundleInfo("builtin").getStatus(), "success");
  EXPECT_FALSE(box.defaults().object("builtin_info"));
}

TEST_F(Store, RawListingTakesOnlyTenCharacterRecordKeys) {
  // Only ten ASCII letters or digits followed by exactly "_info" make a record key. The accented
  // key has ten bytes but only nine characters. Its literal is split in two because a hex escape
  // runs on through following hex digits, and A is one.
  for (const char* key : {"aaaaaAAAAA_info", "0123456789_info", "aaaaaAAAA_info", "aaaaaAAAAAA_info",
                          "aaaaaAAAAA_infox", "aaaaa-AAAA_info", "aaaa\xC3\xA9" "AAAA_info", "aaaaaAAAAA_other",
                          "nextVersion"})
    box.defaults().set(key, nlohmann::json::binary({}));
  std::vector<std::string> ids;
  for (auto& bundle : core->listBundles(true)) ids.push_back(bundle.getId());
  // Sorted so that the comparison does not depend on the order in which the defaults return their
  // keys; digits come before letters.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"0123456789", "aaaaaAAAAA"}));
}

TEST_F(Store, FolderListingNamesEveryItemAndSurvivesAnUnreadableFolder) {
  // Without the argument the listing goes by the folder instead of the stored records. An
  // incomplete bundle and a stray file are therefore named as well, so appearing in this list does
  // not mean a bundle can be run.
  EXPECT_TRUE(core->listBundles().empty());  // no bundle folder yet
  install(kA, "1.0.0");
  box.makeBundleFolder(kB, false);
  writeFile(box.bundles() / "stray.txt", "x");
  std::vector<std::string> ids;
  for (auto& bundle : core->listBundles()) ids.push_back(bundle.getId());
  EXPECT_EQ(ids, (std::vector<std::string>{kA, kB, "stray.txt"}));
  EXPECT_TRUE(logged("list File : " + box.bundles().string()));

  fs::remove_all(box.bundles());
  // A plain file where the folder should be makes the listing fail on disk; that must come back as
  // an empty list and a log line, not as an exception.
  writeFile(box.bundles(), "the bundle folder is a file");
  EXPECT_TRUE(core->listBundles().empty());
  EXPECT_TRUE(logged("No version available " + box.bundles().string()));
}

TEST_F(Store, BundleByVersionReadsAnEmptyVersionAsBuiltin) {
  install(kA, "");
  install(kB, "2.0.0");
  EXPECT_EQ(core->getBundleInfoByVersion("2.0.0")->getId(), kB);
  // kA was stored with an empty version, which reads as "builtin", so this lookup finds an
  // ordinary downloaded bundle and not the builtin one.
  EXPECT_EQ(core->getBundleInfoByVersion("builtin")->getId(), kA);
  EXPECT_FALSE(core->getBundleInfoByVersion("3.0.0"));
}

TEST_F(Store, SetMakesAnExistingBundleCurrent) {
  install(kA, "1.0.0");
  install(kB, "2.0.0", BundleStatus::SUCCESS);
  ASSERT_TRUE(core->set(kA));
  ASSERT_TRUE(core->set(kB));
  EXPECT_EQ(current(), (box.bundles() / kB).string());
  // kB was stored as SUCCESS. Making it current puts it back to PENDING, so it has to be confirmed
  // again by markBundleSuccessful.
  EXPECT_EQ(storedStatus(kB), BundleStatus::PENDING);
  // The old version is read before the pointer moves: the first change starts from builtin
  // (1.2.3), the second from kA (1.0.0).
  EXPECT_EQ(statActions(), (std::vector<std::string>{"set(1.0.0,1.2.3)", "set(2.0.0,1.0.0)"}));
  EXPECT_TRUE(logged("Current bundle set to: " + (box.bundles() / kB).string()));
}

// A stored bundle whose folder is gone is marked; an id without a record gets none, so that calls
// for a bundle that was refused and deleted leave nothing of it behind.
TEST_F(Store, SetOfAMissingBundleMarksItAndChangesNothingElse) {
  install(kA, "1.0.0");
  ASSERT_TRUE(core->set(kA));
  EXPECT_FALSE(core->set(kB));
  EXPECT_FALSE(core->hasBundleInfo(kB));
  // The placeholder's empty version is reported as "builtin" here, so this entry does not mean
  // that setting the builtin bundle failed.
  EXPECT_EQ(statActions().back(), "set_fail(builtin,)");
  store(kC, "3.0.0", BundleStatus::PENDING);
  EXPECT_FALSE(core->set(kC));
  EXPECT_EQ(storedStatus(kC), BundleStatus::ERROR);
  EXPECT_EQ(current(), (box.bundles() / kA).string());
}

// A bundle whose download has not yet judged it by its checksum is no bundle to activate, however
// complete its folder looks: set, next, the reload's and the run's switch and the preview switch
// refuse it, and its record stays the download's.
TEST_F(Store, ABundleStillDownloadingCannotBeActivated) {
  install(kA, "1.0.0", BundleStatus::DOWNLOADING);
  const BundleInfo bundle = core->getBundleInfo(kA);
  EXPECT_FALSE(core->bundleExists(kA));
  EXPECT_FALSE(core->set(kA));
  EXPECT_FALSE(core->setNextBundle(kA));
  EXPECT_FALSE(core->switchToBundle(bundle));
  EXPECT_FALSE(core->applyBundleForPreview(bundle));
  EXPECT_FALSE(core->setPreviewFallbackBundle(kA));
  EXPECT_EQ(current(), "<absent>");
  EXPECT_FALSE(box.defaults().object("nextVersion"));
  EXPECT_EQ(storedStatus(kA), BundleStatus::DOWNLOADING);

  // Only the status changes between the refusals above and the successes below; folder and record
  // are otherwise the same. The bundle is const, so setStatus hands back a changed copy, which
  // must be saved to take effect.
  core->saveBundleInfo(kA, bundle.setStatus(plainText(BundleStatus::PENDING)));
  EXPECT_TRUE(core->setNextBundle(kA));
  EXPECT_TRUE(core->set(kA));
}

TEST_F(Store, SetOfBuiltinResets) {
  install(kA, "1.0.0");
  ASSERT_TRUE(core->set(kA));
  // Planted directly to show that choosing builtin also drops a bundle that was waiting to be
  // next; otherwise it could still replace builtin later.
  box.defaults().set("nextVersion", kA);
  EXPECT_TRUE(core->set("builtin"));
  EXPECT_EQ(current(), "");
  EXPECT_EQ(box.defaults().string("pastVersion"), "builtin");
  EXPECT_FALSE(box.defaults().object("nextVersion"));
  // A reset reports the build's version as the new one and the bundle just left as the old one.
  EXPECT_EQ(statActions().back(), "reset(1.2.3,1.0.0)");
  EXPECT_TRUE(logged("Current bundle set to: builtin"));
  EXPECT_TRUE(logged("reset: false"));
}

TEST_F(Store, ResetInternalSendsNothing) {
  // The flag marks a reset as internal: it is logged, but no statistic is queued, whereas
  // set("builtin") above logs false and queues one.
  core->reset(true);
  EXPECT_TRUE(core->queuedStats().empty());
  EXPECT_TRUE(logged("reset: true"));
}

TEST_F(Store, SetNextBundle) {
  install(kA, "1.0.0", BundleStatus::SUCCESS);
  EXPECT_TRUE(core->setNextBundle(kA));
  EXPECT_EQ(box.defaults().string("nextVersion"), kA);
  EXPECT_EQ(storedStatus(kA), BundleStatus::PENDING);
  ASSERT_EQ(events.size(), 1u);
  // The event carries the record as it was before the status change.
  EXPECT_EQ(events[0], "setNext " + nlohmann::json({{"bundle", BundleInfo(kA, "1.0.0", BundleStatus::SUCCESS,
                                                                          "2024-05-01T08:30:00.123Z", "ff")
                                                                   .toJSON()}})
                                        .dump());
  EXPECT_EQ(statActions(), std::vector<std::string>{"set_next(1.0.0,1.2.3)"});

  // A refused id leaves the earlier choice in place instead of clearing it.
  EXPECT_FALSE(core->setNextBundle(kB));  // no folder
  EXPECT_EQ(box.defaults().string("nextVersion"), kA);
  EXPECT_TRUE(core->setNextBundle("builtin"));
  EXPECT_EQ(box.defaults().string("nextVersion"), "builtin");
  // Passing nullopt clears the pointer but still returns false, so here false does not mean that
  // nothing changed. The preview fallback setter below returns true for the same request.
  EXPECT_FALSE(core->setNextBundle(std::nullopt));
  EXPECT_FALSE(box.defaults().object("nextVersion"));
}

TEST_F(Store, PreviewFallbackPointer) {
  install(kA, "1.0.0");
  EXPECT_FALSE(core->getPreviewFallbackBundle());
  EXPECT_FALSE(core->setPreviewFallbackBundle(kB));
  EXPECT_TRUE(core->setPreviewFallbackBundle(kA));
  EXPECT_EQ(core->getPreviewFallbackBundle()->getId(), kA);
  EXPECT_TRUE(core->setPreviewFallbackBundle("builtin"));
  EXPECT_EQ(core->getPreviewFallbackBundle()->getId(), "builtin");
  EXPECT_TRUE(core->setPreviewFallbackBundle(std::nullopt));
  EXPECT_FALSE(box.defaults().object("previewFallbackVersion"));

  // A preview fallback whose folder vanished is forgotten.
  ASSERT_TRUE(core->setPreviewFallbackBundle(kA));
  fs::remove_all(box.bundles() / kA);
  // The getter itself drops a pointer whose bundle is gone, so reading it can write to the
  // defaults.
  EXPECT_FALSE(core->getPreviewFallbackBundle());
  EXPECT_FALSE(box.defaults().object("previewFallbackVersion"));
}

TEST_F(Store, SwitchAndPreviewChangeOnlyThePath) {
  install(kA, "1.0.0", BundleStatus::SUCCESS);
  const BundleInfo a = core->getBundleInfo(kA);
  // switchToBundle refuses builtin, while applyBundleForPreview accepts it and empties the path.
  EXPECT_FALSE(core->switchToBundle(core->getBundleInfo("builtin")));
  EXPECT_TRUE(core->switchToBundle(a));
  EXPECT_EQ(current(), (box.bundles() / kA).string());
  EXPECT_TRUE(core->applyBundleForPreview(core->getBundleInfo("builtin")));
  EXPECT_EQ(current(), "");
  // The folder is there and would pass bundleExists, since ERROR does not count there; the refusal
  // comes from the status of the record handed in, not from the stored one, which is still
  // SUCCESS.
  EXPECT_FALSE(core->applyBundleForPreview(a.setStatus("error")));
  EXPECT_FALSE(core->applyBundleForPreview(core->getBundleInfo(kB)));
  EXPECT_TRUE(core->applyBundleForPreview(a));
  // Unlike set, neither call puts the bundle back to PENDING or queues a statistic.
  EXPECT_EQ(storedStatus(kA), BundleStatus::SUCCESS);
  EXPECT_TRUE(core->queuedStats().empty());
}

TEST_F(Store, SnapshotAndRestore) {
  // The path does not exist. A snapshot takes the pointers as they are, without checking that they
  // lead to a bundle.
  box.defaults().set("serverBasePath", "/some/where/" + std::string(kA));
  box.defaults().set("pastVersion", kB);
  box.defaults().set("nextVersion", kC);
  const BundleStateSnapshot snapshot = core->snapshotBundleState();
  EXPECT_EQ(snapshot, (BundleStateSnapshot{"/some/where/" + std::string(kA), kB, kC}));
  core->resetBundleState();
  EXPECT_EQ(core->snapshotBundleState(), (BundleStateSnapshot{"", "builtin", std::nullopt}));
  core->restoreBundleState(snapshot);
  EXPECT_EQ(core->snapshotBundleState(), snapshot);

  // Blank values are brought back to their defaults: a path of only white space becomes empty, an
  // empty past bundle becomes builtin, and an empty next bundle is removed instead of being stored
  // as "".
  core->restoreBundleState(BundleStateSnapshot{" \n", "", ""});
  EXPECT_EQ(current(), "");
  EXPECT_EQ(box.defaults().string("pastVersion"), "builtin");
  EXPECT_FALSE(box.defaults().object("nextVersion"));
  // Pointers reach the file at once.
  platform::UserDefaults reread(box.defaultsFile());
  EXPECT_EQ(reread.string("pastVersion"), "builtin");
}

class MarkSuccessful : public Store {
 protected:
  // A is the fallback, B the bundle the page just confirmed.
  void SetUp() override {
    Store::SetUp();
    install(kA, "1.0.0", BundleStatus::SUCCESS);
    install(kB, "2.0.0", BundleStatus::PENDING);
    box.defaults().set("pastVersion", kA);
  }
  // The retirement runs in the background and holds the store, which reads the container's
  // defaults: let it finish before the container goes.
  void TearDown() override {
    // A weak pointer lets the test watch the store without keeping it alive. Once core is
    // released, only the background work can still hold the store, so the pointer expires when
    // that work ends. The wait is at most about five seconds (500 steps of 10 ms), after which the
    // test fails.
    std::weak_ptr<BundleStore> running = core->store().weak_from_this();
    core.reset();
    for (int i = 0; i < 500 && !running.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(running.expired());
  }
  bool waitUntilGone(const fs::path& path) {
    for (int i = 0; i < 200 && fs::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return !fs::exists(path);
  }
};

TEST_F(MarkSuccessful, RetiresThePreviousFallback) {
  core->markBundleSuccessful(core->getBundleInfo(kB), true);
  EXPECT_EQ(box.defaults().string("pastVersion"), kB);
  EXPECT_EQ(storedStatus(kB), BundleStatus::SUCCESS);
  EXPECT_TRUE(waitUntilGone(box.bundles() / kA));
  // The folder and the record do not vanish in one step, so the record is waited for separately
  // once the folder is gone.
  for (int i = 0; i < 200 && core->hasBundleInfo(kA); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(core->hasBundleInfo(kA));
  // The log line shows the bundle as it was before it was marked, so the expected text is rebuilt
  // with the status set back to pending.
  EXPECT_TRUE(logged("Version successfully loaded: " + core->getBundleInfo(kB).setStatus("pending").toString()));
}

TEST_F(MarkSuccessful, KeepsAFallbackThatIsStillNeeded) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool autoDelete;
    std::string confirmed;
  };
  const Case cases[] = {
      {"not asked", [] {}, false, kB},
      {"live next", [&] { box.defaults().set("nextVersion", kA); }, true, kB},
      {"preview fallback", [&] { box.defaults().set("previewFallbackVersion", kA); }, true, kB},
      {"same bundle", [] {}, true, kA},
      {"builtin fallback", [&] { box.defaults().set("pastVersion", "builtin"); }, true, kB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round moves pastVersion to the bundle it confirmed and may set other pointers, so the
    // starting state is restored first. The case's own arrangement must run after this, since
    // "builtin fallback" overwrites the pastVersion set here.
    box.defaults().set("pastVersion", kA);
    box.defaults().removeObject("nextVersion");
    box.defaults().removeObject("previewFallbackVersion");
    store(kA, "1.0.0", BundleStatus::SUCCESS);
    c.arrange();
    core->markBundleSuccessful(core->getBundleInfo(c.confirmed), c.autoDelete);
    // The past pointer moves to the confirmed bundle even when the old fallback is kept; the
    // conditions decide only about its deletion.
    EXPECT_EQ(box.defaults().string("pastVersion"), c.confirmed);
    EXPECT_EQ(storedStatus(kA), BundleStatus::SUCCESS);
    EXPECT_TRUE(fs::exists(box.bundles() / kA / "index.html"));
  }
}

TEST_F(MarkSuccessful, ANextBundleInErrorDoesNotProtectTheFallback) {
  // The same pointer kept the fallback in the "live next" case above. The difference is the ERROR
  // status stored next.
  box.defaults().set("nextVersion", kA);
  store(kA, "1.0.0", BundleStatus::ERROR);
  core->markBundleSuccessful(core->getBundleInfo(kB), true);
  EXPECT_TRUE(waitUntilGone(box.bundles() / kA));
}

// With a key configured, only a bundle that key verified is launched, set, staged, switched to, kept
// for after a preview or applied for one; each refusal names what was refused and why, and leaves
// the record as it is. Without a key every installed bundle runs as before.
TEST_F(Store, WithAKeyOnlyABundleThatKeyVerifiedRunsAndEachRefusalSaysWhy) {
  const std::string keyed = serviceKey().publicPem();
  const std::string fingerprint = CryptoCipher::keyFingerprint(keyed);
  ASSERT_EQ(fingerprint.size(), 64u);
  // The fingerprint belongs to the key and not to its text, so writing the same key out in another
  // form must not make bundles verified by it look foreign.
  EXPECT_EQ(CryptoCipher::keyFingerprint(serviceKey().publicPem(true)), fingerprint) << "either form, one key";
  EXPECT_NE(CryptoCipher::keyFingerprint(otherKey().publicPem()), fingerprint);
  struct Case {
    const char* name;
    std::string key;                         // configured
    // An empty text and an absent value differ: empty means the bundle was installed while no key
    // was configured, absent means the record does not say. With a key configured both are
    // refused, but with different reasons.
    std::optional<std::string> verifiedKey;  // the record's
    std::string why;                         // empty: it runs
  };
  const Case cases[] = {
      {"verified by the configured key", keyed, fingerprint, ""},
      {"installed without a key, none configured", "", std::string(), ""},
      {"verified by a key, none configured now", "", fingerprint, ""},
      {"installed without a key", keyed, std::string(),
       "no key verified this one: it was installed while no public key was configured"},
      {"verified by another key", keyed, CryptoCipher::keyFingerprint(otherKey().publicPem()),
       "this one was verified by another public key, not the one configured now (SHA-256 fingerprint " +
           fingerprint + ")"},
      {"a record from before records named a key", keyed, std::nullopt,
       "its record is from before records said which key verified a bundle"},
      {"a configured text that is no key", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----", fingerprint,
       "\"publicKey\" in halvio.config.json is not an RSA public key, so it verified none"},
  };
  const std::string rule = "with \"publicKey\" set, only a bundle that key verified runs, and ";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core->configurePublicKey(c.key);
    core->reset(true);
    box.defaults().removeObject("nextVersion");
    box.defaults().removeObject("previewFallbackVersion");
    box.makeBundleFolder(kA);
    BundleInfo record(kA, "1.0.1", BundleStatus::SUCCESS, "2024-05-01T08:30:00.123Z", "ff");
    ObjectSavable::saveObject(box.defaults(), c.verifiedKey ? record.setVerifiedKey(*c.verifiedKey) : record, "aaaaaAAAAA_info");
    const bool runs = c.why.empty();
    // Each call has its own wording for what it refused, followed by the shared rule and the
    // reason for the case, so a match shows which call refused and why.
    const auto refused = [&](const char* what) {
      return logged("Bundle aaaaaAAAAA (version 1.0.1) is not " + std::string(what) + ": " + rule + c.why);
    };
    capture.clear();
    EXPECT_EQ(core->bundleExists(kA), runs);
    EXPECT_EQ(core->setNextBundle(kA), runs);
    EXPECT_EQ(core->setPreviewFallbackBundle(std::string(kA)), runs);
    EXPECT_EQ(core->switchToBundle(core->getBundleInfo(kA)), runs);
    // Goes back to builtin so that the next call has to move the pointer itself and cannot benefit
    // from the switch before it.
    core->reset(true);
    EXPECT_EQ(core->applyBundleForPreview(core->getBundleInfo(kA)), runs);
    core->reset(true);
    EXPECT_EQ(core->set(kA), runs);
    // Written directly because set has just refused the bundle in the failing cases. This plays a
    // pointer left from an earlier run, which the check at launch must judge again.
    box.defaults().set("serverBasePath", (box.bundles() / kA).string());
    core->verifyCurrentBundle();
    EXPECT_EQ(current(), runs ? (box.bundles() / kA).string() : "");
    if (!runs) {
      for (const char* what : {"staged as the next bundle", "kept to return to after the preview", "made current",
                               "made current for the preview", "launched"})
        EXPECT_TRUE(refused(what)) << what;
      // In the cases that run, set and setNextBundle turn the status to PENDING. A refusal must
      // leave SUCCESS, because the bundle is sound and could run again under the right key.
      EXPECT_EQ(storedStatus(kA), BundleStatus::SUCCESS) << "refused, not failed";
    }
  }
}

// At start-up, records stored before they named a key count as verified by the key configured then
// (by none without one) and say so from then on; a record that names one, or cannot be read, is left
// as it is, and so is every record while the configured text is no key.
TEST_F(Store, RecordsFromBeforeTheyNamedAKeyAreJudgedOnceByTheKeyOfThatStart) {
  const std::string keyed = serviceKey().publicPem();
  const std::string fingerprint = CryptoCipher::keyFingerprint(keyed);
  const struct {
    const char* name;
    std::string key;
    std::optional<std::string> judged;  // what the older record then says; none: left alone
  } cases[] = {
      {"with a key", keyed, fingerprint},
      {"without a key", "", std::string()},
      {"with a text that is no key", "not a key", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core->configurePublicKey(c.key);
    store(kA, "1.0.1", BundleStatus::SUCCESS);  // as an engine before the field stored it
    // This record already names another key. It must keep that name, or a bundle verified by a
    // different key would start to count as verified by the configured one.
    ObjectSavable::saveObject(box.defaults(),
                              BundleInfo(kB, "1.0.2", BundleStatus::PENDING, "2024-05-01T08:30:00.123Z", "ff")
                                  .setVerifiedKey(CryptoCipher::keyFingerprint(otherKey().publicPem())),
                              "bbbbbBBBBB_info");
    // Two bytes that do not parse, stored under kC's record key, stand for a record that cannot be
    // read.
    box.defaults().set("ccccc00000_info", nlohmann::json::binary({'{', 'x'}));
    core->judgeRecordsFromBeforeVerification();
    // With a key the older record takes its fingerprint, without one an empty text, and with a
    // text that is no key it stays without the field, so a later start with a proper key can still
    // judge it.
    EXPECT_EQ(core->getBundleInfo(kA).verifiedKey(), c.judged);
    EXPECT_EQ(core->getBundleInfo(kB).verifiedKey(), CryptoCipher::keyFingerprint(otherKey().publicPem()));
    EXPECT_TRUE(core->store().hasUnreadableBundleInfo(kC));
    EXPECT_EQ(core->getBundleInfo(kA).installSequence(), 0u) << "and keeps its place before every later record";
  }
}

TEST_F(Store, VerifyCurrentBundleRepairsAPointerItCannotTrust) {
  // A complete folder that the store has no record of.
  box.makeBundleFolder(kA);
  box.defaults().set("serverBasePath", (box.bundles() / kA).string());
  // bundleExists accepts a complete folder without a record, but the current bundle is held to a
  // stricter rule: without a record the pointer goes back to builtin.
  core->verifyCurrentBundle();
  EXPECT_EQ(current(), "");
  EXPECT_TRUE(logged("Current bundle id is not one of the bundle ids stored by this plugin. Triggering reset."));
  // The bundle being left has no record, so its version comes from the placeholder and reads as
  // "builtin", although the pointer led to a real folder.
  EXPECT_EQ(statActions(), std::vector<std::string>{"reset(1.2.3,builtin)"});

  // A record whose folder is gone.
  store(kB, "2.0.0", BundleStatus::SUCCESS);
  box.defaults().set("serverBasePath", (box.bundles() / kB).string());
  core->verifyCurrentBundle();
  EXPECT_EQ(current(), "");
  EXPECT_TRUE(logged("Folder at bundle path does not exist. Triggering reset."));

  // A sound pointer stays.
  install(kC, "3.0.0", BundleStatus::SUCCESS);
  box.defaults().set("serverBasePath", (box.bundles() / kC).string());
  core->verifyCurrentBundle();
  EXPECT_EQ(current(), (box.bundles() / kC).string());
}

// PENDING stays because a bundle that was just set has not been confirmed yet. ERROR has to be
// ruled out by status, since bundleExists alone would let it through.
TEST_F(Store, AtLaunchOnlyAnInstalledBundleThatPassedItsChecksStaysCurrent) {
  struct Case {
    BundleStatus status;
    bool stays;
  } cases[] = {
      {BundleStatus::SUCCESS, true},      {BundleStatus::PENDING, true},   {BundleStatus::ERROR, false},
      {BundleStatus::DOWNLOADING, false}, {BundleStatus::DELETING, false}, {BundleStatus::DELETED, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(plainText(c.status));
    install(kA, "1.0.0", c.status);
    box.defaults().set("serverBasePath", (box.bundles() / kA).string());
    core->verifyCurrentBundle();
    EXPECT_EQ(current(), c.stays ? (box.bundles() / kA).string() : "");
    // Only these two statuses are checked for the message about the status; for DELETING and
    // DELETED the test asks only that the pointer is reset.
    if (c.status == BundleStatus::ERROR || c.status == BundleStatus::DOWNLOADING) {
      EXPECT_TRUE(logged(std::string("Current bundle ") + kA + " has status " + plainText(c.status) +
                         ": only an installed bundle that passed its checks runs. Triggering reset."));
    }
  }
}

TEST_F(Store, AnUnreadableBundleFolderFallsBackToBuiltin) {
  store(kA, "1.0.0", BundleStatus::SUCCESS);
  box.defaults().set("serverBasePath", (box.bundles() / kA).string());
  // The parent must exist before a plain file can take the place of the bundle folder. The record
  // is in order, so only the disk is at fault here.
  fs::create_directories(box.bundles().parent_path());
  writeFile(box.bundles(), "not a folder");
  core->verifyCurrentBundle();
  EXPECT_EQ(current(), "");
  EXPECT_EQ(core->getCurrentBundle().getId(), "builtin");
}

// Ids from the page that are not bundle folder names must not reach the disk.
TEST_F(Store, HostileIdsAreRefusedAndTheContainerStaysByteForByte) {
  install(kA, "1.0.0", BundleStatus::SUCCESS);
  ASSERT_TRUE(core->set(kA));
  box.defaults().set("pastVersion", kA);
  // Bait: folders a path built from a hostile id would reach.
  writeFile(box.container().library() / "NoCloud" / "x" / "index.html", "outside");
  writeFile(box.container().library() / "x" / "index.html", "outside");
  writeFile(box.container().root() / "Documents" / "index.html", "outside");
  // A queued deletion is part of the state that the calls below must leave alone.
  core->addPendingDeleteId("zzzzzZZZZZ");
  // Writes the set-up to disk before the snapshot; otherwise a write still waiting would show up
  // later as a change made by the refused ids.
  ASSERT_TRUE(box.defaults().synchronize());
  const auto before = treeSnapshot(box.container().root());
  const std::string currentBefore = current();

  // Every id resolves inside the temporary folder even if the check were gone: a test must never be
  // able to reach the machine's own folders.
  const std::string ids[] = {"..", "../x", "../../x", "a/b", "", ".", "aaaaaAAAAA/..",
                             (box.container().root() / "Documents").string(), (box.base() / "resources").string(),
                             "../../../Documents", "aaaaa\nAAAA", "builtin/../x"};
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(core->set(id));
    EXPECT_FALSE(core->setNextBundle(id));
    EXPECT_FALSE(core->setPreviewFallbackBundle(id));
    EXPECT_FALSE(core->deleteBundle(id, true));
    EXPECT_FALSE(core->deleteBundle(id, false));
    // getBundleInfo gives a placeholder carrying the odd id, so these two calls also show that a
    // record passed in by the caller does not get round the check on the id.
    EXPECT_FALSE(core->switchToBundle(core->getBundleInfo(id)));
    EXPECT_FALSE(core->applyBundleForPreview(core->getBundleInfo(id)));
    EXPECT_FALSE(core->saveBundleInfo(id, core->getBundleInfo(kA)));
    // Returns nothing to check. For an ordinary id it would create a record, so only the
    // comparison of the whole container at the end can show that it wrote none.
    core->setBundleStatus(id, BundleStatus::ERROR);
    EXPECT_FALSE(core->getBundleDirectory(id));
  }
  // Flushes again so that a change held only in memory reaches the file and is seen by the
  // comparison.
  ASSERT_TRUE(box.defaults().synchronize());
  EXPECT_EQ(current(), currentBefore);
  // A refused id of this kind does not even queue a set_fail, unlike a well-formed id whose bundle
  // is missing.
  EXPECT_TRUE(core->queuedStats().size() == 1);  // only the "set" of the bait set-up
  EXPECT_EQ(treeSnapshot(box.container().root()), before);
}
