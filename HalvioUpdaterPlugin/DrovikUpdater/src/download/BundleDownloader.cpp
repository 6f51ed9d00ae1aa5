// What the two downloads share: the free-space check, the temporary files of an archive download,
// the merge of a received body into its partial file, and the questions about files already on the
// device (the builtin bundle and the content-hash cache).
#include "updater/download/BundleDownloader.h"

#include "updater/FileDescriptor.h"
#include "updater/crypto/Checksum.h"
#include "updater/crypto/CryptoCipher.h"
#include "updater/download/ContentCache.h"
#include "updater/download/DeltaCache.h"
#include "updater/CustomError.h"
#include "updater/TempFile.h"

#include <platform/Container.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace updater {
namespace {

std::string describe(const std::exception& failure) { return failure.what(); }

}  // namespace

BundleDownloader::BundleDownloader(std::shared_ptr<Settings> settings, std::shared_ptr<const Callbacks> callbacks,
                                   std::shared_ptr<BundleStore> store, std::shared_ptr<ServiceClient> client,
                                   std::shared_ptr<StatisticsQueue> statistics)
    : settings_(std::move(settings)),
      callbacks_(std::move(callbacks)),
      store_(std::move(store)),
      client_(std::move(client)),
      statistics_(std::move(statistics)),
      manifestDownloadQueue_("org.halvio.updater.manifestDownload", ServiceClient::manifestConcurrency()) {}

void BundleDownloader::sendStats(const std::string& action, const std::optional<std::string>& versionName,
                                 const std::optional<std::string>& oldVersionName) {
  statistics_->sendStats(action, versionName, oldVersionName);
}

// The mutex guards the hook because it may be set on one thread while another fetches it.
void BundleDownloader::setLinksFinishingHook(std::function<void()> hook) {
  std::lock_guard lock(hookMutex_);
  linksHook_ = std::move(hook);
}

// Returns a copy, so the caller runs the hook without holding the mutex and a hook set meanwhile
// does not disturb the call. The copy is empty if none was set, so test it before calling.
std::function<void()> BundleDownloader::linksHook() const {
  std::lock_guard lock(hookMutex_);
  return linksHook_;
}

// Saves the record of a completed bundle. If the commit fails, the bundle's folder is deleted, the
// record is stored again with the ERROR status and cannotWrite is thrown, so no finished folder
// stays behind without a record that says so.
BundleInfo BundleDownloader::storeFinished(const BundleInfo& record) {
  const auto change = store_->recordChange(record);
  if (!change) return record;  // logged; the bundle stays as a record that could not be saved would leave it
  const auto outcome = store_->commit({*change});
  if (outcome) return record;
  std::error_code ec;
  // The error code keeps a failed deletion from throwing, which would skip storeFailed and hide
  // the real cause.
  fs::remove_all(settings_->bundlesRoot() / record.getId(), ec);
  storeFailed(record);
  throw CustomError(CustomError::Kind::cannotWrite, BundleStore::kNotWrittenMessage + outcome.notWritten.value_or(""));
}

// Stores a copy of the record with the ERROR status and returns that copy; the record passed in is
// unchanged. The bounding of failed records runs after the save, so it takes the new one into
// account.
BundleInfo BundleDownloader::storeFailed(const BundleInfo& record) {
  const BundleInfo failed = record.setStatus(plainText(BundleStatus::ERROR));
  store_->saveBundleInfo(failed.getId(), failed);
  store_->boundFailedRecords();
  return failed;
}

// The key is processed before any setting is touched, so if that throws, the previous key,
// fingerprint and key id stay together. The three belong to one key and must change together.
void BundleDownloader::configurePublicKey(const std::string& text) {
  const auto configured = CryptoCipher::configurePublicKey(text, log());
  settings_->setPublicKey(configured.publicKey);
  settings_->setPublicKeyFingerprint(configured.fingerprint);
  settings_->setCachedKeyId(configured.keyId);
}

// An override from the settings replaces the nominal need entirely; it is not added to it. The
// result is not yet doubled: checkDiskSpace does that.
std::int64_t BundleDownloader::spaceNeed(std::int64_t nominal) const {
  return settings_->spaceNeedOverride().value_or(nominal);
}

