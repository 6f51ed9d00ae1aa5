// The archive download against the local update service: install, encryption, refused transfers,
// the free-space check and the merge of received bodies.
#include "updater/download/ResumableFetch.h"
#include "updater/testing/DownloadTestSupport.h"

#include "updater/crypto/CryptoCipher.h"

namespace updater::test {
namespace {

class ZipDownload : public DownloadTest {
 protected:
  // A small bundle wrapped in one folder, as build tools write it; returns its bytes.
  std::string serveArchive(const std::string& name, bool encrypted = false) {
    const fs::path plain = box.base() / "archive.zip";
    std::vector<ZipEntry> entries{zipFolder("dist/"), zipFile("dist/index.html", "<html>" + name + "</html>"),
                                  zipFile("dist/assets/app.js", varied(40000))};
    writeZip(plain, entries);
    std::string bytes = readFile(plain);
    if (encrypted) {
      const Bytes encryptedBytes = aesEncrypt(bytesOf(bytes), aesKey, iv);
      bytes.assign(encryptedBytes.begin(), encryptedBytes.end());
    }
    writeFile(service.root() / "bundles" / name, bytes);
    return readFile(plain);
  }

  BundleInfo download(const std::string& name, const std::string& sessionKey = "") {
    return core->downloadZipBundle(service.url("/bundles/" + name), "2.0.0", sessionKey, std::string("notes"),
                                   std::nullopt);
  }

  // An installed bundle made current, to show that failures leave it alone.
  std::string installCurrent() {
    const std::string id = "Current001";
    box.makeBundleFolder(id);
    core->saveBundleInfo(id, BundleInfo(id, "1.0.0", BundleStatus::SUCCESS, std::chrono::system_clock::now(), ""));
    EXPECT_TRUE(core->set(id));
    return id;
  }

  std::vector<BundleInfo> recordsIn(BundleStatus status) {
    std::vector<BundleInfo> found;
    for (const auto& b : core->listBundles(true))
      if (b.getStatus() == plainText(status)) found.push_back(b);
    return found;
  }

  Bytes aesKey = randomBytes(16);
  Bytes iv = randomBytes(16);
};

TEST_F(ZipDownload, InstallsTheArchiveAndReportsEveryStep) {
  const std::string archive = serveArchive("2.0.0.zip");
  const BundleInfo bundle = download("2.0.0.zip");

  EXPECT_EQ(bundle.getStatus(), "pending");
  EXPECT_EQ(bundle.getChecksum(), sha(archive));
  EXPECT_EQ(bundle.getLink(), std::optional<std::string>("notes"));
  EXPECT_EQ(core->getBundleInfo(bundle.getId()).getStatus(), "pending");
  const fs::path folder = box.bundles() / bundle.getId();
  EXPECT_EQ(readFile(folder / "index.html"), "<html>2.0.0.zip</html>");
  EXPECT_EQ(readFile(folder / "assets" / "app.js"), varied(40000));
  EXPECT_TRUE(namesIn(documents()).empty()) << "no package_, update_ or unpacking source left";
  EXPECT_EQ(service.lastRequest("/bundles/2.0.0.zip")["headers"].value("User-Agent", ""), core->userAgent());

  const auto seen = percents();
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen.front(), 0);
  EXPECT_EQ(seen[1], 70);
  EXPECT_EQ(seen[2], 75);
  EXPECT_EQ(seen[seen.size() - 2], 90);
  EXPECT_EQ(seen.back(), 100);
  const auto last = progress->reports().back();
  ASSERT_TRUE(last.bundle);
  EXPECT_EQ(last.bundle->getStatus(), "pending");
  EXPECT_FALSE(last.ignoreMultipleOfTen);
  EXPECT_TRUE(progress->reports().front().ignoreMultipleOfTen);

  const auto actions = actionsUntil("download_zip_complete");
  const auto start = std::find(actions.begin(), actions.end(), "download_zip_start");
  EXPECT_TRUE(start != actions.end() && start < std::find(actions.begin(), actions.end(), "download_zip_complete"));

  // The installed files feed the content-hash cache in the background.
  EXPECT_TRUE(eventually([&] { return fs::exists(cacheFolder() / (sha(varied(40000)) + "_app.js")); }));
}

// The files written before an entry failed its check were given cache entries as they came; the
// refusal takes those back.
TEST_F(ZipDownload, ARefusedArchiveLeavesNothingInTheCache) {
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 300; ++i) entries.push_back(zipFile("d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".js",
                                                          "content " + std::to_string(i)));
  entries.push_back(zipFile("last.txt", varied(40000)));
  const fs::path plain = box.base() / "archive.zip";
  writeZip(plain, entries);
  std::string zip = readFile(plain);
  const EntryHeaders last = headersOf(zip, "last.txt");
  zip[last.local + 14] = static_cast<char>(zip[last.local + 14] ^ 1);  // its CRC, recorded wrong in both headers
  zip[last.central + 16] = static_cast<char>(zip[last.central + 16] ^ 1);
  writeFile(service.root() / "bundles" / "bad.zip", zip);
  EXPECT_THROW(download("bad.zip"), DomainError);
  EXPECT_TRUE(namesIn(cacheFolder()).empty());
}

