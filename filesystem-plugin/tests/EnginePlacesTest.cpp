// The engine's places in the container, seen from a page: every path into them is an invalid
// path, no folder that holds one is removed, moved, copied or replaced, and the page's own files
// beside them in Library, Library/NoCloud and Library/Caches keep working.
#include "PluginFixture.h"

#include <map>

using namespace plugintest;

namespace {

// Used both to lay the files out and to build the paths the page asks for, so the two cannot drift
// apart.
const std::string kBundle = "ABCDEFGHIJ";
const std::string kCacheEntry = std::string(64, 'a') + "_index.html";

// What the engine keeps in the container, as it lays it out.
class EnginePlacesTest : public PluginTest {
 protected:
  // Puts at least one entry into each kind of place, so that a method which wrongly reaches one
  // has something to damage. The parent fixture runs first because it provides the container.
  void SetUp() override {
    PluginTest::SetUp();
    const fs::path index = container->bundles() / kBundle / "index.html";
    writeBytes(index, "<html>signed</html>");
    // A hard link needs its folder to exist. Linked this way, the cache entry and the bundle's
    // index.html are one file under two names: a write through either path would change both.
    fs::create_directories(container->contentCache());
    fs::create_hard_link(index, container->contentCache() / kCacheEntry);  // an entry and its bundle file
    writeBytes(container->library() / "drovik_unzip_KLMNOPQRST" / "a.js", "unpacking");
    writeBytes(container->library() / "drovik_pending_stats.json", "[]");
    writeBytes(container->archiveDownloads() / ("package_" + kBundle + ".tmp"), "zip");
    writeBytes(container->applicationSupport() / "HalvioUpdater.defaultChannelState", "beta");
    writeBytes(container->applicationDefaultsFile(), "{}");
    writeBytes(container->engineDefaultsFile(), R"({"serverBasePath": ""})");
    writeBytes(container->webViewData() / "localstorage" / "app.db", "storage");
    writeBytes(container->webViewCaches() / "cache.db", "cache");
    // A link the page finds in its Library, made natively, into the bundle folder.
    fs::create_symlink(container->bundles() / kBundle, container->library() / "inlink");
    // Must stay the last step. Anything laid out after it would look like a change made by the
    // page when a test compares engineState() with `before`.
    before = engineState();
  }