// Throws insufficientDiskSpace when less than twice the required size is free. With 50,000,000
// bytes required, 100,000,000 must be free, and 99,999,999 is refused. The check is skipped when
// no documents folder is set, and an unknown amount of free space lets the download go on.
void BundleDownloader::checkDiskSpace(std::int64_t required) {
  if (settings_->documentsDir().empty()) return;
  const auto free = platform::freeSpace(settings_->documentsDir());
  if (!free) {
    log().warn("Could not determine free disk space, proceeding with download");
    return;
  }
  // Negative sizes become 0 before the cast; as an unsigned number, -1 would turn into an enormous
  // need and refuse the download.
  const auto needed = static_cast<std::uint64_t>(std::max<std::int64_t>(0, required)) * 2;
  if (*free >= needed) return;
  log().error("Insufficient disk space. Available: " + std::to_string(*free) + ", Required: " + std::to_string(needed));
  sendStats("insufficient_disk_space");
  throw CustomError(CustomError::Kind::insufficientDiskSpace);
}

// Names the temporary files of one archive download. The same URL and version give the same key,
// so a later attempt finds the earlier partial file, while a new version at the same URL gets
// files of its own.
std::string BundleDownloader::archiveDownloadKey(const std::string& url, const std::string& version) {
  CryptoCipher::RunningChecksum checksum;
  checksum.update(url.data(), url.size());
  // One byte between the two texts marks where the URL ends, so the pairs "a", "bc" and "ab", "c"
  // do not hash the same input.
  checksum.update("", 1);
  checksum.update(version.data(), version.size());
  return checksum.finish().substr(0, 16);
}

fs::path BundleDownloader::tempDataFileURL(const std::string& key) const {
  return settings_->documentsDir() / ("package_" + key + ".tmp");
}
fs::path BundleDownloader::updateInfoFileURL(const std::string& key) const {
  return settings_->documentsDir() / ("update_" + key + ".dat");
}

// Creates whichever of the two files is missing, empty, and leaves existing ones alone, so the
// bytes of an interrupted download survive. A failure is only logged; the caller is not told.
void BundleDownloader::ensureDownloadTempFiles(const std::string& key) {
  const std::pair<fs::path, const char*> files[] = {{tempDataFileURL(key), "Cannot ensure temp data file exists"},
                                                    {updateInfoFileURL(key), "Cannot ensure update info file exists"}};
  for (const auto& [file, message] : files) {
    std::error_code ec;
    // symlink_status looks at the name itself, not at what it points to, so a dangling link counts
    // as present. The flags below refuse to open through a link or to take over a file that
    // appeared after this check.
    if (fs::exists(fs::symlink_status(file, ec))) continue;
    const FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
      log().error(message);
      log().debug("Path: " + file.string());
    }
  }
}

// Removes the partial data and its version note together, since they describe the same download.
// Files already gone are no error, and a failure on the first does not keep the second from being
// tried.
void BundleDownloader::deleteDownloadTempFiles(const std::string& key) {
  const std::pair<fs::path, const char*> files[] = {{tempDataFileURL(key), "Could not delete temp data file"},
                                                    {updateInfoFileURL(key), "Could not delete update info file"}};
  for (const auto& [file, message] : files) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    // remove also returns false, without an error, when the file vanished after the check above;
    // only a real error is logged.
    if (!fs::remove(file, ec) && ec) {
      log().error(message);
      log().debug("Path: " + file.string() + ", Error: " + ec.message());
    }
  }
}

// Writes the version to a temporary file and then commits it over the note, so a half-written
// version is not left under the final name. Failures are logged and swallowed: losing the note
// must not stop the download.
void BundleDownloader::saveDownloadProgressVersion(const std::string& version, const std::string& key) {
  try {
    TempFile file = TempFile::beside(settings_->documentsDir(), "update_" + key + ".", ".tmp");
    file.write(version.data(), version.size());
    file.commit(updateInfoFileURL(key));
  } catch (const std::exception& failure) {
    log().error("Failed to save download progress");
    log().debug("Error: " + describe(failure));
  }
}