TEST_F(ZipDownload, TheServicesChecksumMatchesUnlessItLies) {
  serveArchive("1.0.1.zip");
  const AppVersion latest = core->getLatest(service.url("/updates"));
  ASSERT_FALSE(latest.url.empty());
  EXPECT_EQ(core->downloadZipBundle(latest.url, latest.version, "", std::nullopt, std::nullopt).getChecksum(),
            latest.checksum);

  service.setSwitch({{"path", "/updates"}, {"mode", "wrongChecksum"}});
  const AppVersion lying = core->getLatest(service.url("/updates"));
  ASSERT_FALSE(lying.checksum.empty());
  EXPECT_NE(core->downloadZipBundle(lying.url, lying.version, "", std::nullopt, std::nullopt).getChecksum(),
            lying.checksum);
}

TEST_F(ZipDownload, EncryptedArchiveIsDecryptedAndAWrongKeyKeepsNothing) {
  core->configurePublicKey(serviceKey().publicPem());
  const std::string archive = serveArchive("2.0.0.zip", true);
  const std::string current = installCurrent();

  const std::string wrongKey = sessionKeyFor(aesKey, iv, otherKey());
  const auto failure = failureOf([&] { download("2.0.0.zip", wrongKey); });
  EXPECT_TRUE(isCustomError(failure, CustomError::Kind::cannotDecode)) << describeFailure(failure);
  EXPECT_TRUE(logged("Failed to decrypt file"));
  ASSERT_EQ(recordsIn(BundleStatus::ERROR).size(), 1u);
  EXPECT_EQ(recordsIn(BundleStatus::ERROR)[0].getChecksum(), "");
  EXPECT_TRUE(namesIn(documents()).empty());
  EXPECT_EQ(namesIn(box.bundles()), std::vector<std::string>{current});

  const BundleInfo bundle = download("2.0.0.zip", sessionKeyFor(aesKey, iv));
  EXPECT_EQ(bundle.getChecksum(), sha(archive)) << "the checksum is of the decrypted archive";
  EXPECT_EQ(readFile(box.bundles() / bundle.getId() / "index.html"), "<html>2.0.0.zip</html>");
  EXPECT_EQ(core->getCurrentBundleId(), current);
}

// Each failure ends in an "error" record, keeps the current bundle, and leaves no stray folder once
// the next start's clean-up has run.
TEST_F(ZipDownload, FailedTransfersEndInAnErrorRecord) {
  struct Case {
    const char* name;
    json serverSwitch;  // null: none
    std::string body;   // what bundles/<name> holds
    std::function<bool(const std::exception_ptr&)> expected;
    bool keepsTempFiles;
    bool checksumKept;
  };
  const std::string archive = [&] {
    writeZip(box.base() / "ok.zip", {zipFile("index.html", varied(200000))});
    return readFile(box.base() / "ok.zip");
  }();
  const std::vector<Case> cases{
      {"missing.zip", nullptr, "", [](auto& f) { return isDomainError(f, "DownloadError", 404); }, true, false},
      {"cut.zip",
       {{"path", "/bundles/cut.zip"}, {"mode", "truncate"}, {"bytes", 1000}},
       archive,
       [](auto& f) { return domainOf(f) == HttpError::domain; },
       true,
       false},
      {"broken.zip",
       {{"path", "/bundles/broken.zip"}, {"mode", "status"}, {"status", 503}},
       archive,
       [](auto& f) { return isDomainError(f, "DownloadError", 503); },
       true,
       false},
      {"garbage.zip", nullptr, "this is not an archive",
       [](auto& f) { return f != nullptr && !isDomainError(f, "DownloadError", 404); }, false, true},
  };
  const std::string current = installCurrent();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    if (!c.serverSwitch.is_null()) service.setSwitch(c.serverSwitch);
    if (!c.body.empty()) writeFile(service.root() / "bundles" / c.name, c.body);
    const auto failure = failureOf([&] { download(c.name); });
    EXPECT_TRUE(c.expected(failure)) << describeFailure(failure);
    const auto errors = recordsIn(BundleStatus::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].getChecksum().empty(), !c.checksumKept);
    EXPECT_EQ(namesIn(documents()).size(), c.keepsTempFiles ? 2u : 0u);
    EXPECT_EQ(core->getCurrentBundleId(), current);

    core->cleanupOrphanedTempFolders();
    core->cleanupDownloadDirectories(core->bundleIdsToKeep());
    EXPECT_EQ(namesIn(box.bundles()), std::vector<std::string>{current});
    for (const auto& name : namesIn(box.container().library())) EXPECT_FALSE(name.starts_with("drovik_unzip_")) << name;
    core->saveBundleInfo(errors[0].getId(), std::nullopt);
    for (const auto& name : namesIn(documents())) fs::remove(documents() / name);
  }
  EXPECT_TRUE(logged("Failed to download bundle"));
  EXPECT_TRUE(logged("Failed to unzip file"));
}

