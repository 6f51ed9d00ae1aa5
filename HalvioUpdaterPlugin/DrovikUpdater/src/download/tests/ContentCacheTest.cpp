#include "updater/crypto/CryptoCipher.h"
#include "updater/download/ContentCache.h"
#include "updater/download/DeltaCache.h"

#include "updater/testing/InstallTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <platform/Log.h>

#include <chrono>
#include <thread>

using namespace updater;
using namespace updater::test;
using platform::log::Capture;

namespace {

const std::string kHash = std::string(32, 'a') + std::string(32, '0');

std::string sha(const std::string& text) { return hexOf(sha256Of(bytesOf(text))); }

class Cache : public ::testing::Test {
 protected:
  Capture capture;
  TempDir dir;
  fs::path cacheFolder = dir.path / "Caches" / "drovik_downloads";
  fs::path builtin = dir.path / "resources" / "public";
  Logger logger{"test"};
  ContentCache cache{cacheFolder, builtin, "", logger};

  void SetUp() override {
    logger.setLevel(LogLevel::debug);
    fs::create_directories(cacheFolder);
  }

  std::vector<std::string> cacheNames() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(cacheFolder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

}  // namespace

TEST_F(Cache, PartialFileNames) {
  const std::string nameKey = sha("assets/app.js.br").substr(0, 16);
  EXPECT_EQ(ContentCache::partialFileURL(cacheFolder, kHash, "assets/app.js.br"),
            cacheFolder / ("partial_" + kHash + "_" + nameKey + ".tmp"));
  for (const std::string hash : {"deadbeef", "not hex at all"})
    EXPECT_EQ(ContentCache::partialFileURL(cacheFolder, hash, "a.js"),
              cacheFolder / ("partial_" + sha(hash + "|a.js").substr(0, 16) + "_" + sha("a.js").substr(0, 16) + ".tmp"));
  EXPECT_NE(ContentCache::partialFileURL(cacheFolder, kHash, "a.js"),
            ContentCache::partialFileURL(cacheFolder, kHash, "b.js"));
}

TEST_F(Cache, EntriesAreTrustedByNameAndSize) {
  writeFile(cacheFolder / "full", "x");
  writeFile(cacheFolder / "empty", "");
  std::string upper = kHash;
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const struct {
    fs::path file;
    std::string hash;
    bool usable;
  } cases[] = {
      {cacheFolder / "full", kHash, true},
      {cacheFolder / "full", upper, true},  // either case of digits
      {cacheFolder / "full", "deadbeef", false},
      {cacheFolder / "full", kHash.substr(1) + "g", false},
      {cacheFolder / "empty", CryptoCipher::kEmptySha256, true},
      {cacheFolder / "empty", kHash, false},
      {cacheFolder / "missing", kHash, false},
      {cacheFolder, kHash, false},  // a folder is no entry
  };
  for (const auto& c : cases) EXPECT_EQ(ContentCache::isUsableCachedFile(c.file, c.hash), c.usable) << c.file << " " << c.hash;

  EXPECT_TRUE(cache.copyFromCacheIfUsable(cacheFolder / "full", dir.path / "bundle" / "new" / "x.js", sha("x")));
  EXPECT_EQ(readFile(dir.path / "bundle" / "new" / "x.js"), "x");
  EXPECT_FALSE(cache.copyFromCacheIfUsable(cacheFolder / "missing", dir.path / "bundle" / "y.js", kHash));
  EXPECT_FALSE(fs::exists(dir.path / "bundle" / "y.js"));
}

// Reuse hashes the entry again: one whose bytes no longer have its name's hash is removed and
// gives nothing, whatever its name says (the case of the hash's digits does not matter). An empty
// entry of another hash is not even looked at, as before.
TEST_F(Cache, AnEntryIsHashedAgainBeforeItIsReused) {
  std::string upper = sha("x");
  for (char& c : upper) c = static_cast<char>(std::toupper(c));
  const struct {
    std::string bytes;
    std::string hash;
    bool reused;
    bool kept;
  } cases[] = {{"x", sha("x"), true, true},
               {"x", upper, true, true},
               {"y", sha("x"), false, false},
               {"xx", sha("x"), false, false},
               {"", sha("x"), false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes + " " + c.hash);
    const fs::path entry = cacheFolder / (c.hash + "_app.js");
    const fs::path destination = dir.path / "bundle" / "app.js";
    writeFile(entry, c.bytes);
    EXPECT_EQ(cache.copyFromCacheIfUsable(entry, destination, c.hash), c.reused);
    EXPECT_EQ(fs::exists(entry), c.kept);
    if (c.reused) {
      EXPECT_EQ(readFile(destination), c.bytes);
    }
    std::error_code ignored;
    fs::remove(entry, ignored);
    fs::remove(destination, ignored);
  }
}

TEST_F(Cache, StalePartialsGoAfterAnHour) {
  const auto now = fs::file_time_type::clock::now();
  const struct {
    std::string name;
    std::chrono::minutes age;
    bool kept;
  } cases[] = {
      {"partial_a_b.tmp", std::chrono::minutes(59), true},
      {"partial_c_d.tmp", std::chrono::minutes(61), false},
      {"partial_e_f.part", std::chrono::minutes(120), true},
      {"other.tmp", std::chrono::minutes(120), true},
  };
  for (const auto& c : cases) {
    writeFile(cacheFolder / c.name, "x");
    fs::last_write_time(cacheFolder / c.name, now - c.age);
  }
  cache.cleanupStalePartialDownloads();
  for (const auto& c : cases) EXPECT_EQ(fs::exists(cacheFolder / c.name), c.kept) << c.name;
}

// The inventory only ever rules out: a file it did not list is taken as absent without a look-up,
// anything else is still looked at.
TEST_F(Cache, TheInventoryRulesOutOnlyWhatTheFolderDidNotHold) {
  const fs::path entry = cacheFolder / (kHash + "_app.js");
  const fs::path stale = cacheFolder / "partial_c_d.tmp";
  writeFile(entry, "x");
  writeFile(stale, "x");
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::minutes(61));
  EXPECT_TRUE(cache.mayHold(cacheFolder / "later.js")) << "without an inventory nothing is ruled out";

