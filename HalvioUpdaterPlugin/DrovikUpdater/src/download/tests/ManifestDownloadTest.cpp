// The file-by-file download against the local update service: reuse before transfer, resumption
// by range, Brotli, encryption, verification and the errors that end a download.
#include "updater/testing/DownloadTestSupport.h"

#include "updater/crypto/CryptoCipher.h"

#include <thread>

namespace updater::test {
namespace {

class ManifestDownload : public DownloadTest {
 protected:
  // Serves `content` as files/<path> and returns its entry (hash of `finalContent`, default the
  // content itself).
  ManifestEntry serve(const std::string& fileName, const std::string& content,
                      std::optional<std::string> finalContent = std::nullopt) {
    writeFile(service.root() / "files" / fileName, content);
    return {fileName, sha(finalContent.value_or(content)), service.url("/files/" + fileName)};
  }

  // With a public key the bundle's checksum must be present and signed, though nothing is
  // compared with it: offered one here.
  BundleInfo download(const std::vector<ManifestEntry>& manifest, const std::string& sessionKey = "") {
    const ChecksumVerdict::Offer offer{core->publicKey().empty() ? "" : signedSha("the bundle")};
    return core->downloadManifest(manifest, "3.0.0", sessionKey, offer, std::nullopt, std::string("c"));
  }

  std::exception_ptr failedDownload(const std::vector<ManifestEntry>& manifest, const std::string& sessionKey = "") {
    return failureOf([&] { download(manifest, sessionKey); });
  }

  // `files` and the page a bundle must have at its top, for the tests of other files.
  std::vector<ManifestEntry> withIndex(std::vector<ManifestEntry> files) {
    files.push_back(serve("index.html", "<html>page</html>"));
    return files;
  }

  // The entry of a served file with its hash signed, as the service sends it to a keyed engine.
  ManifestEntry serveSigned(const std::string& fileName, const std::string& content) {
    ManifestEntry entry = serve(fileName, content);
    entry.file_hash = signedSha(content);
    return entry;
  }

  fs::path partialOf(const ManifestEntry& entry) {
    return ContentCache::partialFileURL(cacheFolder(), *entry.file_hash, *entry.file_name);
  }

  // The one record there is, and its folder.
  BundleInfo onlyRecord() {
    const auto all = core->listBundles(true);
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? BundleInfo("none", "", BundleStatus::ERROR, "", "") : all[0];
  }

  // A bundle refused for a file's hash or signature leaves no record and no folder.
  void expectRefusedAndGone() {
    EXPECT_TRUE(core->listBundles(true).empty());
    EXPECT_TRUE(namesIn(box.bundles()).empty());
  }

