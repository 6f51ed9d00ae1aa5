// Where the engine keeps its state: every file it writes lies in one of the container's engine
// places, and its keys live in its own defaults store, taken over once from the application's.
#include "updater/plugin/testing/PluginTestSupport.h"

#include "updater/plugin/base/EngineDefaults.h"
#include "updater/plugin/channels/DefaultChannelState.h"

#include "updater/client/StatisticsQueue.h"
#include "updater/install/BundleInstaller.h"

namespace updater::plugin::test {
namespace {

class EngineStateTest : public PluginTest {};

}  // namespace

// The paths are composed here, not written: the test takes one name of each kind from the folders
// the settings report and asks the container whether it counts them as engine places.
TEST_F(EngineStateTest, EveryFileTheEngineWritesLiesInAPlaceThePageCannotReach) {
  start();
  const Settings& settings = core().settings();
  const fs::path support = *context().environment().applicationSupport;
  // The list is kept by hand, so a new kind of engine file is covered only once it is added here.
  const fs::path files[] = {
      settings.bundlesRoot() / "ABCDEFGHIJ" / "index.html",
      settings.cacheFolder() / (std::string(64, 'a') + "_index.html"),
      settings.cacheFolder() / "partial_transfer_1.tmp",
      settings.libraryDir() / (std::string(BundleInstaller::TEMP_UNZIP_PREFIX) + "KLMNOPQRST") / "a.js",
      settings.libraryDir() / StatisticsQueue::pendingStatsFileName,
      settings.libraryDir() / (std::string(StatisticsQueue::pendingStatsFileName) + ".tmp"),
      settings.documentsDir() / "package_ABCDEFGHIJ.tmp",
      settings.documentsDir() / "update_ABCDEFGHIJ.dat",
      settings.documentsDir() / "ABCDEFGHIJ",
      support / DefaultChannelState::stateFilename,
      support / DefaultChannelState::previewSnapshotFilename,
      support / DefaultChannelState::installMarkerFilename,
      defaults->file(),
  };
  const auto places = container->enginePlaces();
  for (const auto& file : files) EXPECT_TRUE(places.holds(file)) << file;
  // The counter-check: the same name that passed under the engine's documentsDir() must fail under
  // the page's Documents, so places that held everything would not pass.
  EXPECT_FALSE(places.holds(container->documents() / "ABCDEFGHIJ")) << "the page's Documents is the page's";
  EXPECT_EQ(defaults->file(), container->engineDefaultsFile());
}

// Plays the move in stages: an earlier engine fills the application's store, the first move splits
// it, a second move changes nothing, and a new engine starts from the result. The container is
// built by hand, without start(), so that the old layout can be laid out before the move.
TEST_F(EngineStateTest, TheEnginesKeysMoveOnceFromTheApplicationsStore) {
  writeFile(resources() / "Info.json", infoJson);
  container = std::make_unique<platform::Container>(platform::Container::Options{resources(), root()});
  // The layout of an installed application: the engine's keys among the page's, an archive
  // download's files in Documents beside a file of the page's.
  auto application = std::make_unique<platform::UserDefaults>(container->applicationDefaultsFile());
  {
    // An earlier engine kept its records and pointers in the application's store.
    auto earlier = DrovikUpdater::make(Environment::of(*container, *application));
    // The bundle gets its file, its record and then the pointer to it; the end of the test checks
    // that this record and pointer still work after the move.
    writeFile(container->bundles() / "ABCDEFGHIJ" / "index.html", "<html>installed</html>");
    ASSERT_TRUE(earlier->saveBundleInfo("ABCDEFGHIJ", BundleInfo("ABCDEFGHIJ", "2.0.0", BundleStatus::SUCCESS,
                                                                  "2024-01-01T00:00:00.000Z", "")));
    ASSERT_TRUE(earlier->set("ABCDEFGHIJ"));
    earlier->setBundleStatus("ABCDEFGHIJ", BundleStatus::SUCCESS);
  }
  // The snapshot is what the engine really stored, so the expected keys follow its format. The two
  // asserts make sure that it holds a bundle record and the pointer; without them the later
  // comparisons could pass on too little.
  json engineKeys = application->dictionaryRepresentation();
  ASSERT_TRUE(engineKeys.contains("ABCDEFGHIJ_info"));
  ASSERT_TRUE(engineKeys.contains("serverBasePath"));
  const json settings = {{"pastVersion", "ABCDEFGHIJ"},
                                        {"nextVersion", "builtin"},
                                        {"previewFallbackVersion", "builtin"},
                                        {"pendingDeleteIds", "[]"},
                                        {"HalvioUpdater.customId", "user-7"},
                                        {"HalvioUpdater.defaultChannel", "beta"},
                                        {"LatestNativeBuildVersion", "7"},
                                        {"LatestVersionNative", "1.2.3"},
                                        {"DELAY_CONDITION_PREFERENCES_DROVIK", "[]"},
                                        {"appUUID", "0f0f0f0f-0000-4000-8000-000000000000"}};
  for (const auto& [key, value] : settings.items()) engineKeys[key] = value;
  // Near misses that must stay: "serverBasePathX" runs on past an engine key, "ABCDEFGHI_info" has
  // nine characters before its suffix where the bundle's id has ten, and "halvioupdater.x" differs
  // from the engine's prefix in case.
  const json pageKeys = {
      {"HalvioStorage.theme", "dark"}, {"_hlv_lang", "fr"}, {"notes_info", "page's"}, {"serverBasePathX", "page's"},
      {"ABCDEFGHI_info", "page's"}, {"halvioupdater.x", "page's"},
  };
  for (const auto& [key, value] : engineKeys.items()) application->set(key, value);
  for (const auto& [key, value] : pageKeys.items()) application->set(key, value);
  ASSERT_TRUE(application->synchronize());
  writeFile(container->documents() / "package_ABCDEFGHIJ.tmp", "partial");
  writeFile(container->documents() / "update_ABCDEFGHIJ.dat", "2.0.0");
  // Shares the ending of the package file but not its name, so a move that went by ".tmp" alone
  // would take it wrongly.
  writeFile(container->documents() / "report.tmp", "the page's");
  defaults = std::make_unique<platform::UserDefaults>(container->engineDefaultsFile());
  // Sets up a conflict: the application's store holds "user-7" under this key, and the value
  // already in the engine's store has to win.
  defaults->set("HalvioUpdater.customId", "already the engine's");

  // The conflicting key is counted too: its value is not taken over, but it still leaves the
  // application's store. The moved mark, added to the expected store below, is not part of the
  // count.
  EXPECT_EQ(EngineDefaults::moveOnce(*container, *application, *defaults), engineKeys.size());
  json expected = engineKeys;
  expected["HalvioUpdater.customId"] = "already the engine's";
  expected[EngineDefaults::kMovedKey] = true;
  // A fresh object is opened on the file, so the comparison sees what reached the disk and not
  // what `defaults` holds in memory.
  EXPECT_EQ(platform::UserDefaults(container->engineDefaultsFile()).dictionaryRepresentation(), expected)
      << "written out";
  // Compares the whole store, which proves both halves: no engine key was left behind and no page
  // key was lost.
  EXPECT_EQ(platform::UserDefaults(container->applicationDefaultsFile()).dictionaryRepresentation(), pageKeys);
  // The archive files must arrive with their contents, since a partial download is of use only
  // together with its bytes.
  EXPECT_EQ(readFile(container->archiveDownloads() / "package_ABCDEFGHIJ.tmp"), "partial");
  EXPECT_EQ(readFile(container->archiveDownloads() / "update_ABCDEFGHIJ.dat"), "2.0.0");
  EXPECT_FALSE(fs::exists(container->documents() / "package_ABCDEFGHIJ.tmp"));
  EXPECT_EQ(readFile(container->documents() / "report.tmp"), "the page's");

  // Later, the page writes engine names into its own store: they stay the page's.
  application->set("serverBasePath", (container->bundles() / "FAKEBNDL01").string());
  application->set("FAKEBNDL01_info", engineKeys["ABCDEFGHIJ_info"]);
  const auto engineBefore = defaults->dictionaryRepresentation();
  // The mark left by the first move makes this call return 0, although the application's store
  // again holds names that would have moved the first time.
  EXPECT_EQ(EngineDefaults::moveOnce(*container, *application, *defaults), 0u);
  EXPECT_EQ(defaults->dictionaryRepresentation(), engineBefore);
  // The page's value must survive as well: a repeated call neither takes the key over nor removes
  // it.
  EXPECT_EQ(application->string("serverBasePath"), (container->bundles() / "FAKEBNDL01").string());

  // The installed bundle is still the current one for the engine.
  auto engine = DrovikUpdater::make(Environment::of(*container, *defaults));
  // Runs on the moved store alone, so the id and version below can come only from the keys carried
  // over.
  engine->verifyCurrentBundle();
  EXPECT_EQ(engine->getCurrentBundleId(), "ABCDEFGHIJ");
  EXPECT_EQ(engine->getBundleInfo("ABCDEFGHIJ").getVersion(), "2.0.0");
}

// The removal from the application's store has to depend on a successful write; otherwise a failed
// one would lose the only copy of the key.
TEST_F(EngineStateTest, AMoveThatCannotBeWrittenTakesNothingAway) {
  writeFile(resources() / "Info.json", infoJson);
  container = std::make_unique<platform::Container>(platform::Container::Options{resources(), root()});
  platform::UserDefaults application(container->applicationDefaultsFile());
  application.set("serverBasePath", "/kept");
  // A regular file stands where the store's parent folder would have to be, so engine.json cannot
  // be created beneath it.
  writeFile(tmp / "not-a-folder", "x");
  platform::UserDefaults unwritable(tmp / "not-a-folder" / "engine.json");
  EXPECT_EQ(EngineDefaults::moveOnce(*container, application, unwritable), 0u);
  EXPECT_EQ(application.string("serverBasePath"), "/kept");
  platform::UserDefaults engine(container->engineDefaultsFile());
  // The failed attempt must leave no mark that blocks a later one: with a writable store the same
  // key moves, and the count is 1.
  EXPECT_EQ(EngineDefaults::moveOnce(*container, application, engine), 1u) << "tried again at the next start";
  EXPECT_EQ(engine.string("serverBasePath"), "/kept");
}

// A damaged engine store is not the same as a missing one: the move must not run again, or values
// the page wrote under engine names would become the engine's.
TEST_F(EngineStateTest, AnEngineStoreSetAsideAsUnreadableIsNotFilledFromTheApplicationsStoreAgain) {
  writeFile(resources() / "Info.json", infoJson);
  container = std::make_unique<platform::Container>(platform::Container::Options{resources(), root()});
  platform::UserDefaults application(container->applicationDefaultsFile());
  // What a page wrote in its store after the move, under the engine's names.
  application.set("serverBasePath", (container->bundles() / "FAKEBNDL01").string());
  application.set("HalvioUpdater.updateUrl", "http://127.0.0.1:9/page's");
  // The file exists but its JSON ends in the middle of a value, so neither its keys nor a moved
  // mark can be read from it.
  writeFile(container->engineDefaultsFile(), "{\"serverBasePath\": ");  // cut short
  platform::UserDefaults engine(container->engineDefaultsFile());
  // Two keys with engine names are waiting in the application's store, yet none may move.
  EXPECT_EQ(EngineDefaults::moveOnce(*container, application, engine), 0u);
  EXPECT_FALSE(engine.object("serverBasePath"));
  EXPECT_FALSE(engine.object("HalvioUpdater.updateUrl"));
  // The mark is set even though nothing moved, so the next start does not fill the store either.
  EXPECT_TRUE(engine.object(EngineDefaults::kMovedKey));
  EXPECT_TRUE(application.object("serverBasePath")) << "the page's own key stays";
}

}  // namespace updater::plugin::test
