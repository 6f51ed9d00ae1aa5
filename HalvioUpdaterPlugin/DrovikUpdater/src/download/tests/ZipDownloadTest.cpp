// The archive download against the local update service: install, encryption, refused transfers,
// the free-space check and the merge of received bodies.
#include "updater/download/ResumableFetch.h"
#include "updater/testing/DownloadTestSupport.h"

#include "updater/crypto/CryptoCipher.h"

#include <httplib.h>

#include <mutex>
#include <set>
#include <thread>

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

  BundleInfo download(const std::string& name, const std::string& sessionKey = "",
                      const ChecksumVerdict::Offer& offer = {}) {
    return core->downloadZipBundle(service.url("/bundles/" + name), "2.0.0", sessionKey, offer, std::string("notes"),
                                   std::nullopt);
  }

  // An installed bundle made current, to show that failures leave it alone; verified by the key
  // configured, if any, as a download would have left it.
  std::string installCurrent() {
    const std::string id = "Current001";
    box.makeBundleFolder(id);
    core->saveBundleInfo(id, BundleInfo(id, "1.0.0", BundleStatus::SUCCESS, std::chrono::system_clock::now(), "")
                                 .setVerifiedKey(core->settings().publicKeyFingerprint()));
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

// An archive with nothing to show at its top is refused once it is unpacked, before it becomes
// "pending": its folder, its cache entries and its temporary files go, its record says "error".
TEST_F(ZipDownload, AnArchiveWithoutAnIndexIsRefusedOnceUnpacked) {
  struct Case {
    const char* name;
    std::vector<ZipEntry> entries;
  };
  const std::vector<Case> cases{
      {"no index.html at all", {zipFile("app.js", varied(3000))}},
      {"index.html only below the top", {zipFile("app/index.html", "<html/>"), zipFile("app.js", "a")}},
      {"a folder named index.html", {zipFolder("index.html/"), zipFile("index.html/x.js", "x")}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "noindex" + std::to_string(n++) + ".zip";
    writeZip(service.root() / "bundles" / name, c.entries);
    const auto failure = failureOf([&] { download(name); });
    EXPECT_EQ(describeFailure(failure), "DownloadError 2: The downloaded bundle has no index.html");
    const auto errors = recordsIn(BundleStatus::ERROR);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(core->listBundles(true).size(), 1u) << "nothing else is recorded";
    EXPECT_TRUE(namesIn(box.bundles()).empty());
    EXPECT_TRUE(namesIn(documents()).empty());
    EXPECT_TRUE(namesIn(cacheFolder()).empty());
    core->saveBundleInfo(errors[0].getId(), std::nullopt);
  }
}

// The offered checksum is judged before a byte is fetched and compared once the last byte has
// arrived, before anything is unpacked: a refused archive leaves no record, no folder, no
// temporary file and no cache entry, and reports no unpacking progress.
TEST_F(ZipDownload, AnArchiveIsJudgedByItsChecksumBeforeItIsUnpacked) {
  const std::string archive = serveArchive("2.0.0.zip");
  const std::string encryptedArchive = serveArchive("secret.zip", true);
  const std::string session = sessionKeyFor(aesKey, iv);
  struct Case {
    const char* name;
    bool publicKey;
    const char* file;
    std::string session;
    ChecksumVerdict::Offer offer;
    std::string refusal;  // empty: installed
    bool fetched;
  };
  // The refusals first: an installed archive's cache entries are made in the background.
  const std::vector<Case> cases{
      {"signed, of other bytes", true, "2.0.0.zip", "", {signedSha("other bytes")}, "ChecksumRefusal mismatch: Checksum failed", true},
      {"a plain checksum with a key", true, "2.0.0.zip", "", {sha(archive)},
       "ChecksumRefusal undecodable: Decoding the zip failed with this key: The checksum is a plain SHA-256; with \"publicKey\" set, the service must sign it with its private key", false},
      {"signed by another key", true, "2.0.0.zip", "", {hexOf(otherKey().sign(sha256Of(bytesOf(archive))))},
       "ChecksumRefusal undecodable: Decoding the zip failed with this key: The checksum is not signed by the private "
       "half of \"publicKey\" (SHA-256 fingerprint " +
           CryptoCipher::keyFingerprint(serviceKey().publicPem()) +
           "): the service signs with another key, or \"publicKey\" is not its public half",
       false},
      {"none, with a key", true, "2.0.0.zip", "", {""}, "ChecksumRefusal missing: Checksum failed", false},
      {"plain of other bytes, no key", false, "2.0.0.zip", "", {sha("other")}, "ChecksumRefusal mismatch: Checksum failed", true},
      {"none where one is required", false, "2.0.0.zip", "", {"", true}, "ChecksumRefusal missing: Checksum failed", false},
      {"signed", true, "2.0.0.zip", "", {signedSha(archive)}, "", true},
      {"signed, encrypted: the checksum is of the decrypted archive", true, "secret.zip", session,
       {signedSha(encryptedArchive)}, "", true},
      {"plain, no key", false, "2.0.0.zip", "", {sha(archive)}, "", true},
      {"none, no key", false, "2.0.0.zip", "", {""}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core->configurePublicKey(c.publicKey ? serviceKey().publicPem() : "");
    service.reset();
    progress->clear();
    const auto failure = failureOf([&] { download(c.file, c.session, c.offer); });
    EXPECT_EQ(service.requestCount(std::string("/bundles/") + c.file), c.fetched ? 1 : 0);
    EXPECT_TRUE(namesIn(documents()).empty());
    if (c.refusal.empty()) {
      ASSERT_FALSE(failure) << describeFailure(failure);
      const auto records = core->listBundles(true);
      ASSERT_EQ(records.size(), 1u);
      EXPECT_EQ(records[0].getStatus(), "pending");
      const std::string& plain = c.session.empty() ? archive : encryptedArchive;
      EXPECT_EQ(records[0].getChecksum(), sha(plain));
      // The record names the key the archive was verified by, or none.
      EXPECT_EQ(records[0].verifiedKey(), c.publicKey ? CryptoCipher::keyFingerprint(serviceKey().publicPem()) : "");
      EXPECT_EQ(readFile(box.bundles() / records[0].getId() / "index.html"), "<html>" + std::string(c.file) + "</html>");
      EXPECT_TRUE(logged("Good checksum " + sha(plain)));
      EXPECT_TRUE(core->deleteBundle(records[0].getId()));
      continue;
    }
    EXPECT_EQ(describeFailure(failure), c.refusal);
    EXPECT_TRUE(core->listBundles(true).empty());
    EXPECT_TRUE(namesIn(box.bundles()).empty());
    EXPECT_TRUE(namesIn(cacheFolder()).empty());
    for (const auto& name : namesIn(box.container().library())) EXPECT_FALSE(name.starts_with("drovik_unzip_")) << name;
    for (int percent : percents()) EXPECT_LE(percent, 70) << "nothing was unpacked";
  }
  core->configurePublicKey("");
}

TEST_F(ZipDownload, TheServicesSignedChecksumMatchesUnlessItLies) {
  serveArchive("1.0.1.zip");
  service.signWith(serviceKey().privatePem());
  core->configurePublicKey(serviceKey().publicPem());
  const AppVersion latest = core->getLatest(service.url("/updates"));
  ASSERT_FALSE(latest.url.empty());
  EXPECT_EQ(core->downloadZipBundle(latest.url, latest.version, "", {latest.checksum}, std::nullopt, std::nullopt)
                .getStatus(),
            "pending");

  service.setSwitch({{"path", "/updates"}, {"mode", "wrongChecksum"}});
  const AppVersion lying = core->getLatest(service.url("/updates"));
  const auto failure =
      failureOf([&] { core->downloadZipBundle(lying.url, lying.version, "", {lying.checksum}, std::nullopt, std::nullopt); });
  EXPECT_EQ(describeFailure(failure), "ChecksumRefusal mismatch: Checksum failed");
  EXPECT_EQ(core->listBundles(true).size(), 1u);
}

TEST_F(ZipDownload, EncryptedArchiveIsDecryptedAndAWrongKeyKeepsNothing) {
  core->configurePublicKey(serviceKey().publicPem());
  const std::string archive = serveArchive("2.0.0.zip", true);
  const std::string current = installCurrent();

  const std::string wrongKey = sessionKeyFor(aesKey, iv, otherKey());
  const auto failure = failureOf([&] { download("2.0.0.zip", wrongKey, {signedSha(archive)}); });
  EXPECT_TRUE(isCustomError(failure, CustomError::Kind::cannotDecode)) << describeFailure(failure);
  EXPECT_TRUE(logged("Failed to decrypt file"));
  ASSERT_EQ(recordsIn(BundleStatus::ERROR).size(), 1u);
  EXPECT_EQ(recordsIn(BundleStatus::ERROR)[0].getChecksum(), "");
  EXPECT_TRUE(namesIn(documents()).empty());
  EXPECT_EQ(namesIn(box.bundles()), std::vector<std::string>{current});

  const BundleInfo bundle = download("2.0.0.zip", sessionKeyFor(aesKey, iv), {signedSha(archive)});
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

    core->cleanupDownloadDirectories(core->bundleIdsToKeep());
    EXPECT_EQ(namesIn(box.bundles()), std::vector<std::string>{current});
    for (const auto& name : namesIn(box.container().library())) EXPECT_FALSE(name.starts_with("drovik_unzip_")) << name;
    core->saveBundleInfo(errors[0].getId(), std::nullopt);
    for (const auto& name : namesIn(documents())) fs::remove(documents() / name);
  }
  EXPECT_TRUE(logged("Failed to download bundle"));
  EXPECT_TRUE(logged("Failed to unzip file"));
}

// A check that fails every time (a refusing service, a body cut off) leaves no more than ten
// records of its failures: each further one takes the oldest away.
TEST_F(ZipDownload, RepeatedFailuresKeepOnlyTheNewestTenRecords) {
  writeZip(box.base() / "ok.zip", {zipFile("index.html", varied(200000))});
  writeFile(service.root() / "bundles" / "flaky.zip", readFile(box.base() / "ok.zip"));
  const json refusing = {{"path", "/bundles/flaky.zip"}, {"mode", "status"}, {"status", 500}};
  const json cutting = {{"path", "/bundles/flaky.zip"}, {"mode", "truncate"}, {"bytes", 1000}};
  const std::string current = installCurrent();
  std::vector<std::string> failed;  // oldest first
  for (int i = 0; i < 13; ++i) {
    SCOPED_TRACE(i);
    service.reset();
    service.setSwitch(i % 2 ? cutting : refusing);
    std::set<std::string> before;
    for (const auto& b : recordsIn(BundleStatus::ERROR)) before.insert(b.getId());
    // Records are ordered by their download time, in milliseconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_NE(failureOf([&] { download("flaky.zip"); }), nullptr);
    for (const auto& b : recordsIn(BundleStatus::ERROR))
      if (!before.contains(b.getId())) failed.push_back(b.getId());
    ASSERT_EQ(failed.size(), static_cast<std::size_t>(i + 1)) << "one new record";
    EXPECT_EQ(recordsIn(BundleStatus::ERROR).size(), std::min<std::size_t>(failed.size(), 10));
  }
  for (std::size_t i = 0; i < failed.size(); ++i) EXPECT_EQ(core->hasBundleInfo(failed[i]), i >= 3) << failed[i];
  EXPECT_EQ(core->getCurrentBundleId(), current);
  EXPECT_EQ(core->getBundleInfo(current).getStatus(), "pending");
}

TEST_F(ZipDownload, ATruncatedBodyIsKeptForRetry) {
  writeFile(service.root() / "bundles" / "big.zip", varied(300000));
  service.setSwitch({{"path", "/bundles/big.zip"}, {"mode", "truncate"}, {"bytes", 100000}});
  const auto failure = failureOf([&] { download("big.zip"); });
  ASSERT_TRUE(failure);
  const auto errors = recordsIn(BundleStatus::ERROR);
  ASSERT_EQ(errors.size(), 1u);
  const std::string key = BundleDownloader::archiveDownloadKey(service.url("/bundles/big.zip"), "2.0.0");
  const std::string kept = readFile(core->downloader().tempDataFileURL(key));
  EXPECT_TRUE(logged("Stored partial download for retry"));
  EXPECT_GT(kept.size(), 0u);
  EXPECT_LT(kept.size(), 300000u);
  EXPECT_EQ(kept, varied(300000).substr(0, kept.size()));
  EXPECT_EQ(readFile(core->downloader().updateInfoFileURL(key)), "2.0.0");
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

// A 206 is appended only where its range starts at the partial's end; a 206 for another range
// fits nowhere, and the partial goes with it.
TEST_F(ZipDownload, StoredBodiesAppendOnlyForRangedAnswersThatContinueThePartial) {
  struct Case {
    std::int64_t offset;
    std::optional<int> status;
    std::optional<std::string> contentRange;
    std::optional<std::string> expected;  // absent: the destination is removed
  };
  const std::vector<Case> cases{
      {0, 200, std::nullopt, "NEW"},
      {5, 206, "bytes 5-7/8", "01234NEW"},
      {5, 206, "Bytes  5-7/*", "01234NEW"},
      {5, 206, "bytes 3-5/8", std::nullopt},
      {5, 206, std::nullopt, std::nullopt},
      {5, 206, "bytes */8", std::nullopt},
      {5, 200, std::nullopt, "NEW"},
      {5, std::nullopt, std::nullopt, "01234NEW"},
      {0, std::nullopt, std::nullopt, "NEW"},
      {0, 206, "bytes 0-2/3", "NEW"},
      {0, 206, "bytes 4-6/7", std::nullopt},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + " " + c.contentRange.value_or("no Content-Range"));
    writeFile(dir.path / "destination", "0123456789");
    writeFile(dir.path / "received", "NEW");
    std::optional<HttpResponse> answer;
    if (c.status) answer = HttpResponse{*c.status, "", {}};
    if (answer && c.contentRange) answer->headers.emplace_back("content-range", *c.contentRange);
    EXPECT_EQ(ResumableFetch::storeDownloadedFile(dir.path / "received", dir.path / "destination", c.offset, answer),
              c.expected.has_value());
    if (c.expected) {
      EXPECT_EQ(readFile(dir.path / "destination"), *c.expected);
    } else {
      EXPECT_FALSE(fs::exists(dir.path / "destination"));
    }
    EXPECT_FALSE(fs::exists(dir.path / "received"));
  }
}

// Serves one archive at /bundle.zip. The first answer stops after half of it; each later request
// with a Range is answered as `mode` says, one without a Range with the whole archive. Every
// request's Range header is recorded ("" for none).
class ResumingPeer {
 public:
  enum class Mode { continues, ignoresTheRange, answersAnotherRange, hasNothingPastIt };

  ResumingPeer(std::string archive, Mode mode) : archive_(std::move(archive)), mode_(mode) {
    server_.Get("/bundle.zip", [this](const httplib::Request& request, httplib::Response& response) {
      answer(request, response);
    });
    // One request per connection, so a cut answer's connection closes at once. (A keep-alive time
    // of 0 instead would also give a new connection only milliseconds to send its request.)
    server_.set_keep_alive_max_count(1);
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Bound and listening already: connections wait in the backlog until the thread serves them.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ResumingPeer() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/bundle.zip"; }
  std::size_t cut() const { return archive_.size() / 2; }
  std::vector<std::string> ranges() const {
    std::lock_guard lock(mutex_);
    return ranges_;
  }

 private:
  void answer(const httplib::Request& request, httplib::Response& response) {
    const std::string range = request.get_header_value("Range");
    // The ranges are answered here; left in place, the server library would apply them again.
    const_cast<httplib::Request&>(request).ranges.clear();
    bool first = false;
    {
      std::lock_guard lock(mutex_);
      first = ranges_.empty();
      ranges_.push_back(range);
    }
    if (first) {
      // The whole length announced, half of it sent, then the connection closed.
      const std::size_t cut = this->cut();
      response.set_content_provider(archive_.size(), "application/zip",
                                    [this, cut](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                      if (offset >= cut) return false;
                                      return sink.write(archive_.data() + offset, std::min(length, cut - offset));
                                    });
      return;
    }
    std::size_t start = 0;
    if (range.starts_with("bytes=") && mode_ == Mode::hasNothingPastIt) {
      response.status = 416;
      response.set_header("Content-Range", "bytes */" + std::to_string(archive_.size()));
      return;
    }
    if (range.starts_with("bytes=") && mode_ != Mode::ignoresTheRange) start = std::stoul(range.substr(6));
    if (mode_ == Mode::answersAnotherRange && start > 0) start /= 2;
    if (start == 0) {
      response.set_content(archive_, "application/zip");
      return;
    }
    response.status = 206;
    response.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(archive_.size() - 1) +
                                             "/" + std::to_string(archive_.size()));
    response.set_content(archive_.substr(start), "application/zip");
  }

  const std::string archive_;
  const Mode mode_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> ranges_;
};

// A transfer cut at half keeps what arrived under names of the URL and version; the next download
// of them asks for the rest, appends it only when the answer continues the partial, and checks
// and installs the whole archive either way.
TEST_F(ZipDownload, ACutTransferResumesWhereItStopped) {
  struct Case {
    const char* name;
    ResumingPeer::Mode mode;
    bool askedWholeAgain;  // the retry's range was refused and the archive fetched once more
  };
  const Case cases[] = {{"continues", ResumingPeer::Mode::continues, false},
                        {"200 to the range", ResumingPeer::Mode::ignoresTheRange, false},
                        {"another range", ResumingPeer::Mode::answersAnotherRange, true},
                        {"416 to the range", ResumingPeer::Mode::hasNothingPastIt, true}};
  std::vector<ZipEntry> entries{zipFile("index.html", "<html>resumed</html>")};
  for (int i = 0; i < 8; ++i) entries.push_back(zipFile("assets/f" + std::to_string(i) + ".js", varied(60000, i + 1)));
  writeZip(box.base() / "resumed.zip", entries);
  const std::string archive = readFile(box.base() / "resumed.zip");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResumingPeer peer(archive, c.mode);
    const std::string key = BundleDownloader::archiveDownloadKey(peer.url(), "2.0.0");
    const auto failure = failureOf([&] { core->downloadZipBundle(peer.url(), "2.0.0", "", {}, std::nullopt, std::nullopt); });
    EXPECT_EQ(domainOf(failure), HttpError::domain) << describeFailure(failure);
    EXPECT_EQ(readFile(core->downloader().tempDataFileURL(key)), archive.substr(0, peer.cut()));

    const BundleInfo bundle = core->downloadZipBundle(peer.url(), "2.0.0", "", {}, std::nullopt, std::nullopt);
    std::vector<std::string> expected{"", "bytes=" + std::to_string(peer.cut()) + "-"};
    if (c.askedWholeAgain) expected.push_back("");
    EXPECT_EQ(peer.ranges(), expected);
    EXPECT_EQ(bundle.getStatus(), "pending");
    EXPECT_EQ(bundle.getChecksum(), sha(archive)) << "the checksum covers the whole archive";
    EXPECT_EQ(readFile(box.bundles() / bundle.getId() / "index.html"), "<html>resumed</html>");
    EXPECT_EQ(readFile(box.bundles() / bundle.getId() / "assets" / "f7.js"), varied(60000, 8));
    EXPECT_TRUE(namesIn(documents()).empty()) << "the keyed files go once the archive is installed";
  }
}

// Another version of the same URL is another download: it starts from byte 0, and of the two the
// leftovers pass keeps the partial begun last, however old, for a later download to resume.
TEST_F(ZipDownload, KeptPartialsBelongToTheirVersionAndTheOneBegunLastStays) {
  EXPECT_NE(BundleDownloader::archiveDownloadKey("http://127.0.0.1/a.zip", "2.0.0"),
            BundleDownloader::archiveDownloadKey("http://127.0.0.1/a.zip", "2.0.1"));
  EXPECT_NE(BundleDownloader::archiveDownloadKey("http://127.0.0.1/a.zip", "2.0.0"),
            BundleDownloader::archiveDownloadKey("http://127.0.0.1/b.zip", "2.0.0"));
  writeFile(service.root() / "bundles" / "big.zip", varied(300000));
  service.setSwitch({{"path", "/bundles/big.zip"}, {"mode", "truncate"}, {"bytes", 100000}});
  const std::string url = service.url("/bundles/big.zip");
  EXPECT_TRUE(failureOf([&] { core->downloadZipBundle(url, "2.0.0", "", {}, std::nullopt, std::nullopt); }));
  EXPECT_TRUE(failureOf([&] { core->downloadZipBundle(url, "2.0.1", "", {}, std::nullopt, std::nullopt); }));
  EXPECT_EQ(service.lastRequest("/bundles/big.zip")["headers"].value("Range", ""), "") << "2.0.1 resumes nothing";
  const auto& downloader = core->downloader();
  const std::vector<fs::path> kept{downloader.tempDataFileURL(BundleDownloader::archiveDownloadKey(url, "2.0.0")),
                                   downloader.updateInfoFileURL(BundleDownloader::archiveDownloadKey(url, "2.0.0")),
                                   downloader.tempDataFileURL(BundleDownloader::archiveDownloadKey(url, "2.0.1")),
                                   downloader.updateInfoFileURL(BundleDownloader::archiveDownloadKey(url, "2.0.1"))};
  for (const auto& file : kept) ASSERT_TRUE(fs::exists(file)) << file;
  EXPECT_EQ(readFile(kept[1]), "2.0.0");
  EXPECT_EQ(readFile(kept[3]), "2.0.1");

  for (std::size_t i = 0; i < kept.size(); ++i)
    fs::last_write_time(kept[i], fs::file_time_type::clock::now() - std::chrono::minutes(i < 2 ? 120 : 61));
  EXPECT_TRUE(core->removeDownloadLeftovers());
  EXPECT_EQ(namesIn(documents()), (std::vector<std::string>{kept[2].filename().string(), kept[3].filename().string()}));
}

// Two downloads of one URL and version at once would share the keyed files, so they take turns:
// the answers are held back long enough that both would be in flight together, and both install.
TEST_F(ZipDownload, DownloadsOfTheSameArchiveTakeTurns) {
  const std::string archive = serveArchive("2.0.0.zip");
  service.setSwitch({{"path", "/bundles/2.0.0.zip"}, {"mode", "slow"}, {"delayMs", 300}});
  std::optional<BundleInfo> bundles[2];
  std::exception_ptr failures[2];
  const auto run = [&](int i) { failures[i] = failureOf([&] { bundles[i] = download("2.0.0.zip"); }); };
  std::thread other(run, 0);
  run(1);
  other.join();
  for (int i = 0; i < 2; ++i) {
    ASSERT_FALSE(failures[i]) << describeFailure(failures[i]);
    ASSERT_TRUE(bundles[i]);
    EXPECT_EQ(bundles[i]->getChecksum(), sha(archive));
    EXPECT_EQ(readFile(box.bundles() / bundles[i]->getId() / "assets" / "app.js"), varied(40000));
  }
  EXPECT_NE(bundles[0]->getId(), bundles[1]->getId());
}

}  // namespace
}  // namespace updater::test