  cache.takeInventory();
  EXPECT_FALSE(fs::exists(stale));
  const struct {
    fs::path file;
    bool mayHold;
  } cases[] = {
      {entry, true},
      {stale, false},                               // removed while listing
      {cacheFolder / "later.js", false},            // not there when listed
      {dir.path / "elsewhere" / "later.js", true},  // not the cache folder's to rule on
      {cacheFolder / "sub" / "later.js", true},     // nor one in a folder below it
  };
  for (const auto& c : cases) EXPECT_EQ(cache.mayHold(c.file), c.mayHold) << c.file;

  // An entry made after the listing is not reused: one more transfer, never a wrong file.
  writeFile(cacheFolder / (sha("y") + "_later.js"), "y");
  EXPECT_FALSE(cache.copyFromCacheIfUsable(cacheFolder / (sha("y") + "_later.js"), dir.path / "b" / "later.js", sha("y")));
  const fs::path listed = cacheFolder / (sha("x") + "_app.js");
  writeFile(listed, "x");
  cache.takeInventory();
  EXPECT_TRUE(cache.copyFromCacheIfUsable(listed, dir.path / "b" / "app.js", sha("x")));
  fs::remove(listed);  // gone after the listing: looked at, found missing
  EXPECT_FALSE(cache.copyFromCacheIfUsable(listed, dir.path / "c" / "app.js", sha("x")));
}

TEST_F(Cache, AtomicCopiesLeaveNoTemporaryFiles) {
  writeFile(dir.path / "source", "content");
  const fs::path destination = dir.path / "new" / "folder" / "file.js";
  ContentCache::copyFileAtomically(dir.path / "source", destination);
  EXPECT_EQ(readFile(destination), "content");
  writeFile(dir.path / "source", "newer");
  ContentCache::copyFileReplacing(dir.path / "source", destination);
  EXPECT_EQ(readFile(destination), "newer");
  EXPECT_THROW(ContentCache::copyFileAtomically(dir.path / "missing", destination), fs::filesystem_error);
  EXPECT_EQ(readFile(destination), "newer");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(destination.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"file.js"});
}

