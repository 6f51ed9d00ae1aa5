// The archive download: fetched into Documents/package_<key>.tmp, decrypted, checksummed, judged
// against the offered checksum, and only then unpacked and installed. The key is the URL's and
// version's, so a call after an interrupted one asks for the rest of what that one kept.
#include "updater/download/BundleDownloader.h"

#include "updater/records/BundleId.h"
#include "updater/ChunkBuffer.h"
#include "updater/crypto/CryptoCipher.h"
#include "updater/CustomError.h"
#include "updater/DomainError.h"
#include "updater/install/BundleInstaller.h"
#include "updater/download/ChecksumRefusal.h"
#include "updater/download/ChecksumVerdict.h"
#include "updater/download/ContentCache.h"
#include "updater/download/DeltaCache.h"
#include "updater/download/ResumableFetch.h"
#include "StreamedBodies.h"
#include "updater/FileDescriptor.h"
#include "updater/TempFile.h"

#include <platform/Container.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <vector>

namespace fs = std::filesystem;

namespace updater {
namespace {

constexpr std::int64_t kArchiveSpaceNeed = 52'428'800;

std::string describe(const std::exception& failure) { return failure.what(); }

void removeQuietly(const fs::path& file) {
  std::error_code ignored;
  fs::remove(file, ignored);
}

}  // namespace

BundleInfo BundleDownloader::downloadZipBundle(const std::string& url, const std::string& version,
                                               const std::string& sessionKey, const ChecksumVerdict::Offer& offer,
                                               const std::optional<std::string>& link,
                                               const std::optional<std::string>& comment, Deadline deadline) {
  if (auto hook = callbacks_->beforeDownload()) hook();
  const RunningDownload running(*this);
  // An offer the key cannot vouch for is refused before a byte is fetched.
  const ChecksumVerdict verdict(ChecksumVerdict::Kind::archive, offer, settings_->publicKey(), log());
  const std::string id = randomBundleId(10);
  const std::string key = archiveDownloadKey(url, version);
  const auto turn = archiveKeys_.take(key);
  if (readDownloadProgressVersion(key) != version) deleteDownloadTempFiles(key);
  ensureDownloadTempFiles(key);
  saveDownloadProgressVersion(version, key);
  const std::int64_t need = spaceNeed(kArchiveSpaceNeed);
  checkDiskSpace(need);
  const std::int64_t offset = downloadedTempDataSize(key);

  const BundleInfo downloading(id, version, BundleStatus::DOWNLOADING, settings_->clock()->wallNow(), "", link,
                               comment);
  const auto storeFailedWith = [&](const std::string& checksum) { storeFailed(downloading.setChecksum(checksum)); };
  store_->saveBundleInfo(id, downloading);
  sendStats("download_zip_start", version, "");
  if (offset == 0) callbacks_->emitDownloadProgress(id, 0, true, std::nullopt);
  if (offset > 0) log().info("Resuming download at byte " + std::to_string(offset));

  const fs::path tempData = tempDataFileURL(key);
  // A fresh body is received beside the partial, so that it becomes the partial by a rename, and
  // hashed on the way when no decryption will change it. The start-up clean-up takes the file
  // should the process die.
  const fs::path transfer = settings_->documentsDir() / ("package_" + key + ".transfer.tmp");
  const bool plainBody = settings_->publicKey().empty() || sessionKey.empty();
  std::optional<HashingFileSink> hashing;
  if (offset == 0 && plainBody) hashing.emplace(transfer);
  bool hashedOnTheWay = false;
  try {
    ResumableFetch fetch(*client_, url, tempData, true);
    fetch.until(deadline);
    fetch.keepFree(static_cast<std::uint64_t>(std::max<std::int64_t>(0, need)));
    auto fetched = fetch.run("download " + version, transfer, hashing ? &*hashing : nullptr);
    if (fetched.outcome == ResumableFetch::Outcome::rangeComplete) {
      // The server has nothing past the partial's end: it is the whole archive or some other
      // file's bytes, which only the checksum could tell. The archive is fetched whole instead.
      log().warn("Nothing to resume past byte " + std::to_string(offset) + "; downloading the archive whole");
      removeQuietly(tempData);
      if (plainBody) hashing.emplace(transfer);
      ResumableFetch whole(*client_, url, tempData, true, false);
      whole.until(deadline);
      whole.keepFree(static_cast<std::uint64_t>(std::max<std::int64_t>(0, need)));
      fetched = whole.run("download " + version, transfer, hashing ? &*hashing : nullptr);
    }
    hashedOnTheWay = hashing && fetched.throughSink && fetched.outcome == ResumableFetch::Outcome::received;
    switch (fetched.outcome) {
      case ResumableFetch::Outcome::received:
        break;
      case ResumableFetch::Outcome::timedOut:
        throw DomainError(HttpError::domain, HttpError::timedOut, "Timed out downloading bundle from " + url);
      case ResumableFetch::Outcome::transportFailed:
        log().error("Download failed");
        throw DomainError(HttpError::domain, fetched.error->code, fetched.error->description);
      case ResumableFetch::Outcome::rangeComplete:
      case ResumableFetch::Outcome::statusRefused: {
        log().error("Download failed");
        const int status = fetched.outcome == ResumableFetch::Outcome::rangeComplete ? 416 : fetched.status;
        throw DomainError("DownloadError", status, "Download request failed with status code " + std::to_string(status));
      }
      case ResumableFetch::Outcome::missing:
        throw DomainError("DownloadError", 1, "Downloaded file is missing at " + tempData.string());
      case ResumableFetch::Outcome::outOfSpace:
        // Nothing of it stays, so the space is back for the records and the page.
        deleteDownloadTempFiles(key);
        log().error("Download of " + version + " stopped: " + fetched.spaceProblem);
        sendStats("insufficient_disk_space");
        throw CustomError(CustomError::Kind::insufficientDiskSpace,
                          "Not enough disk space to download " + version + ": " + fetched.spaceProblem);
    }
  } catch (const std::exception& failure) {
    log().error("Failed to download bundle");
    log().debug("Error: " + describe(failure));
    storeFailedWith("");
    throw;
  }
  callbacks_->emitDownloadProgress(id, 70, true, std::nullopt);
  log().info("Download complete");

  const fs::path unpackSource = settings_->documentsDir() / id;
  try {
    CryptoCipher::decryptFile(tempData, settings_->publicKey(), sessionKey, log());
    ContentCache::moveFile(tempData, unpackSource);
  } catch (const std::exception& failure) {
    log().error("Failed to decrypt file");
    log().debug("Error: " + describe(failure));
    storeFailedWith("");
    deleteDownloadTempFiles(key);
    throw;
  }

  const std::string checksum = hashedOnTheWay ? hashing->checksum() : CryptoCipher::calcChecksum(unpackSource, log());
  CryptoCipher::logChecksumInfo("Calculated bundle checksum", checksum, log());
  try {
    verdict.checkArchive(checksum);
  } catch (const ChecksumRefusal&) {
    // Refused before anything is unpacked: the archive, its partial and its record go.
    removeQuietly(unpackSource);
    deleteDownloadTempFiles(key);
    store_->discardRefusedBundle(id);
    throw;
  }
  log().info("Downloading: 80% (unzipping)");

  BundleInstaller::Hooks hooks;
  hooks.sendStats = [this](const std::string& action) { sendStats(action, std::nullopt, ""); };
  hooks.reportProgress = [this, &id](int percent) {
    settings_->setUnzipPercent(percent);
    callbacks_->emitDownloadProgress(id, percent, false, std::nullopt);
  };
  std::shared_ptr<DeltaCache::Linker> linker;
  try {
    // The files get their cache entries while the rest of the archive is unpacked.
    linker = std::make_shared<DeltaCache::Linker>(settings_->cacheFolder(), settings_->builtinFolder(), log());
    hooks.fileWritten = [&linker](const std::shared_ptr<const FileDescriptor>& bundleFolder,
                                  const BundleInstaller::UnpackedFile& file) { linker->add(bundleFolder, file); };
    BundleInstaller(log(), settings_->libraryDir(), std::move(hooks))
        .unzipBundle(unpackSource, id, settings_->bundlesRoot(), true);
  } catch (const std::exception& failure) {
    if (linker) linker->abandon();
    log().error("Failed to unzip file");
    log().debug("Error: " + describe(failure));
    storeFailedWith(checksum);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(unpackSource, ec)) && !fs::remove(unpackSource, ec) && ec) {
      log().error("Could not delete failed zip");
      log().debug("Path: " + unpackSource.string() + ", Error: " + ec.message());
    }
    deleteDownloadTempFiles(key);
    throw;
  }

  // A bundle with nothing to show never becomes one that could be staged or set.
  if (!BundleStore::holdsIndex(settings_->bundlesRoot() / id)) {
    linker->abandon();
    log().error("Downloaded bundle has no index.html: " + id);
    std::error_code ec;
    fs::remove_all(settings_->bundlesRoot() / id, ec);
    storeFailedWith(checksum);
    deleteDownloadTempFiles(key);
    throw DomainError("DownloadError", 2, kNoIndexMessage);
  }

  // The last entries are made in the background, the downloader held meanwhile as a population
  // holds it. They count as a running download until they are made: the leftovers pass would take
  // a copy being written for one a killed download left.
  auto linking = std::make_shared<RunningDownload>(*this);
  platform::dispatch::globalQueue(platform::dispatch::QoS::Utility)
      .async([self = shared_from_this(), linker = std::move(linker), linking]() mutable {
        if (auto hook = self->linksHook()) hook();
        linker->finish();
        linking.reset();
      });
  callbacks_->emitDownloadProgress(id, 90, false, std::nullopt);
  log().info("Downloading: 90% (wrapping up)");

  // Installed, and verified by the key the verdict was made with (or by none).
  BundleInfo pending = downloading.setChecksum(checksum)
                           .setStatus(plainText(BundleStatus::PENDING))
                           .setVerifiedKey(verdict.verifiedKey());
  try {
    pending = storeFinished(pending);
  } catch (const CustomError&) {
    deleteDownloadTempFiles(key);
    throw;
  }
  deleteDownloadTempFiles(key);
  sendStats("download_zip_complete", version, "");
  callbacks_->emitDownloadProgress(id, 100, false, pending);
  log().info("Downloading: 100% (complete)");
  return pending;
}

}  // namespace updater