TEST_F(ZipDownload, ATruncatedBodyIsKeptForRetry) {
  writeFile(service.root() / "bundles" / "big.zip", varied(300000));
  service.setSwitch({{"path", "/bundles/big.zip"}, {"mode", "truncate"}, {"bytes", 100000}});
  const auto failure = failureOf([&] { download("big.zip"); });
  ASSERT_TRUE(failure);
  const auto errors = recordsIn(BundleStatus::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  const std::string kept = readFile(core->downloader().tempDataFileURL(errors[0].getId()));
  EXPECT_TRUE(logged("Stored partial download for retry"));
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LT(kept.size(), 300000u);
  EXPECT_EQ(kept, varied(300000).substr(0, kept.size()));
  EXPECT_EQ(readFile(core->downloader().updateInfoFileURL(errors[0].getId())), "2.0.0");
}

TEST_F(ZipDownload, AStalledTransferTimesOut) {
  core->settings().setBlockingWaitOverride(0.3);
  writeFile(service.root() / "bundles" / "slow.zip", "x");
  service.setSwitch({{"path", "/bundles/slow.zip"}, {"mode", "stall"}});
  const auto failure = failureOf([&] { download("slow.zip"); });
  EXPECT_TRUE(isDomainError(failure, HttpError::domain, HttpError::timedOut)) << describeFailure(failure);
  EXPECT_EQ(describeFailure(failure), std::string(HttpError::domain) + " -1001: Timed out downloading bundle from " +
                                          service.url("/bundles/slow.zip"));
  service.reset();
}

TEST_F(ZipDownload, AFullDiskIsRefusedBeforeAnythingIsWritten) {
  serveArchive("2.0.0.zip");
  {
    FreeSpaceOverride full(104'857'599);
    const auto failure = failureOf([&] { download("2.0.0.zip"); });
    EXPECT_TRUE(isCustomError(failure, CustomError::Kind::insufficientDiskSpace)) << describeFailure(failure);
  }
  EXPECT_TRUE(logged("Insufficient disk space. Available: 104857599, Required: 104857600"));
  EXPECT_TRUE(core->listBundles(true).empty());
  EXPECT_EQ(service.requestCount("/bundles/2.0.0.zip"), 0);
  const auto actions = actionsUntil("insufficient_disk_space");
  EXPECT_NE(std::find(actions.begin(), actions.end(), "insufficient_disk_space"), actions.end());

  FreeSpaceOverride justEnough(104'857'600);
  EXPECT_EQ(download("2.0.0.zip").getStatus(), "pending");
}

TEST_F(ZipDownload, StoredBodiesAppendOnlyForRangedAnswers) {
  struct Case {
    std::int64_t offset;
    std::optional<int> status;
    std::string expected;
  };
  const std::vector<Case> cases{
      {0, 200, "NEW"}, {5, 206, "01234NEW"}, {5, 200, "NEW"}, {5, std::nullopt, "01234NEW"}, {0, std::nullopt, "NEW"}};
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    writeFile(dir.path / "destination", "0123456789");
    writeFile(dir.path / "received", "NEW");
    std::optional<HttpResponse> answer;
    if (c.status) answer = HttpResponse{*c.status, "", {}};
    ResumableFetch::storeDownloadedFile(dir.path / "received", dir.path / "destination", c.offset, answer);
    EXPECT_EQ(readFile(dir.path / "destination"), c.expected);
    EXPECT_FALSE(fs::exists(dir.path / "received"));
  }
}

TEST_F(ZipDownload, TwoDownloadsOfOneVersionShareNothing) {
  serveArchive("2.0.0.zip");
  const BundleInfo first = download("2.0.0.zip");
  const BundleInfo second = download("2.0.0.zip");
  EXPECT_NE(first.getId(), second.getId());
  EXPECT_TRUE(fs::exists(box.bundles() / first.getId() / "index.html"));
  EXPECT_TRUE(fs::exists(box.bundles() / second.getId() / "index.html"));
}

}  // namespace
}  // namespace updater::test