TEST_F(Cache, SharedFilesAreSecondNamesOrCopies) {
  writeFile(dir.path / "source", "content");
  const fs::path destination = dir.path / "new" / "folder" / "file.js";
  ContentCache::shareFileAtomically(dir.path / "source", destination);
  EXPECT_EQ(readFile(destination), "content");
  EXPECT_TRUE(fs::equivalent(destination, dir.path / "source"));

  // Something already there is replaced in one step; a source that is gone leaves it alone.
  writeFile(dir.path / "other", "other");
  ContentCache::shareFileAtomically(dir.path / "other", destination);
  EXPECT_EQ(readFile(destination), "other");
  EXPECT_EQ(readFile(dir.path / "source"), "content");
  EXPECT_THROW(ContentCache::shareFileAtomically(dir.path / "missing", destination), fs::filesystem_error);
  EXPECT_EQ(readFile(destination), "other");
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(destination.parent_path())) names.push_back(entry.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"file.js"});

  // Between file systems no link can be made: the bytes are copied instead.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system here";
  TempDir memory(fs::path("/dev/shm"));
  ContentCache::shareFileAtomically(dir.path / "source", memory.path / "copy.js");
  EXPECT_EQ(readFile(memory.path / "copy.js"), "content");
  EXPECT_FALSE(fs::equivalent(memory.path / "copy.js", dir.path / "source"));
}

TEST_F(Cache, ReuseLooksAtTheBuiltinCopyThenBothCacheNames) {
  writeFile(builtin / "assets" / "app.js.br", "builtin bytes");
  EXPECT_TRUE(cache.isManifestFileReusable("assets/app.js.br", sha("builtin bytes"), ""));
  EXPECT_FALSE(cache.isManifestFileReusable("assets/app.js", sha("builtin bytes"), ""));

  EXPECT_FALSE(cache.isManifestFileReusable("assets/app.js.br", kHash, ""));
  writeFile(cacheFolder / (kHash + "_app.js.br"), "x");
  EXPECT_TRUE(cache.isManifestFileReusable("assets/app.js.br", kHash, ""));
  EXPECT_FALSE(cache.isManifestFileReusable("assets/app.js", kHash, ""));  // only ".br" names look there
  writeFile(cacheFolder / (kHash + "_app.js"), "x");
  EXPECT_TRUE(cache.isManifestFileReusable("assets/app.js", kHash, ""));

  EXPECT_FALSE(cache.isManifestFileReusable(std::nullopt, kHash, ""));
  EXPECT_FALSE(cache.isManifestFileReusable("assets/app.js", std::nullopt, ""));
  EXPECT_FALSE(cache.isManifestFileReusable("../resources/public/assets/app.js.br", sha("builtin bytes"), ""));

  EXPECT_EQ(cache.cacheCandidates(kHash, "assets/app.js.br"),
            std::pair(std::optional(cacheFolder / (kHash + "_app.js")), std::optional(cacheFolder / (kHash + "_app.js.br"))));
  EXPECT_EQ(cache.cacheCandidates("deadbeef", "a.js").first, cacheFolder / "deadbeef_a.js");
  EXPECT_EQ(cache.cacheCandidates("xyz", "a.js").first, std::nullopt);
}

// With a public key every manifest hash is the key's signature, with or without a session key.
TEST_F(Cache, ManifestHashesAreRecoveredWheneverAKeyIsSet) {
  const std::string key = serviceKey().publicPem();
  const ContentCache keyed(cacheFolder, builtin, key, logger);
  const ContentCache plain(cacheFolder, builtin, "", logger);
  const std::string digest = sha("file");
  const std::string signature = hexOf(serviceKey().sign(sha256Of(bytesOf("file"))));
  EXPECT_EQ(keyed.decryptedManifestHash("a.js", signature, "iv:key"), digest);
  EXPECT_EQ(keyed.decryptedManifestHash("a.js", signature, ""), digest);
  EXPECT_EQ(keyed.decryptedManifestHash("a.js", digest, ""), std::nullopt) << "a plain hash is no signature";
  EXPECT_EQ(plain.decryptedManifestHash("a.js", signature, "iv:key"), signature);  // no key: as sent
  EXPECT_EQ(keyed.decryptedManifestHash("a.js", "", "iv:key"), std::nullopt);
  EXPECT_EQ(keyed.decryptedManifestHash(std::nullopt, digest, "iv:key"), std::nullopt);  // plain, key set
  EXPECT_TRUE(capture.contains("Checksum decryption failed while checking missing manifest files"));
  EXPECT_TRUE(capture.contains("File: unknown, Error: Decoding the zip failed with this key: The checksum is a plain SHA-256; with \"publicKey\" set, the service must sign it "
                               "with its private key"));
}

class DeltaCacheFill : public Cache {
 protected:
  fs::path bundle = dir.path / "bundles" / "aaaaaBBBBB";
};