// Returns the text "nil" when the note cannot be opened. A note just created by
// ensureDownloadTempFiles is empty and gives an empty string instead, so callers have to tell the
// two apart.
std::string BundleDownloader::readDownloadProgressVersion(const std::string& key) const {
  std::ifstream in(updateInfoFileURL(key), std::ios::binary);
  if (!in) return "nil";
  std::ostringstream text;
  text << in.rdbuf();
  return in.bad() ? "nil" : text.str();
}

// Gives the number of bytes already in the partial file. A missing file is the normal start and
// gives 0 silently; other errors also give 0 but are logged, so the caller cannot tell them from
// an empty file.
std::int64_t BundleDownloader::downloadedTempDataSize(const std::string& key) const {
  std::error_code ec;
  const auto size = fs::file_size(tempDataFileURL(key), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return 0;
    log().error("Could not retrieve download progress size");
    log().debug("Error: " + ec.message());
    return 0;
  }
  return static_cast<std::int64_t>(size);
}



// Keeps the manifest's order and any repeated entries. Each entry may cost the hashing of a
// builtin file, so the time grows with the size of the files, not just their number.
std::vector<ManifestEntry> BundleDownloader::findMissingManifestEntries(const std::vector<ManifestEntry>& entries,
                                                                     const std::string& sessionKey) const {
  std::vector<ManifestEntry> missing;
  for (const auto& entry : entries)
    if (!isManifestFileReusable(entry.file_name, entry.file_hash, sessionKey)) missing.push_back(entry);
  return missing;
}

nlohmann::ordered_json BundleDownloader::missingFilesSummary(const std::vector<ManifestEntry>& entries,
                                                          const std::string& sessionKey) const {
  const auto missing = findMissingManifestEntries(entries, sessionKey);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& entry : missing) list.push_back(entry.toDict());
  // Pairs that begin with a string make this list a JSON object, not an array. The missing entries
  // are a part of all entries, so the subtraction cannot go below zero: 10 entries with 3 missing
  // give a reusableCount of 7.
  return {{"missing", std::move(list)},
          {"total", entries.size()},
          {"missingCount", missing.size()},
          {"reusableCount", entries.size() - missing.size()}};
}

// The builtin copy, then the content-hash cache, with hashes decrypted when the manifest is keyed.
bool BundleDownloader::isManifestFileReusable(const std::optional<std::string>& fileName,
                                           const std::optional<std::string>& fileHash,
                                           const std::string& sessionKey) const {
  // The cache object is built from the settings on each call, so a key set by configurePublicKey
  // applies from the next call on.
  return ContentCache(settings_->cacheFolder(), settings_->builtinFolder(), settings_->publicKey(), log())
      .isManifestFileReusable(fileName, fileHash, sessionKey);
}

// Returns at once and does the work on a background queue. The id, manifest and session key are
// therefore held by the task itself, as the caller's variables may be gone when it runs.
void BundleDownloader::schedulePopulateDeltaCache(const std::string& id,
                                                  std::optional<std::vector<ManifestEntry>> manifest,
                                                  std::string sessionKey) {
  platform::dispatch::globalQueue(platform::dispatch::QoS::Utility)
      .async([weak = weak_from_this(), id, manifest = std::move(manifest), sessionKey = std::move(sessionKey)] {
        // The weak pointer lets a waiting task not keep the downloader alive. Once locked, it
        // stays alive until the task ends, which the references to its logger and settings below
        // depend on.
        const auto self = weak.lock();
        if (!self) return;
        // Its copies being written are no leftovers.
        const RunningDownload running(*self);
        Logger& log = self->log();
        // The bundle may have been removed while the task was waiting, so its folder is looked up
        // now and not when the task was scheduled.
        const auto folder = self->store_->getBundleDirectory(id);
        if (!folder) {
          log.debug("Skip delta cache population: bundle dir missing");
          return;
        }
        const fs::path& builtin = self->settings_->builtinFolder();
        const ContentCache cache(self->settings_->cacheFolder(), builtin, self->settings_->publicKey(), log);
        DeltaCache::populateDeltaCache(*folder, cache, builtin, DeltaCache::buildManifestLookup(manifest, sessionKey, cache),
                                       log);
      });
}

}  // namespace updater