  // Every entry of the engine's places with its bytes.
  std::map<std::string, std::string> engineState() const {
    // Keys are paths relative to the container's root, values the bytes of a file or "<folder>"
    // for anything else. Comparing two such maps shows entries that changed, vanished or were
    // added.
    std::map<std::string, std::string> state;
    // Kept: list() refers into it, and a temporary would be gone before the loop starts.
    const auto places = container->enginePlaces();
    for (const auto& place : places.list()) {
      std::error_code ec;
      // Errors go to `ec` instead of being thrown. A place whose folder does not exist gives no
      // entries, and an error on the way ends the walk of that place only.
      for (auto it = fs::recursive_directory_iterator(place.folder, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        const std::string relative = fs::relative(it->path(), container->root()).string();
        // Some places are not a whole folder but the names in it that begin with a prefix. The
        // test is made on the first part below the place's folder, so with the prefix "p_" the
        // file "p_1/a.js" counts although its own name does not match, while "mine/p_1" is left
        // out.
        if (!place.namePrefix.empty() &&
            !fs::relative(it->path(), place.folder).begin()->string().starts_with(place.namePrefix))
          continue;
        state[relative] = it->is_regular_file() ? readBytes(it->path()) : "<folder>";
      }
    }
    return state;
  }

  // Has no slash at the end, so whatever is appended must bring its own.
  std::string rootURL() const { return "file://" + container->root().string(); }

  std::map<std::string, std::string> before;
};

}  // namespace

TEST_F(EnginePlacesTest, EveryPathIntoThemIsAnInvalidPathForEveryMethod) {
  // The same places are reached in several ways: through their own directory, through Library
  // above it, with dots and doubled slashes, through a link, and by file URL. In the last case %64
  // stands for 'd', so the path names drovik_downloads only after decoding; comparing the raw text
  // would let it through.
  struct Place {
    const char* name;
    json where;  // "path" with or without "directory"
  } places[] = {
      {"a signed bundle's file", {{"path", "zephra_built_snapshots/" + kBundle + "/index.html"}, {"directory", "LIBRARY_NO_CLOUD"}}},
      {"a bundle the page would make", {{"path", "zephra_built_snapshots/FAKEBNDL01/index.html"}, {"directory", "LIBRARY_NO_CLOUD"}}},
      {"the bundle folder", {{"path", "zephra_built_snapshots"}, {"directory", "LIBRARY_NO_CLOUD"}}},
      {"a bundle under Library", {{"path", "NoCloud/zephra_built_snapshots/" + kBundle + "/index.html"}, {"directory", "LIBRARY"}}},
      {"dots and doubled slashes", {{"path", "./zephra_built_snapshots//" + kBundle + "/../" + kBundle + "/index.html"}, {"directory", "LIBRARY_NO_CLOUD"}}},
      {"a cache entry", {{"path", "drovik_downloads/" + kCacheEntry}, {"directory", "CACHE"}}},
      {"the cache under Library", {{"path", "Caches/drovik_downloads"}, {"directory", "LIBRARY"}}},
      {"an unpacking folder", {{"path", "drovik_unzip_KLMNOPQRST/a.js"}, {"directory", "LIBRARY"}}},
      {"a new unpacking folder", {{"path", "drovik_unzip_NEW"}, {"directory", "LIBRARY"}}},
      {"the pending statistics", {{"path", "drovik_pending_stats.json"}, {"directory", "LIBRARY"}}},
      {"an archive download", {{"path", "drovik_archives/package_" + kBundle + ".tmp"}, {"directory", "LIBRARY"}}},
      {"the default-channel state", {{"path", "Application Support/HalvioUpdater.defaultChannelState"}, {"directory", "LIBRARY"}}},
      {"the application's defaults", {{"path", "Preferences/org.halvio.fsplugin.json"}, {"directory", "LIBRARY"}}},
      {"the engine's defaults", {{"path", "Preferences/org.halvio.fsplugin.engine.json"}, {"directory", "LIBRARY"}}},
      {"the web view's storage", {{"path", "WebKit/localstorage/app.db"}, {"directory", "LIBRARY"}}},
      {"the web view's caches", {{"path", "WebKit"}, {"directory", "CACHE"}}},
      {"a link into a bundle", {{"path", "inlink/index.html"}, {"directory", "LIBRARY"}}},
      {"a file URL into a bundle", {{"path", rootURL() + "/Library/NoCloud/zephra_built_snapshots/" + kBundle + "/index.html"}}},
      {"an encoded file URL into the cache", {{"path", rootURL() + "/Library/Caches/%64rovik_downloads/" + kCacheEntry}}},
  };
  for (const auto& p : places) {
    SCOPED_TRACE(p.name);
    // The error must quote the path just as the page sent it, not the resolved one. For the case
    // with dots, the message still holds "./" and "//", so the page learns nothing about where the
    // path led.
    const std::string path = p.where["path"];
    expectEveryMethodAnswers(p.where, "QF-PLUG-FILE-0006: Invalid '" + path + "' path.");
  }
  EXPECT_EQ(readBytes(documents() / "in.txt"), "in");
  // Also catches what was newly made, such as the FAKEBNDL01 bundle, because an added entry makes
  // the maps differ.
  EXPECT_EQ(engineState(), before);
}

// Looking is allowed, changing is not: readdir and stat must succeed on each folder, while every
// call that would remove, move, copy or replace it is refused. The folder is used as the source of
// rename and copy, then as their destination.
TEST_F(EnginePlacesTest, FoldersThatHoldThemAreListedButNeverRemovedMovedOrCopied) {
  struct Folder {
    const char* name;
    json where;
    std::string listed;  // an entry readdir shows
  } folders[] = {
      {"NoCloud", {{"path", ""}, {"directory", "LIBRARY_NO_CLOUD"}}, "zephra_built_snapshots"},
      {"NoCloud under Library", {{"path", "NoCloud"}, {"directory", "LIBRARY"}}, "zephra_built_snapshots"},
      {"Caches", {{"path", ""}, {"directory", "CACHE"}}, "drovik_downloads"},
      {"Library", {{"path", ""}, {"directory", "LIBRARY"}}, "drovik_archives"},
      {"Application Support", {{"path", "Application Support"}, {"directory", "LIBRARY"}}, "HalvioUpdater.defaultChannelState"},
      {"the container", {{"path", rootURL() + "/"}}, "Library"},
  };
  writeBytes(documents() / "in.txt", "in");
  for (const auto& f : folders) {
    SCOPED_TRACE(f.name);
    // Only the start of the answer is compared, since the quoted path differs from case to case.
    // The opening quote matters: an invalid path that is empty reads "Invalid path." without one,
    // so even the cases with an empty "path" must name something.
    const std::string invalid = "QF-PLUG-FILE-0006: Invalid '";
    auto listing = call("readdir", f.where);
    ASSERT_TRUE(listing.success) << outcome(listing);
    bool listed = false;
    for (const auto& entry : listing.data["files"]) listed = listed || entry["name"] == f.listed;
    EXPECT_TRUE(listed) << listing.data.dump();
    EXPECT_TRUE(call("stat", f.where).success);

    auto refused = [&](const runtime::CallResult& r) { return outcome(r).starts_with(invalid); };
    json options = f.where;
    // With "recursive" set, having contents is no reason to refuse. The refusal can then only come
    // from the engine's places inside.
    options["recursive"] = true;
    EXPECT_TRUE(refused(call("rmdir", options))) << outcome(call("rmdir", options));
    EXPECT_TRUE(refused(call("deleteFile", f.where)));
    // Cases without a directory use file URLs on both sides. For the others `update` replaces
    // "to": NoCloud becomes from "" in LIBRARY_NO_CLOUD to "away" in DOCUMENTS.
    json away = {{"from", f.where["path"]}, {"to", documentsURL() + "away"}};
    if (f.where.contains("directory")) away.update({{"directory", f.where["directory"]}, {"to", "away"}, {"toDirectory", "DOCUMENTS"}});
    EXPECT_TRUE(refused(call("rename", away)));
    EXPECT_TRUE(refused(call("copy", away)));
    // The other way round: an ordinary file is put in the folder's stead. "from" is a file URL and
    // "directory" is empty, so only "toDirectory" bears on the folder under test.
    json onto = {{"from", documentsURL() + "in.txt"}, {"to", f.where["path"]}, {"directory", ""}};
    if (f.where.contains("directory")) onto["toDirectory"] = f.where["directory"];
    EXPECT_TRUE(refused(call("rename", onto)));
    EXPECT_TRUE(refused(call("copy", onto)));
  }
  // A download replaces what is at its destination: a folder holding a place is no destination.
  auto download = call("downloadFile", {{"url", "http://127.0.0.1:9/never"}, {"path", "NoCloud"}, {"directory", "LIBRARY"}});
  // The answer has no code, which tells it from a failed transfer: the destination was refused
  // before the address was tried.
  EXPECT_EQ(outcome(download), ": Invalid file path");
  EXPECT_EQ(outcome(call("downloadFile", {{"url", "http://127.0.0.1:9/never"},
                                          {"path", "NoCloud/zephra_built_snapshots/" + kBundle + "/index.html"},
                                          {"directory", "LIBRARY"}})),
            ": Invalid file path");
  // A rename that went through would have taken this file away, even if the engine's entries had
  // survived.
  EXPECT_EQ(readBytes(documents() / "in.txt"), "in");
  EXPECT_EQ(engineState(), before);
}

// Guards against a check that is too wide. A name of the engine's counts only at its own spot and
// in full: zephra_built_snapshots is free directly under Library, as are zephra_built_snapshots2
// and drovik_downloads.old beside the real ones.
TEST_F(EnginePlacesTest, ThePagesOwnFilesBesideThemKeepWorking) {
  struct Own {
    const char* directory;
    std::string folder;  // a folder of the page's own, and names that only look like the engine's
    std::string lookalike;
  } owns[] = {
      {"LIBRARY", "mine", "zephra_built_snapshots"},
      {"LIBRARY", "Application Support/mine", "Application Support/halvioupdater.notes"},
      {"LIBRARY_NO_CLOUD", "mine", "zephra_built_snapshots2"},
      {"CACHE", "mine", "drovik_downloads.old"},
      {"CACHE", "thumbs", "drovik_notes"},
  };
  for (const auto& o : owns) {
    SCOPED_TRACE(std::string(o.directory) + " " + o.folder);
    const std::string d = o.directory;
    // Gives a path in this case's directory; entries of `extra` are added and win over those of
    // the same name.
    auto at = [&](const std::string& path, json extra = json::object()) {
      json options = {{"path", path}, {"directory", d}};
      options.update(extra);
      return options;
    };
    const json utf8 = {{"encoding", "utf8"}};
    EXPECT_EQ(outcome(call("mkdir", at(o.folder, {{"recursive", true}}))), "ok null");
    EXPECT_TRUE(call("writeFile", at(o.folder + "/a.txt", {{"data", "one"}, {"encoding", "utf8"}})).success);
    EXPECT_EQ(outcome(call("appendFile", at(o.folder + "/a.txt", {{"data", " two"}, {"encoding", "utf8"}}))), "ok null");
    EXPECT_EQ(outcome(call("readFile", at(o.folder + "/a.txt", utf8))), R"(ok {"data":"one two"})");
    // "one" and " two" make 3 + 4 = 7 bytes, so the append neither replaced the text nor lost its
    // leading space.
    EXPECT_EQ(call("stat", at(o.folder + "/a.txt")).data["size"], 7);
    EXPECT_TRUE(call("copy", {{"from", o.folder + "/a.txt"}, {"to", o.folder + "/b.txt"}, {"directory", d}}).success);
    EXPECT_EQ(outcome(call("rename", {{"from", o.folder + "/b.txt"}, {"to", o.folder + "/c.txt"}, {"directory", d}})), "ok null");
    // Two entries are left, a.txt and c.txt: the copy added b.txt and the rename turned it into
    // c.txt.
    EXPECT_EQ(call("readdir", at(o.folder)).data["files"].size(), 2u);
    EXPECT_TRUE(call("writeFile", at(o.lookalike, {{"data", "mine"}, {"encoding", "utf8"}})).success);
    EXPECT_EQ(outcome(call("readFile", at(o.lookalike, utf8))), R"(ok {"data":"mine"})");
    EXPECT_EQ(outcome(call("deleteFile", at(o.lookalike))), "ok null");
    EXPECT_EQ(outcome(call("deleteFile", at(o.folder + "/a.txt"))), "ok null");
    // c.txt is still inside, so this removes a folder with contents and needs "recursive".
    EXPECT_EQ(outcome(call("rmdir", at(o.folder, {{"recursive", true}}))), "ok null");
    // The first 18 characters are the code and its colon. The rest is left out because it quotes a
    // location that differs from case to case.
    EXPECT_EQ(outcome(call("stat", at(o.folder))).substr(0, 18), "QF-PLUG-FILE-0008:");
  }
  EXPECT_EQ(engineState(), before);
}