TEST_F(DeltaCacheFill, AddsChangedFilesOnce) {
  writeFile(builtin / "index.html", "same");
  writeFile(builtin / "js" / "app.js", "old app");
  writeFile(bundle / "index.html", "same");
  writeFile(bundle / "js" / "app.js", "new app");
  writeFile(bundle / ".hidden", "hidden");
  writeFile(bundle / ".git" / "config", "hidden too");
  fs::create_symlink("index.html", bundle / "link.html");
  DeltaCache::populateDeltaCache(bundle, cache, builtin, {}, logger);
  EXPECT_EQ(cacheNames(), std::vector<std::string>{sha("new app") + "_app.js"});
  EXPECT_EQ(readFile(cacheFolder / (sha("new app") + "_app.js")), "new app");

  const auto modified = fs::last_write_time(cacheFolder / (sha("new app") + "_app.js"));
  DeltaCache::populateDeltaCache(bundle, cache, builtin, {}, logger);
  EXPECT_EQ(cacheNames().size(), 1u);
  EXPECT_EQ(fs::last_write_time(cacheFolder / (sha("new app") + "_app.js")), modified);

  DeltaCache::populateDeltaCache(dir.path / "bundles" / "missing000", cache, builtin, {}, logger);
  EXPECT_TRUE(capture.contains("Skip delta cache population: bundle dir missing"));
}

TEST_F(DeltaCacheFill, ManifestHashesNameTheEntries) {
  writeFile(bundle / "js" / "app.js", "decoded");
  writeFile(builtin / "js" / "app.js.br", "builtin br");
  const std::vector<ManifestEntry> manifest = {
      {"js/app.js.br", kHash, "https://cdn.example/app.js.br"},
      {std::nullopt, kHash, "https://cdn.example/x"},
      {"js/other.js", std::nullopt, "https://cdn.example/other.js"},
  };
  const auto lookup = DeltaCache::buildManifestLookup(manifest, "", cache);
  ASSERT_EQ(lookup.size(), 1u);
  EXPECT_EQ(lookup.at("js/app.js").hash, kHash);
  EXPECT_EQ(lookup.at("js/app.js").originalFileName, "js/app.js.br");
  DeltaCache::populateDeltaCache(bundle, cache, builtin, lookup, logger);
  EXPECT_EQ(cacheNames(), std::vector<std::string>{kHash + "_app.js"});
}

// The installer's word stands for the walk: the same entries, under the hashes it took, made
// from the folders the files were written into.
class DeltaCacheLinker : public DeltaCacheFill {
 protected:
  // Each file handed over as the installer hands it: by its path in the open bundle folder.
  void add(DeltaCache::Linker& linker, const std::string& path, const std::string& hash) {
    if (!bundleFolder) bundleFolder = std::make_shared<const FileDescriptor>(::open(bundle.c_str(), O_RDONLY | O_DIRECTORY));
    linker.add(bundleFolder, {path, hash});
  }
  std::shared_ptr<const FileDescriptor> bundleFolder;
};

TEST_F(DeltaCacheLinker, AddsWhatTheWalkAdds) {
  writeFile(builtin / "index.html", "same");
  writeFile(bundle / "index.html", "same");
  writeFile(bundle / "js" / "app.js", "new app");
  writeFile(bundle / "js" / "lib.js", "lib");
  writeFile(bundle / ".hidden", "hidden");
  writeFile(bundle / "js" / ".git" / "config", "hidden too");
  writeFile(cacheFolder / (sha("new app") + "_app.js"), "kept");
  DeltaCache::Linker linker(cacheFolder, builtin, logger);
  const std::pair<std::string, std::string> files[] = {
      {"index.html", sha("same")}, {"js/app.js", sha("new app")},         {"js/lib.js", kHash},
      {".hidden", sha("hidden")},  {"js/.git/config", sha("hidden too")},
  };
  for (const auto& [path, hash] : files) add(linker, path, hash);
  linker.finish();
  EXPECT_EQ(cacheNames(), (std::vector<std::string>{sha("new app") + "_app.js", kHash + "_lib.js"}));
  EXPECT_EQ(readFile(cacheFolder / (sha("new app") + "_app.js")), "kept") << "an entry there stays";
  fs::remove(bundle / "js" / "lib.js");  // a second name of the bundle's file outlives it
  EXPECT_EQ(readFile(cacheFolder / (kHash + "_lib.js")), "lib");
}