  std::string rangeOf(const std::string& path) {
    const json request = service.lastRequest(path);
    return request.is_object() ? request["headers"].value("Range", "") : "<no request>";
  }
};

TEST_F(ManifestDownload, InstallsPlainAndBrotliFilesAndCachesThem) {
  const std::string app = varied(150000);
  const std::vector<ManifestEntry> manifest{serve("index.html", "<html>3</html>"),
                                            serve("assets/app.js.br", brotli(app), app),
                                            serve("assets/img/logo.svg", "<svg/>")};
  const BundleInfo bundle = download(manifest);

  EXPECT_EQ(bundle.getStatus(), "pending");
  EXPECT_EQ(bundle.getChecksum(), "");
  EXPECT_EQ(bundle.getComment(), std::optional<std::string>("c"));
  const fs::path folder = box.bundles() / bundle.getId();
  EXPECT_EQ(readFile(folder / "index.html"), "<html>3</html>");
  EXPECT_EQ(readFile(folder / "assets" / "app.js"), app) << "stored under its name without .br";
  EXPECT_FALSE(fs::exists(folder / "assets" / "app.js.br"));
  EXPECT_EQ(readFile(folder / "assets" / "img" / "logo.svg"), "<svg/>");
  EXPECT_EQ(readFile(cacheFolder() / (sha(app) + "_app.js")), app);
  EXPECT_TRUE(fs::exists(cacheFolder() / (sha("<svg/>") + "_logo.svg")));
  for (const auto& name : namesIn(cacheFolder()))
    EXPECT_FALSE(name.starts_with("partial_") || name.starts_with("work_")) << name;
  EXPECT_EQ(rangeOf("/files/index.html"), "");
  // An entry and the bundle's file may be one file under two names; either outlives the other.
  fs::remove(cacheFolder() / (sha("<svg/>") + "_logo.svg"));
  EXPECT_EQ(readFile(folder / "assets" / "img" / "logo.svg"), "<svg/>");

  const auto actions = actionsUntil("download_manifest_complete");
  EXPECT_NE(std::find(actions.begin(), actions.end(), "download_manifest_start"), actions.end());

  // A second install of the same manifest fetches nothing.
  const int fetched = service.requestCount("/files/assets/app.js.br");
  const BundleInfo again = download(manifest);
  EXPECT_EQ(readFile(box.bundles() / again.getId() / "assets" / "app.js"), app);
  EXPECT_EQ(service.requestCount("/files/assets/app.js.br"), fetched);
  EXPECT_TRUE(logged("downloadManifest assets/app.js.br copy from cache " + again.getId()));
}

TEST_F(ManifestDownload, ProgressRunsFromTenToSeventyBetweenZeroAndHundred) {
  struct Case {
    int files;
    std::vector<int> middle;
  };
  std::vector<int> eachOnce;  // many files share a percentage: it is reported once
  for (int p = 10; p <= 70; ++p) eachOnce.push_back(p);
  for (const Case& c : {Case{4, {25, 40, 55, 70}}, Case{3, {29, 49, 70}}, Case{300, eachOnce}}) {
    SCOPED_TRACE(c.files);
    mainLoop.drain();
    const std::size_t before = progress->reports().size();
    std::vector<ManifestEntry> manifest;
    // The first file is the bundle's page.
    for (int i = 0; i < c.files; ++i)
      manifest.push_back(serve(i == 0 ? "index.html" : "f" + std::to_string(c.files) + "_" + std::to_string(i),
                               varied(5000, i + c.files)));
    const BundleInfo bundle = download(manifest);
    auto seen = percents();
    seen.erase(seen.begin(), seen.begin() + static_cast<long>(before));
    ASSERT_EQ(seen.size(), c.middle.size() + 2);
    EXPECT_EQ(seen.front(), 0);
    EXPECT_EQ(seen.back(), 100);
    std::vector<int> middle(seen.begin() + 1, seen.end() - 1);
    EXPECT_EQ(middle, c.middle);
    ASSERT_TRUE(progress->reports().back().bundle);
    EXPECT_EQ(progress->reports().back().bundle->getId(), bundle.getId());
  }
}

TEST_F(ManifestDownload, BuiltinAndCachedFilesAreNeverRequested) {
  writeFile(builtin() / "assets" / "vendor.js", "vendor");
  const std::string cached = varied(3000);
  writeFile(cacheFolder() / (sha(cached) + "_lib.js.br"), cached);
  const std::vector<ManifestEntry> manifest{serve("assets/vendor.js", "vendor"),
                                            serve("assets/lib.js.br", brotli(cached), cached),
                                            serve("index.html", "<html/>")};
  const BundleInfo bundle = download(manifest);
  const fs::path folder = box.bundles() / bundle.getId();
  EXPECT_EQ(readFile(folder / "assets" / "vendor.js"), "vendor");
  EXPECT_EQ(readFile(folder / "assets" / "lib.js"), cached);
  EXPECT_EQ(service.requestCount("/files/assets/vendor.js"), 0);
  EXPECT_EQ(service.requestCount("/files/assets/lib.js.br"), 0);
  EXPECT_EQ(service.requestCount("/files/index.html"), 1);
  EXPECT_TRUE(logged("downloadManifest assets/vendor.js using builtin file " + bundle.getId()));
  EXPECT_FALSE(fs::exists(cacheFolder() / (sha("vendor") + "_vendor.js"))) << "reused files are not cached again";

  // The reuse query of the service client sees the same two files.
  EXPECT_TRUE(core->isManifestFileReusable(manifest[0].file_name, manifest[0].file_hash, ""));
  EXPECT_TRUE(core->isManifestFileReusable(manifest[1].file_name, manifest[1].file_hash, ""));
}

// A cache entry with the right name and other bytes (a poisoned or rotted one) is hashed before it
// is reused: it is removed, the real file is fetched, and the cache then holds the real bytes.
TEST_F(ManifestDownload, APoisonedCacheEntryIsDroppedAndTheRealFileFetched) {
  const std::string real = varied(5000);
  const struct {
    const char* fileName;
    std::string served;
    std::vector<std::string> poisoned;  // entry names given other bytes
  } cases[] = {
      {"assets/app.js", real, {sha(real) + "_app.js"}},
      {"assets/lib.js.br", brotli(real), {sha(real) + "_lib.js", sha(real) + "_lib.js.br"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fileName);
    for (const auto& name : c.poisoned) writeFile(cacheFolder() / name, "alert('not the bundle')");
    const BundleInfo bundle = download(withIndex({serve(c.fileName, c.served, real)}));
    const std::string stored = std::string(c.fileName).ends_with(".br")
                                   ? std::string(c.fileName).substr(0, std::string(c.fileName).size() - 3)
                                   : std::string(c.fileName);
    EXPECT_EQ(readFile(box.bundles() / bundle.getId() / stored), real);
    EXPECT_EQ(service.requestCount(std::string("/files/") + c.fileName), 1);
    EXPECT_TRUE(logged("Cache entry does not match its hash, removed: " + c.poisoned.front()));
    EXPECT_EQ(readFile(cacheFolder() / c.poisoned.front()), real) << "the fetched file takes the entry's place";
  }
}

// A partial file from an earlier attempt is resumed with "Range: bytes=<n>-"; whatever the answer,
// the SHA-256 decides.
TEST_F(ManifestDownload, PartialFilesAreResumedByRange) {
  const std::string content = varied(50000);
  struct Case {
    const char* name;
    std::string partial;
    json serverSwitch;
  };
  const std::vector<Case> cases{
      {"206 appends", content.substr(0, 1000), nullptr},
      {"416 completes", content, nullptr},
      {"200 replaces",
       "garbage that is not the start",
       {{"path", "/files/data.bin"},
        {"mode", "status"},
        {"status", 200},
        {"body", content},
        {"contentType", "application/octet-stream"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    if (!c.serverSwitch.is_null()) service.setSwitch(c.serverSwitch);
    const ManifestEntry entry = serve("data.bin", content);
    writeFile(partialOf(entry), c.partial);
    const BundleInfo bundle = download(withIndex({entry}));
    EXPECT_EQ(rangeOf("/files/data.bin"), "bytes=" + std::to_string(c.partial.size()) + "-");
    EXPECT_EQ(readFile(box.bundles() / bundle.getId() / "data.bin"), content);
    EXPECT_FALSE(fs::exists(partialOf(entry)));
    fs::remove(cacheFolder() / (sha(content) + "_data.bin"));
  }
  EXPECT_TRUE(logged("Range not satisfiable, using existing partial"));
}

TEST_F(ManifestDownload, AnInterruptedFileResumesWhereItStopped) {
  const std::string content = varied(300000);
  const ManifestEntry entry = serve("big.js", content);
  const std::string current = "Current001";
  box.makeBundleFolder(current);
  core->saveBundleInfo(current,
                       BundleInfo(current, "1.0.0", BundleStatus::SUCCESS, std::chrono::system_clock::now(), ""));
  ASSERT_TRUE(core->set(current));

  service.setSwitch({{"path", "/files/big.js"}, {"mode", "truncate"}, {"bytes", 120000}, {"times", 1}});
  const auto failure = failedDownload({entry});
  EXPECT_EQ(domainOf(failure), HttpError::domain) << describeFailure(failure);
  const auto records = core->listBundles(true);
  EXPECT_TRUE(
      std::any_of(records.begin(), records.end(), [](const BundleInfo& b) { return b.getStatus() == "error"; }));
  EXPECT_EQ(core->getCurrentBundleId(), current);
  const auto kept = fs::file_size(partialOf(entry));
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, content.size());
  const auto actions = actionsUntil("download_manifest_file_fail");
  EXPECT_NE(std::find(actions.begin(), actions.end(), "download_manifest_file_fail"), actions.end());

  const BundleInfo bundle = download(withIndex({entry}));
  EXPECT_EQ(rangeOf("/files/big.js"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(readFile(box.bundles() / bundle.getId() / "big.js"), content);
  EXPECT_EQ(core->getCurrentBundleId(), current);

  // The failed bundle keeps its record and folder for its caller; nothing else is left behind.
  EXPECT_TRUE(core->removeDownloadLeftovers());
  core->cleanupDownloadDirectories(core->bundleIdsToKeep());
  for (const auto& name : namesIn(box.bundles())) EXPECT_TRUE(core->hasBundleInfo(name)) << name;
}

// A Brotli file is decoded as it arrives; what a cut transfer received is still kept, encoded,
// for the next start to resume, whether it was held in memory or had outgrown it.
TEST_F(ManifestDownload, AnInterruptedBrotliFileResumesAndIsDecodedWhole) {
  for (const std::size_t size : {std::size_t{60'000}, std::size_t{900'000}}) {
    SCOPED_TRACE(size);
    const std::string content = varied(size, static_cast<unsigned>(size));
    const std::string packed = brotli(content);
    const std::string name = "big" + std::to_string(size) + ".js.br";
    const ManifestEntry entry = serve(name, packed, content);
    service.reset();
    service.setSwitch({{"path", "/files/" + name}, {"mode", "truncate"}, {"bytes", packed.size() / 2}, {"times", 1}});
    const auto failure = failedDownload({entry});
    EXPECT_EQ(domainOf(failure), HttpError::domain) << describeFailure(failure);
    ASSERT_TRUE(fs::exists(partialOf(entry)));
    const auto kept = fs::file_size(partialOf(entry));
    EXPECT_GT(kept, 0u);
    EXPECT_LT(kept, packed.size());
    EXPECT_EQ(readFile(partialOf(entry)), packed.substr(0, kept));
    const BundleInfo failed = onlyRecord();
    const std::string stored = name.substr(0, name.size() - 3);
    EXPECT_TRUE(namesIn(box.bundles() / failed.getId()).empty()) << "no decoded or received file stays";
    core->saveBundleInfo(failed.getId(), std::nullopt);

    const BundleInfo bundle = download(withIndex({entry}));
    EXPECT_EQ(rangeOf("/files/" + name), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(readFile(box.bundles() / bundle.getId() / stored), content);
    EXPECT_EQ(namesIn(box.bundles() / bundle.getId()), (std::vector<std::string>{stored, "index.html"}));
    EXPECT_FALSE(fs::exists(partialOf(entry)));
    core->saveBundleInfo(bundle.getId(), std::nullopt);
  }
}

// Forms that only the whole file tells apart from a stream, and answers that are no body to
// decode, are judged once they are in.
TEST_F(ManifestDownload, ShortBrotliFormsAndRefusedAnswersAreJudgedWhole) {
  const std::string stored("\x0B\x02\x80hello\x03", 9);
  const BundleInfo bundle = download(withIndex({serve("short.js.br", stored, "hello"), serve("empty.js.br", "", "")}));
  EXPECT_EQ(readFile(box.bundles() / bundle.getId() / "short.js"), "hello");
  EXPECT_EQ(readFile(box.bundles() / bundle.getId() / "empty.js"), "");

  service.setSwitch({{"path", "/files/gone.js.br"}, {"mode", "status"}, {"status", 404}, {"body", "missing"}});
  const ManifestEntry gone = serve("gone.js.br", brotli("x"), "x");
  const auto failure = failedDownload({gone});
  EXPECT_EQ(domainOf(failure), "StatusCodeError") << describeFailure(failure);
  EXPECT_FALSE(fs::exists(partialOf(gone)));
  for (const auto& record : core->listBundles(true)) {
    if (record.getStatus() != "error") continue;
    EXPECT_TRUE(namesIn(box.bundles() / record.getId()).empty());
  }
}

TEST_F(ManifestDownload, ContentThatDoesNotMatchItsHashIsRefused) {
  struct Case {
    const char* name;
    std::string served;
    std::string hash;
    std::string domain;
    bool partialRemoved;
  };
  const std::string content = varied(20000);
  const std::string cut = brotli(content).substr(0, 200);
  std::string upper = sha(content);
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  const std::vector<Case> cases{
      {"wrong.bin", "not what was announced", sha(content), "ChecksumError", true},
      {"upper.bin", content, upper, "ChecksumError", true},
      {"cut.js.br", cut, sha(content), "BrotliDecompressionError", true},
      {"corrupt.js.br", "\xff\xff\xff\xff not brotli", sha(content), "BrotliDecompressionError", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ManifestEntry entry = serve(c.name, c.served);
    entry.file_hash = c.hash;
    const auto failure = failedDownload({entry, serve("index.html", "<html/>")});
    EXPECT_EQ(domainOf(failure), c.domain) << describeFailure(failure);
    EXPECT_EQ(fs::exists(partialOf(entry)), !c.partialRemoved);
    if (c.domain == "ChecksumError") {
      expectRefusedAndGone();
      continue;
    }
    const BundleInfo record = onlyRecord();
    EXPECT_EQ(record.getStatus(), "error");
    std::string stored = c.name;
    if (stored.ends_with(".br")) stored.resize(stored.size() - 3);
    EXPECT_FALSE(fs::exists(box.bundles() / record.getId() / stored));
    core->saveBundleInfo(record.getId(), std::nullopt);
    fs::remove_all(box.bundles() / record.getId());
  }
  const auto actions = actionsUntil("download_manifest_brotli_fail");
  EXPECT_NE(std::find(actions.begin(), actions.end(), "download_manifest_checksum_fail"), actions.end());
}

TEST_F(ManifestDownload, EncryptedFilesAreDecryptedWithTheSessionKey) {
  core->configurePublicKey(serviceKey().publicPem());
  const Bytes aesKey = randomBytes(16), iv = randomBytes(16);
  const auto encrypt = [&](const std::string& plain) {
    const Bytes out = aesEncrypt(bytesOf(plain), aesKey, iv);
    return std::string(out.begin(), out.end());
  };
  const auto signedHash = [&](const std::string& plain) { return hexOf(serviceKey().sign(sha256Of(bytesOf(plain)))); };
  const std::string app = varied(70000);
  ManifestEntry plain = serve("index.html", encrypt("<html>secret</html>"));
  plain.file_hash = signedHash("<html>secret</html>");
  ManifestEntry coded = serve("app.js.br", encrypt(brotli(app)));
  coded.file_hash = signedHash(app);

  const auto wrong = failedDownload({plain, coded}, sessionKeyFor(aesKey, iv, otherKey()));
  EXPECT_TRUE(isCustomError(wrong, CustomError::Kind::cannotDecode)) << describeFailure(wrong);
  std::string why;
  try {
    std::rethrow_exception(wrong);
  } catch (const std::exception& e) {
    why = e.what();
  }
  // The kind's own message, then the file it failed on.
  EXPECT_TRUE(why.starts_with("Decoding the zip failed with this key: The file ") &&
              why.ends_with(" cannot be decrypted with the offered session key"))
      << why;
  expectRefusedAndGone();

  const BundleInfo bundle = download({plain, coded}, sessionKeyFor(aesKey, iv));
  EXPECT_EQ(readFile(box.bundles() / bundle.getId() / "index.html"), "<html>secret</html>");
  EXPECT_EQ(readFile(box.bundles() / bundle.getId() / "app.js"), app);
  EXPECT_EQ(readFile(cacheFolder() / (sha(app) + "_app.js")), app);
  for (const auto& name : namesIn(cacheFolder())) EXPECT_FALSE(name.starts_with("work_")) << name;
  // Every file passed the hash the key signed: the record names the key.
  EXPECT_EQ(core->getBundleInfo(bundle.getId()).verifiedKey(), CryptoCipher::keyFingerprint(serviceKey().publicPem()));
}

// With a public key every file hash must be one the key recovers, whether or not the bundle has a
// session key: a plain hash refuses the bundle before any file is fetched, as a file failing its
// hash does, and leaves nothing behind. The bundle's own checksum must be present and signed.
TEST_F(ManifestDownload, WithAPublicKeyEveryFileHashMustBeSigned) {
  core->configurePublicKey(serviceKey().publicPem());
  const std::string session = sessionKeyFor(randomBytes(16), randomBytes(16));
  const ManifestEntry plain = serve("index.html", "<html/>");
  const ManifestEntry noHash{"b.js", std::nullopt, service.url("/files/b.js")};
  const ManifestEntry notASignature{"c.js", "not a signature", service.url("/files/c.js")};
  ManifestEntry otherKeys = serve("d.js.br", brotli("d"));
  otherKeys.file_hash = hexOf(otherKey().sign(sha256Of(bytesOf("d"))));
  struct Case {
    const char* name;
    std::vector<ManifestEntry> manifest;
    std::string session;
    ChecksumVerdict::Offer offer;
    std::string expected;
    const char* refusedFile;  // the statistic's "<version>:<file>", none for a refused offer
  };
  const std::string signedBundle = signedSha("the bundle");
  const std::vector<Case> cases{
      {"a plain hash", {serveSigned("app.js", "1"), plain}, "", {signedBundle},
       "CustomError Decoding the zip failed with this key", "3.0.0:index.html"},
      {"a plain hash with a session key", {plain}, session, {signedBundle},
       "CustomError Decoding the zip failed with this key", "3.0.0:index.html"},
      {"another key's signature", {otherKeys}, "", {signedBundle}, "CustomError Decoding the zip failed with this key",
       "3.0.0:d.js"},
      {"a missing hash, then one that is no signature", {noHash, notASignature}, session, {signedBundle},
       "CustomError Decoding the zip failed with this key", "3.0.0:c.js"},
      {"no checksum for the bundle", {serveSigned("app.js", "1")}, "", {""}, "ChecksumRefusal missing: Checksum failed",
       nullptr},
      {"an unsigned checksum for the bundle", {serveSigned("app.js", "1")}, "", {sha("the bundle")},
       "ChecksumRefusal undecodable: Decoding the zip failed with this key: The checksum is a plain SHA-256; with \"publicKey\" set, the service must sign it "
       "with its private key",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    const auto failure = failureOf([&] { core->downloadManifest(c.manifest, "3.0.0", c.session, c.offer, std::nullopt, std::nullopt); });
    EXPECT_EQ(describeFailure(failure), c.expected);
    for (const auto& entry : c.manifest) EXPECT_EQ(service.requestCount("/files/" + *entry.file_name), 0);
    expectRefusedAndGone();
    EXPECT_TRUE(namesIn(cacheFolder()).empty());
    if (c.refusedFile) {
      bool sent = false;
      ASSERT_TRUE(eventually([&] {
        for (const auto& event : service.events())
          sent = sent || (event.value("action", "") == "download_manifest_checksum_fail" &&
                          event.value("version_name", "") == c.refusedFile);
        return sent;
      }));
    }
  }

  const BundleInfo bundle = download({serveSigned("index.html", "<html>signed</html>"), serveSigned("app.js", "2")});
  EXPECT_EQ(bundle.getStatus(), "pending");
  EXPECT_EQ(readFile(box.bundles() / bundle.getId() / "index.html"), "<html>signed</html>");
  EXPECT_EQ(readFile(cacheFolder() / (sha("2") + "_app.js")), "2") << "cached under the recovered hash";
}

// Two entries that name one path, each file already in the content-hash cache: the bundle holds
// the files and nothing else (the second entry finds the first's link in place).
TEST_F(ManifestDownload, EntriesNamingOnePathFromTheCacheLeaveNoTemporaryFiles) {
  const ManifestEntry index = serve("index.html", "<html>twice</html>");
  const ManifestEntry script = serve("assets/app.js", varied(5000));
  download({index, script});
  const BundleInfo bundle = download({index, script, index, script, index});
  EXPECT_EQ(bundle.getStatus(), "pending");
  const fs::path folder = box.bundles() / bundle.getId();
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(folder))
    if (!entry.is_directory()) files.push_back(fs::relative(entry.path(), folder).string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"assets/app.js", "index.html"}));
  EXPECT_EQ(readFile(folder / "index.html"), "<html>twice</html>");
}

// A manifest whose files leave nothing to show at the bundle's top is refused once they are in
// place, before the bundle becomes "pending": its folder goes, its record says "error".
TEST_F(ManifestDownload, ABundleWithoutAnIndexIsRefusedOnceItsFilesAreIn) {
  struct Case {
    const char* name;
    std::vector<ManifestEntry> manifest;
  };
  const ManifestEntry app = serve("app.js", "app");
  const std::vector<Case> cases{
      {"an empty manifest", {}},
      {"no index.html", {app}},
      {"index.html only below the top", {serve("sub/index.html", "<html/>")}},
      {"a folder named index.html", {ManifestEntry{"index.html/x.js", sha("app"), app.download_url}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describeFailure(failedDownload(c.manifest)), "ManifestDownloadError 4: The downloaded bundle has no index.html");
    const BundleInfo record = onlyRecord();
    EXPECT_EQ(record.getStatus(), "error");
    EXPECT_TRUE(namesIn(box.bundles()).empty());
    core->saveBundleInfo(record.getId(), std::nullopt);
  }
}

// A stored bundle stands for a manifest only when it holds every file the manifest names, each
// with the manifest's hash, as a download of it would have placed it; with a public key, only
// hashes the key signed name anything.
TEST_F(ManifestDownload, AStoredBundleHoldsAManifestOnlyWithEveryFileAsOffered) {
  const std::string app = varied(20000);
  const ManifestEntry index = serve("index.html", "<html>3</html>");
  const ManifestEntry script = serve("assets/app.js.br", brotli(app), app);
  const ManifestEntry logo = serve("assets/logo.svg", "<svg/>");
  const std::string id = download({index, script, logo}).getId();
  // Beside the bundle, with the content of its index: a name that reaches it leaves the bundle.
  writeFile(box.bundles() / "Sibling001" / "index.html", "<html>3</html>");
  std::string upper = sha("<html>3</html>");
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  const auto with = [](ManifestEntry entry, std::optional<std::string> name, std::optional<std::string> hash) {
    entry.file_name = std::move(name);
    entry.file_hash = std::move(hash);
    return entry;
  };
  struct Case {
    const char* name;
    std::vector<ManifestEntry> manifest;
    bool holds;
  };
  const std::vector<Case> cases{
      {"the manifest it came from", {index, script, logo}, true},
      {"some of its files", {index, logo}, true},
      {"a hash in capitals", {with(index, "index.html", upper)}, true},
      {"other content for one file", {index, with(logo, "assets/logo.svg", sha("<svg>other</svg>"))}, false},
      {"a file it lacks", {index, serve("assets/new.js", "n")}, false},
      {"the decoded file under its own name", {index, with(script, "assets/app.js", sha(app))}, true},
      {"the encoded file's name and the encoded bytes' hash", {index, with(script, "assets/app.js.br", sha(brotli(app)))}, false},
      {"a name that leaves the bundle", {index, with(logo, "../Sibling001/index.html", sha("<html>3</html>"))}, false},
      {"the folder itself", {with(index, "assets/..", sha("<html>3</html>"))}, false},
      {"an entry without a hash", {index, with(logo, "assets/logo.svg", std::nullopt)}, false},
      {"an entry without a name", {index, with(logo, std::nullopt, sha("<svg/>"))}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(core->bundleHoldsManifest(id, c.manifest), c.holds);
  }
  EXPECT_FALSE(core->bundleHoldsManifest("NOSUCHBNDL", {index}));
  // A file changed on disk no longer has the offered hash.
  writeFile(box.bundles() / id / "assets" / "logo.svg", "<svg>changed</svg>");
  EXPECT_FALSE(core->bundleHoldsManifest(id, {index, logo}));

  core->configurePublicKey(serviceKey().publicPem());
  EXPECT_FALSE(core->bundleHoldsManifest(id, {index})) << "a plain hash names nothing to a keyed engine";
  EXPECT_TRUE(core->bundleHoldsManifest(id, {with(index, "index.html", signedSha("<html>3</html>"))}));
  EXPECT_FALSE(core->bundleHoldsManifest(id, {with(index, "index.html", signedSha("<html>other</html>"))}));
  EXPECT_FALSE(core->bundleHoldsManifest(id, {with(index, "index.html", hexOf(otherKey().sign(sha256Of(bytesOf("<html>3</html>")))))}));
}

// A manifest refused before any transfer says so in one line, naming the first file and why; the
// files after it are not each reported again.
TEST_F(ManifestDownload, ARefusalBeforeAnyTransferIsOneLine) {
  core->configurePublicKey(serviceKey().publicPem());
  std::vector<ManifestEntry> manifest;
  for (const char* name : {"index.html", "app.js", "style.css", "logo.svg"}) manifest.push_back(serve(name, name));
  platform::log::Capture capture;
  const auto failure = failedDownload(manifest);
  EXPECT_TRUE(failure);
  const std::string line = "Refused the update 3.0.0 (bundle ";
  const std::string why =
      ") before fetching any file: file \"index.html\": Decoding the zip failed with this key: The file_hash of \"index.html\" is a plain SHA-256; with "
      "\"publicKey\" set, the service must sign it with its private key";
  std::size_t refusals = 0, decryptions = 0, plainLines = 0;
  for (const auto& message : capture.messages()) {
    if (message.find(line) != std::string::npos) {
      ++refusals;
      EXPECT_NE(message.find(why), std::string::npos) << message;
    }
    if (message.find("Checksum decryption failed") != std::string::npos) ++decryptions;
    if (message.find("Checksum is not RSA encrypted") != std::string::npos) ++plainLines;
  }
  std::string all;
  for (const auto& message : capture.messages()) all += message + "\n";
  EXPECT_EQ(refusals, 1u) << all;
  EXPECT_EQ(decryptions, 1u) << "the first file only\n" << all;
  EXPECT_EQ(plainLines, 1u) << "the first file only";
  for (const auto& entry : manifest) EXPECT_EQ(service.requestCount("/files/" + *entry.file_name), 0);
  expectRefusedAndGone();
}

// Entry problems are found before any file is fetched, and leave no bundle folder.
TEST_F(ManifestDownload, BadEntriesFailBeforeAnyTransfer) {
  const ManifestEntry good = serve("index.html", "<html/>");
  const ManifestEntry noUrl{"a.js", sha("a"), std::nullopt};
  const ManifestEntry noHash{"b.js", std::nullopt, service.url("/files/b.js")};
  const ManifestEntry climbing{"../../outside.js", sha("x"), service.url("/files/x")};
  const ManifestEntry absolute{"/etc/outside.js", sha("x"), service.url("/files/x")};
  const ManifestEntry itself{"a/..", sha("x"), service.url("/files/x")};
  struct Case {
    const char* name;
    std::vector<ManifestEntry> manifest;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"missing url", {good, noUrl}, "ManifestEntryError 1: Manifest entry is missing file_name or download_url"},
      {"missing hash, then unsafe path", {noHash, climbing}, "ManifestEntryError 2: Manifest entry is missing file_hash for b.js"},
      {"climbing path", {good, climbing}, "SecurePathError"},
      {"absolute path", {absolute}, "SecurePathError"},
      {"the bundle folder itself", {good, itself}, "SecurePathError"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    const auto failure = failedDownload(c.manifest);
    EXPECT_TRUE(describeFailure(failure).starts_with(c.expected)) << describeFailure(failure);
    EXPECT_EQ(service.requestCount("/files/index.html"), 0);
    const BundleInfo record = onlyRecord();
    EXPECT_EQ(record.getStatus(), "error");
    EXPECT_TRUE(namesIn(box.bundles()).empty()) << "no folder is left, not even the entries' empty ones";
    core->saveBundleInfo(record.getId(), std::nullopt);
  }
  EXPECT_FALSE(fs::exists(box.base().parent_path() / "outside.js"));
  const auto actions = actionsUntil("manifest_path_fail");
  EXPECT_NE(std::find(actions.begin(), actions.end(), "manifest_path_fail"), actions.end());
}

TEST_F(ManifestDownload, TransferFailuresKeepTheirErrors) {
  struct Case {
    const char* name;
    ManifestEntry entry;
    json serverSwitch;
    std::string expected;
  };
  const ManifestEntry file = serve("page.html", "<p/>");
  const std::vector<Case> cases{
      {"not a URL",
       {"page.html", sha("<p/>"), "::not a url"},
       nullptr,
       "ManifestDownloadError 1: Invalid manifest download URL for file page.html: ::not a url"},
      // A URL all the same: its transfer fails, with the transport's own error.
      {"a scheme no transfer speaks",
       {"page.html", sha("<p/>"), "ftp://127.0.0.1/page.html"},
       nullptr,
       std::string(HttpError::domain) + " -1002"},
      {"refused status",
       file,
       {{"path", "/files/page.html"}, {"mode", "status"}, {"status", 500}},
       "StatusCodeError 500: Failed to fetch. Status code (500) invalid for file page.html at url " +
           *file.download_url},
      {"416 without a range",
       file,
       {{"path", "/files/page.html"}, {"mode", "status"}, {"status", 416}},
       "StatusCodeError 416"},
      {"missing file", {"gone.html", sha("x"), service.url("/files/gone.html")}, nullptr, "StatusCodeError 404"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    if (!c.serverSwitch.is_null()) service.setSwitch(c.serverSwitch);
    const auto failure = failedDownload({c.entry});
    EXPECT_TRUE(describeFailure(failure).starts_with(c.expected)) << describeFailure(failure);
    const BundleInfo record = onlyRecord();
    EXPECT_EQ(record.getStatus(), "error");
    EXPECT_TRUE(namesIn(box.bundles()).empty());
    // An error page is no part of the file: nothing is kept to resume from.
    for (const auto& name : namesIn(cacheFolder())) EXPECT_FALSE(name.starts_with("partial_")) << name;
    core->saveBundleInfo(record.getId(), std::nullopt);
  }
}

TEST_F(ManifestDownload, AStalledFileTimesOutAndAFullDiskIsRefused) {
  core->settings().setBlockingWaitOverride(0.3);
  const ManifestEntry entry = serve("slow.js", "x");
  service.setSwitch({{"path", "/files/slow.js"}, {"mode", "stall"}});
  const auto failure = failedDownload({entry});
  EXPECT_EQ(describeFailure(failure), std::string(HttpError::domain) +
                                          " -1001: Timed out downloading manifest file slow.js at url " +
                                          *entry.download_url);
  core->saveBundleInfo(onlyRecord().getId(), std::nullopt);
  service.reset();

  FreeSpaceOverride full(104'857'599);
  EXPECT_TRUE(isCustomError(failedDownload({entry}), CustomError::Kind::insufficientDiskSpace));
  EXPECT_TRUE(core->listBundles(true).empty());
}

// While a download runs, as many of its files are in flight as its width says (every answer is
// held back, so no lane is free for another file) and the queue is that wide; once none runs, the
// queue is as wide as a host's connections.
TEST_F(ManifestDownload, AsManyFilesRunAtOnceAsTheManifestNeeds) {
  for (const int files : {3, 40}) {
    SCOPED_TRACE(files);
    service.reset();
    std::vector<ManifestEntry> manifest;
    for (int i = 0; i < files; ++i) manifest.push_back(serve("w" + std::to_string(i), "w" + std::to_string(i)));
    manifest[0].file_name = "index.html";  // the bundle's page, served as the others are
    const auto inFlight = [&] {
      int count = 0;
      for (int i = 0; i < files; ++i) count += service.requestCount("/files/w" + std::to_string(i));
      return count;
    };
    const int width = BundleDownloader::manifestQueueWidthFor(files, std::thread::hardware_concurrency());
    service.setSwitch({{"path", "/files/"}, {"mode", "stall"}});
    std::exception_ptr failure;
    std::thread running([&] { failure = failedDownload(manifest); });
    EXPECT_TRUE(eventually([&] { return inFlight() >= width; }));
    EXPECT_EQ(core->manifestDownloadQueue().maxConcurrentOperationCount(), width);
    EXPECT_EQ(inFlight(), width);
    service.reset();  // lets the held answers go (and forgets the requests)
    running.join();
    EXPECT_FALSE(failure) << describeFailure(failure);
    EXPECT_EQ(core->manifestDownloadQueue().maxConcurrentOperationCount(), ServiceClient::manifestConcurrency());
  }
}

// After the first failure, files that have not started are skipped.
TEST_F(ManifestDownload, TheFirstFailureStopsFilesNotYetStarted) {
  std::vector<ManifestEntry> manifest{{"missing.js", sha("x"), service.url("/files/missing.js")}};
  const int files = 3 * ServiceClient::manifestConcurrency();
  for (int i = 0; i < files; ++i) manifest.push_back(serve("f" + std::to_string(i), "x" + std::to_string(i)));
  service.setSwitch({{"path", "/files/"}, {"mode", "slow"}, {"delayMs", 100}});
  const auto failure = failedDownload(manifest);
  EXPECT_TRUE(describeFailure(failure).starts_with("StatusCodeError 404")) << describeFailure(failure);
  int fetched = 0;
  for (int i = 0; i < files; ++i) fetched += service.requestCount("/files/f" + std::to_string(i));
  EXPECT_LT(fetched, files);
  service.reset();
}

}  // namespace
}  // namespace updater::test