// A refused archive leaves the cache as it found it: the entries made for it go, those that were
// there stay.
TEST_F(DeltaCacheLinker, AnAbandonedInstallTakesBackItsEntries) {
  writeFile(bundle / "a.js", "a");
  writeFile(bundle / "b.js", "b");
  writeFile(cacheFolder / (sha("a") + "_a.js"), "a");
  {
    DeltaCache::Linker linker(cacheFolder, builtin, logger);
    add(linker, "a.js", sha("a"));
    add(linker, "b.js", sha("b"));
    const fs::path made = cacheFolder / (sha("b") + "_b.js");
    for (int i = 0; i < 500 && !fs::exists(made); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(fs::exists(made));
    linker.abandon();
    add(linker, "b.js", sha("b"));  // too late: nothing more is taken
  }
  EXPECT_EQ(cacheNames(), std::vector<std::string>{sha("a") + "_a.js"});
  {
    DeltaCache::Linker linker(cacheFolder, builtin, logger);
    add(linker, "b.js", sha("b"));
  }  // gone before it finished: abandoned
  EXPECT_EQ(cacheNames(), std::vector<std::string>{sha("a") + "_a.js"});
}

// An entry whose linking throws is only an entry fewer: the linker logs it and goes on with the
// next, and the install is not held up.
TEST_F(DeltaCacheLinker, AnEntryThatThrowsIsLoggedAndTheNextIsStillLinked) {
  writeFile(bundle / "b.js", "b");
  logger.setConsoleSink([](LogLevel, const std::string& line) {
    if (line.find("Delta cache copy failed") != std::string::npos) throw std::runtime_error("no room for the line");
  });
  {
    DeltaCache::Linker linker(cacheFolder, builtin, logger);
    add(linker, "gone.js", sha("gone"));  // no such file: no second name, no copy, a log line
    add(linker, "b.js", sha("b"));
    linker.finish();
  }
  logger.setConsoleSink(nullptr);
  EXPECT_TRUE(capture.contains("the cache linker threw: no room for the line"));
  EXPECT_EQ(cacheNames(), std::vector<std::string>{sha("b") + "_b.js"});
}

// Where no second name can be made (the cache on another file system), the entry is a copy, made
// from the bundle folder the linker holds open; an abandoned install takes it back all the same.
TEST_F(DeltaCacheLinker, ACacheOnAnotherFileSystemGetsCopies) {
  std::error_code ec;
  if (!fs::is_directory("/dev/shm", ec)) GTEST_SKIP() << "no /dev/shm";
  TempDir elsewhere("/dev/shm");
  struct stat here {}, there {};
  if (::stat(dir.path.c_str(), &here) != 0 || ::stat(elsewhere.path.c_str(), &there) != 0 || here.st_dev == there.st_dev)
    GTEST_SKIP() << "/dev/shm is on the same file system";
  const fs::path otherCache = elsewhere.path / "cache";
  writeFile(bundle / "js" / "app.js", "copied");
  {
    DeltaCache::Linker linker(otherCache, builtin, logger);
    add(linker, "js/app.js", sha("copied"));
    linker.finish();
  }
  EXPECT_EQ(readFile(otherCache / (sha("copied") + "_app.js")), "copied");
  writeFile(bundle / "b.js", "b");
  {
    DeltaCache::Linker linker(otherCache, builtin, logger);
    add(linker, "b.js", sha("b"));
    const fs::path made = otherCache / (sha("b") + "_b.js");
    for (int i = 0; i < 500 && !fs::exists(made); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(fs::exists(made));
    linker.abandon();
  }
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(otherCache)) names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{sha("copied") + "_app.js"});
}

TEST(DeltaCacheSchedule, FillsTheCoresCacheInTheBackground) {
  TestContainer box;
  auto core = box.makeCore();
  const fs::path bundle = box.makeBundleFolder("aaaaaBBBBB");
  writeFile(bundle / "js" / "app.js", "installed");
  core->downloader().schedulePopulateDeltaCache("aaaaaBBBBB", std::nullopt, "");
  const fs::path entry = core->cacheFolder() / (sha("installed") + "_app.js");
  for (int i = 0; i < 500 && !fs::exists(entry); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(readFile(entry), "installed");
  // The task holds the downloader only while it runs; wait for that before the container goes.
  std::weak_ptr<BundleDownloader> weak = core->downloader().weak_from_this();
  core.reset();
  for (int i = 0; i < 500 && !weak.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(weak.expired());
}
