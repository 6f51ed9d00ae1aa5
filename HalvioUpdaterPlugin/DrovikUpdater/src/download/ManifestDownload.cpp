// The file-by-file download of a bundle: each file comes from the builtin bundle, the content-hash
// cache or the network (resumed from a partial file with a Range request), is decrypted and
// Brotli-decoded as needed, verified by SHA-256 and then cached. A fresh body that needs no
// decryption is hashed, and decoded, as it arrives; any other file is checked where it lies.
//
// One operation per file runs on manifestDownloadQueue, made only shortly before it can start. The
// first failure wins and stops every file that has not started yet; files already running finish.
// Every entry is checked before any file starts: with a public key, each file hash must be one the
// key recovers. A failed download leaves no bundle folder.
#include "updater/download/BundleDownloader.h"

#include "updater/records/BundleId.h"
#include "updater/crypto/CryptoCipher.h"
#include "updater/CustomError.h"
#include "updater/DomainError.h"
#include "updater/download/BrotliFileDecoder.h"
#include "updater/download/ChecksumRefusal.h"
#include "updater/download/ContentCache.h"
#include "updater/download/ResumableFetch.h"
#include "StreamedBodies.h"
#include "updater/install/SecurePathError.h"
#include "updater/TempFile.h"
#include "updater/records/Text.h"

#include <platform/Container.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace fs = std::filesystem;

namespace updater {
namespace {

constexpr std::int64_t kManifestSpaceNeed = 52'428'800;
constexpr std::int64_t kSpacePerEntry = 102'400;

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown error";
  }
}

std::string forLog(const std::string& text) { return text::escapedForLog(text); }


void removeQuietly(const std::optional<fs::path>& file) {
  std::error_code ignored;
  if (file) fs::remove(*file, ignored);
}

// What every operation of one download shares. The counters are atomic; the first error and the
// progress reports have a lock each, and no two are held at once.
struct SharedState {
  explicit SharedState(int total) : total(total) {}

  void recordError(std::exception_ptr failure, bool replace = false) {
    std::lock_guard lock(errorLock);
    if (replace || !firstError) firstError = std::move(failure);
  }
  std::exception_ptr error() {
    std::lock_guard lock(errorLock);
    return firstError;
  }
  void setFailed() { failed.store(true); }
  bool isFailed() const { return failed.load(); }
  // True for the first caller only: a full disk stops every file then running, and is one event.
  bool firstSpaceProblem() { return !spaceReported.exchange(true); }
  // Counts one more finished file and reports each percentage that the count reaches once, in
  // rising order: many files share one percentage, and each report becomes a page event and, at a
  // multiple of ten, a statistic. Counting needs no lock (files finish by the thousand); reports go
  // out under one, for the counts up to this one that no report covers yet.
  void fileFinished(BundleDownloader& core, const std::string& bundleId) {
    const int done = completed.fetch_add(1) + 1;
    if (percentAt(done) <= reported.load()) return;  // so is every smaller count's
    std::lock_guard lock(reportLock);
    for (; coveredCount < done; ++coveredCount) {
      const int percent = percentAt(coveredCount + 1);
      if (percent <= reported.load()) continue;
      reported.store(percent);
      core.callbacks().emitDownloadProgress(bundleId, percent, false, std::nullopt);
    }
  }
  int percentAt(int count) const {
    const int t = static_cast<int>(static_cast<double>(count) / total * 100);
    return 10 + t * 60 / 100;
  }

  const int total;
  std::atomic<bool> spaceReported{false};
  std::atomic<int> completed{0};
  std::mutex reportLock;
  int coveredCount = 0;  // under reportLock
  std::atomic<int> reported{0};
  std::atomic<bool> failed{false};
  std::mutex errorLock;
  std::exception_ptr firstError;
};

// What the operations of one download have in common.
struct Download {
  std::weak_ptr<BundleDownloader> core;
  std::shared_ptr<SharedState> state;
  std::shared_ptr<const ContentCache> cache;
  std::shared_ptr<const Settings> settings;  // keeps the logger alive
  std::string bundleId;
  std::string version;
  std::string publicKey;  // read once, so every file of the download is checked with the same key
  std::string sessionKey;
  bool encrypted = false;     // the files come encrypted with the session key
  bool signedHashes = false;  // the file hashes are the key's signatures of the SHA-256s
  std::uint64_t keepFree = 0;  // what every transfer leaves free on its disk
  BundleDownloader::Deadline deadline;  // every file's transfer ends there
};

// One file of the manifest, as its operation needs it.
struct WorkItem {
  std::shared_ptr<const Download> download;
  std::optional<fs::path> builtinCandidate;
  std::string expectedHash;
  fs::path destination;
  std::string fileName;
  std::optional<fs::path> cacheCandidate;
  std::optional<fs::path> secondCacheCandidate;
  std::string downloadUrl;
  std::string storedName;
  bool brotli = false;

  const std::string& bundleId() const { return download->bundleId; }
  const std::string& version() const { return download->version; }
  SharedState& state() const { return *download->state; }
  Logger& log() const { return download->settings->logger(); }
};

// The received body turned into the bytes to install (decrypted, Brotli-decoded into place) and
// checked against the expected hash. Each failure removes the received file, which is no file to
// resume from, and sends its statistic.
struct Verified {
  std::filesystem::path file;                // where the verified bytes lie (the destination, when decoded)
  std::optional<std::filesystem::path> workCopy;  // the decrypted copy, when there is one
};

// Refuses bytes whose SHA-256 is not the expected one: the decoded file and the received one go.
void checkAgainstExpected(BundleDownloader& core, const WorkItem& item, const std::string& computed,
                          const fs::path& fetched) {
  Logger& log = item.log();
  CryptoCipher::logChecksumInfo("Calculated checksum", computed, log);
  CryptoCipher::logChecksumInfo("Expected checksum", item.expectedHash, log);
  if (computed == item.expectedHash) return;
  if (item.brotli) removeQuietly(item.destination);
  removeQuietly(fetched);
  core.statistics().sendStats("download_manifest_checksum_fail", item.version() + ":" + item.storedName);
  throw DomainError("ChecksumError", 1,
                    "Computed checksum is not equal to required checksum (" + computed + " != " + item.expectedHash +
                        ") for file " + item.fileName + " at url " + item.downloadUrl);
}

[[noreturn]] void failBrotli(BundleDownloader& core, const WorkItem& item, const fs::path& fetched) {
  removeQuietly(fetched);
  core.statistics().sendStats("download_manifest_brotli_fail", item.version() + ":" + item.storedName);
  throw;
}

Verified decodeAndVerify(BundleDownloader& core, const WorkItem& item, const fs::path& fetched) {
  Logger& log = item.log();
  Verified verified{fetched, std::nullopt};
  try {
    if (item.download->encrypted) {
      // Decryption replaces the copy whole, so it may start as a second name of the received file.
      verified.workCopy = fetched.parent_path() /
                          ("work_" + TempFile::uuidText() + "_" + ContentCache::lastPathComponent(item.fileName));
      ContentCache::shareFileAtomically(fetched, *verified.workCopy);
      try {
        CryptoCipher::decryptFile(*verified.workCopy, item.download->publicKey, item.download->sessionKey, log);
      } catch (...) {
        removeQuietly(fetched);
        core.statistics().sendStats("decrypt_fail", item.version());
        try {
          throw;
        } catch (const CustomError& e) {
          // The kind's own message speaks of a zip; the cause names the file of the manifest.
          if (e.kind() != CustomError::Kind::cannotDecode) throw;
          throw CustomError::withCause(CustomError::Kind::cannotDecode, "The file " + forLog(item.fileName) +
                                                                            " cannot be decrypted with the offered session key");
        }
      }
      verified.file = *verified.workCopy;
    }

    // A Brotli file is decoded into place, checksummed as it is written; any other file holds the
    // bytes to install already and is checksummed where it lies.
    std::string computed;
    if (item.brotli) {
      try {
        computed = BrotliFileDecoder::decompressBrotliFile(verified.file, item.destination, item.fileName, log);
      } catch (...) {
        failBrotli(core, item, fetched);
      }
    } else {
      computed = CryptoCipher::calcChecksum(verified.file, log);
    }

    checkAgainstExpected(core, item, computed, fetched);
  } catch (...) {
    removeQuietly(verified.workCopy);
    throw;
  }
  if (item.brotli) verified.file = item.destination;
  return verified;
}

// Fetches one file into the item's destination, resuming its partial file, then decodes, verifies
// and places it. Throws on failure.
//
// A fresh body streams into a temporary file beside its destination; a resumed one beside its
// partial file, to be appended to it.
void downloadManifestFile(BundleDownloader& core, const WorkItem& item) {
  Logger& log = item.log();
  const std::string& fileName = item.fileName;
  const std::string where = fileName + " at url " + item.downloadUrl;
  const std::string statVersion = item.version() + ":" + fileName;
  const fs::path& cacheFolder = core.settings().cacheFolder();  // made by downloadManifest
  const fs::path partial = ContentCache::partialFileURL(cacheFolder, item.expectedHash, fileName);
  ResumableFetch fetch(core.client(), item.downloadUrl, partial, false, item.download->cache->mayHold(partial));
  fetch.keepFree(item.download->keepFree);
  fetch.until(item.download->deadline);
  const bool ranged = fetch.offset() > 0;
  // Named like a partial, a transfer beside one is removed by a later start's cleanup should the
  // process die; one beside its destination goes with the failed bundle's folder.
  const fs::path transfer =
      ranged ? cacheFolder / ("partial_transfer_" + TempFile::uuidText() + ".tmp")
             : item.destination.parent_path() / (item.destination.filename().string() + "." + TempFile::uuidText() +
                                                 ".download");
  // A fresh body of a file that needs no decryption is checked, and decoded, as it arrives.
  std::optional<HashingFileSink> plain;
  std::optional<BrotliStreamSink> brotli;
  HttpSession::BodySink* sink = nullptr;
  if (!ranged && !item.download->encrypted)
    sink = item.brotli ? static_cast<HttpSession::BodySink*>(&brotli.emplace(item.destination, fileName, transfer, log))
                       : &plain.emplace(transfer);
  const auto fetched = fetch.run("downloadManifestFile " + fileName, transfer, sink);
  // A file decoded past the free space is no broken stream: it says so as the others do.
  if (brotli && brotli->decodingFailure() && fetched.outcome != ResumableFetch::Outcome::outOfSpace) {
    try {
      std::rethrow_exception(brotli->decodingFailure());
    } catch (...) {
      failBrotli(core, item, transfer);
    }
  }
  // Counts the failure and hands it back to throw.
  const auto failed = [&](DomainError failure) {
    core.statistics().sendStats("download_manifest_file_fail", statVersion);
    return failure;
  };
  switch (fetched.outcome) {
    case ResumableFetch::Outcome::received:
      break;
    case ResumableFetch::Outcome::rangeComplete:
      log.debug("Range not satisfiable, using existing partial " + partial.filename().string());
      break;
    case ResumableFetch::Outcome::timedOut:
      throw failed(DomainError(HttpError::domain, HttpError::timedOut, "Timed out downloading manifest file " + where));
    case ResumableFetch::Outcome::transportFailed:
      // The session reads the text as a URL before anything goes out, once for the transfer too.
      if (fetched.error->code == HttpError::badURL)
        throw DomainError("ManifestDownloadError", 1,
                          "Invalid manifest download URL for file " + fileName + ": " + item.downloadUrl);
      log.error("Manifest file download network error");
      log.debug("Bundle: " + item.bundleId() + ", File: " + forLog(fileName) + ", Error: " + fetched.error->description);
      throw failed(DomainError(HttpError::domain, fetched.error->code, fetched.error->description));
    case ResumableFetch::Outcome::statusRefused:
      throw failed(DomainError("StatusCodeError", fetched.status,
                       "Failed to fetch. Status code (" + std::to_string(fetched.status) + ") invalid for file " + where));
    case ResumableFetch::Outcome::missing:
      throw failed(DomainError("ManifestDownloadError", 3, "Manifest file response was empty for " + where));
    case ResumableFetch::Outcome::outOfSpace:
      if (item.state().firstSpaceProblem()) {
        log.error("Download of " + forLog(fileName) + " stopped: " + fetched.spaceProblem);
        core.statistics().sendStats("insufficient_disk_space");
      }
      throw CustomError(CustomError::Kind::insufficientDiskSpace, "Not enough disk space to download " +
                                                                      forLog(item.version()) + ": " + fetched.spaceProblem);
  }
  // A received body is a file the fetch has seen; a partial the server calls complete may be gone.
  if (fetched.outcome == ResumableFetch::Outcome::rangeComplete && !fs::exists(fetched.body))
    throw failed(DomainError("ManifestDownloadError", 3, "Manifest file response was empty for " + where));

  std::optional<Verified> verified;
  try {
    if (plain && fetched.outcome == ResumableFetch::Outcome::received) {
      checkAgainstExpected(core, item, plain->checksum(), fetched.body);
      verified = Verified{fetched.body, std::nullopt};
    } else if (brotli && brotli->decoded()) {
      std::string computed;
      try {
        computed = brotli->commit();
      } catch (...) {
        failBrotli(core, item, transfer);
      }
      checkAgainstExpected(core, item, computed, fetched.body);
      verified = Verified{item.destination, std::nullopt};
    } else {
      verified = decodeAndVerify(core, item, fetched.body);
    }
    // The verified file becomes the bundle's file and the cache entry, under two names.
    const bool moved = ContentCache::placeVerifiedFile(verified->file, item.destination, item.cacheCandidate);
    // What was not moved into place goes: the received file (unless it was the one moved, or the
    // body was decoded as it came and left none) and the decrypted copy (likewise).
    const bool receivedFile = !(brotli && brotli->decoded());
    if (receivedFile && (!moved || verified->workCopy)) removeQuietly(fetched.body);
    if (!moved) removeQuietly(verified->workCopy);
    log.info("Manifest file downloaded and cached");
    log.debug("Bundle: " + item.bundleId() + ", File: " + forLog(fileName) +
              ", Brotli: " + (item.brotli ? "true" : "false") + ", Encrypted: " + (item.download->encrypted ? "true" : "false"));
  } catch (...) {
    log.error("Manifest file download failed");
    log.debug("Bundle: " + item.bundleId() + ", File: " + forLog(fileName) +
              ", Error: " + describe(std::current_exception()));
    if (verified) removeQuietly(verified->workCopy);
    if (!ranged) removeQuietly(transfer);
    throw;
  }
}

void processManifestEntry(const WorkItem& item) {
  const auto core = item.download->core.lock();
  if (!core || item.state().isFailed()) return;
  Logger& log = item.log();
  try {
    std::error_code ec;
    if (item.builtinCandidate && fs::is_regular_file(*item.builtinCandidate, ec) &&
        CryptoCipher::calcChecksum(*item.builtinCandidate, log) == item.expectedHash) {
      ContentCache::copyFileReplacing(*item.builtinCandidate, item.destination);
      log.info("downloadManifest " + forLog(item.fileName) + " using builtin file " + item.bundleId());
    } else if ((item.cacheCandidate &&
                item.download->cache->copyFromCacheIfUsable(*item.cacheCandidate, item.destination, item.expectedHash)) ||
               (item.secondCacheCandidate &&
                item.download->cache->copyFromCacheIfUsable(*item.secondCacheCandidate, item.destination, item.expectedHash))) {
      log.info("downloadManifest " + forLog(item.fileName) + " copy from cache " + item.bundleId());
    } else {
      downloadManifestFile(*core, item);
    }
  } catch (...) {
    const auto failure = std::current_exception();
    item.state().recordError(failure);
    item.state().setFailed();
    log.error("Manifest file download failed: " + forLog(item.fileName));
    log.debug("Bundle: " + item.bundleId() + ", File: " + forLog(item.fileName) + ", Error: " + describe(failure));
    return;
  }
  item.state().fileFinished(*core, item.bundleId());
}

// Leaves the group when the operation is destroyed, whether it ran or was dropped unrun.
struct GroupLeaver {
  explicit GroupLeaver(platform::dispatch::Group& group) : group(group) { group.enter(); }
  ~GroupLeaver() { group.leave(); }
  platform::dispatch::Group& group;
};

// Where a manifest entry's file lies in the bundle folder (`bundleText`, as resolveSecureText
// takes it): its name, without ".br" for a Brotli file. Throws SecurePathError for a name that
// leaves the folder or names the folder itself ("a/..").
std::string destinationIn(const std::string& bundleText, const std::string& fileName) {
  const bool brotli = fileName.ends_with(".br");
  std::string destination =
      resolveSecureText(bundleText, brotli ? std::string_view(fileName).substr(0, fileName.size() - 3) : fileName);
  if (destination == bundleText) throw SecurePathError(SecurePathError::Kind::pathTraversal);
  return destination;
}

// Where one entry's file goes in the bundle, and the builtin file that may stand for it.
struct Placement {
  fs::path destination;
  std::optional<fs::path> builtinCandidate;
};

// The checked entries of one download, handed to the queue a few at a time: a file's operation is
// made when it is near a free slot, and each one that ends adds the next, so what a download holds
// does not grow with its manifest. Files start in the manifest's order; after the first failure
// no further one is added.
struct Feed : std::enable_shared_from_this<Feed> {
  Feed(const std::vector<ManifestEntry>& manifest, std::shared_ptr<const Download> download,
       platform::dispatch::Group& group, platform::dispatch::OperationQueue& queue)
      : manifest(manifest),
        download(std::move(download)),
        group(group),
        queue(queue),
        builtinFolder(this->download->settings->builtinFolder()),
        bundleText(resolveSecurePath(this->download->settings->bundlesRoot() / this->download->bundleId, ".").native()),
        builtinText(builtinFolder.empty() ? bundleText : resolveSecurePath(builtinFolder, ".").native()) {}

  // Where an entry's file goes, and where the builtin file that may stand for it would be, as text.
  struct Resolved {
    std::string destination;
    std::string builtin;
  };
  // Throws SecurePathError for a name that leaves the bundle (or the builtin folder).
  Resolved resolve(const std::string& fileName) const {
    Resolved resolved;
    resolved.destination = destinationIn(bundleText, fileName);
    // Without a builtin folder the name is still checked, against the bundle folder.
    resolved.builtin = resolveSecureText(builtinText, fileName);
    return resolved;
  }

  Placement placementOf(const std::string& fileName) const {
    Resolved resolved = resolve(fileName);
    Placement placement;
    placement.destination = std::move(resolved.destination);
    if (!builtinFolder.empty()) placement.builtinCandidate = std::move(resolved.builtin);
    return placement;
  }

  WorkItem itemAt(std::size_t index) const {
    const ManifestEntry& entry = manifest[index];
    WorkItem item;
    item.download = download;
    item.fileName = *entry.file_name;
    item.downloadUrl = *entry.download_url;
    item.expectedHash = download->signedHashes ? recoveredHashes[index] : *entry.file_hash;
    item.brotli = item.fileName.ends_with(".br");
    item.storedName = item.brotli ? item.fileName.substr(0, item.fileName.size() - 3) : item.fileName;
    std::tie(item.cacheCandidate, item.secondCacheCandidate) = download->cache->cacheCandidates(item.expectedHash, item.fileName);
    Placement placement = placementOf(item.fileName);  // checked before the first file started
    item.destination = std::move(placement.destination);
    item.builtinCandidate = std::move(placement.builtinCandidate);
    return item;
  }

  void start(std::size_t window) {
    std::vector<platform::dispatch::Task> first;
    for (std::size_t i = 0; i < window; ++i)
      if (auto operation = next()) first.push_back(std::move(operation));
    queue.addOperations(std::move(first));
  }

  // The next entry's operation, or none once every entry has one or a file has failed.
  platform::dispatch::Task next() {
    if (download->state->isFailed()) return {};
    const std::size_t index = nextIndex.fetch_add(1);
    if (index >= manifest.size()) return {};
    return [feed = shared_from_this(), index, leaver = std::make_shared<GroupLeaver>(group)] {
      feed->run(index);
    };
  }

  void run(std::size_t index) {
    // The downloader outlives the call: the queue the next operation goes to is its own.
    const auto core = download->core.lock();
    if (!core) return;
    try {
      processManifestEntry(itemAt(index));
    } catch (...) {
      download->state->recordError(std::current_exception());
      download->state->setFailed();
    }
    if (auto operation = next()) queue.addOperation(std::move(operation));
  }

  const std::vector<ManifestEntry>& manifest;  // downloadManifest waits for every operation
  const std::shared_ptr<const Download> download;
  platform::dispatch::Group& group;
  platform::dispatch::OperationQueue& queue;
  const fs::path builtinFolder;
  const std::string bundleText;   // the bundle folder as resolveSecureText takes it
  const std::string builtinText;  // the same for the builtin folder (the bundle's when there is none)
  std::vector<std::string> recoveredHashes;  // by entry, with a public key only
  std::atomic<std::size_t> nextIndex{0};
};

}  // namespace

int BundleDownloader::manifestQueueWidthFor(std::size_t files, unsigned processors) {
  constexpr std::size_t kLanesBeforeSharing = 8;
  constexpr std::size_t kFilesPerLane = 25;
  const auto most = static_cast<std::size_t>(ServiceClient::manifestConcurrencyFor(processors));
  if (files <= kLanesBeforeSharing) return static_cast<int>(std::max<std::size_t>(1, std::min(files, most)));
  const std::size_t lanes = std::max(kLanesBeforeSharing, (files + kFilesPerLane - 1) / kFilesPerLane);
  return static_cast<int>(std::min(lanes, most));
}

// One manifest download's width, held while it runs: the queue is as wide as the widest of those
// running, so a small update starts only the threads it uses and a large one beside it is not
// held back.
class BundleDownloader::WidthClaim {
 public:
  WidthClaim(BundleDownloader& owner, int width) : owner_(owner), width_(width) {
    std::lock_guard lock(owner_.widthsMutex_);
    owner_.activeWidths_.insert(width_);
    owner_.manifestDownloadQueue_.setMaxConcurrentOperationCount(*owner_.activeWidths_.rbegin());
  }
  ~WidthClaim() {
    std::lock_guard lock(owner_.widthsMutex_);
    owner_.activeWidths_.erase(owner_.activeWidths_.find(width_));
    owner_.manifestDownloadQueue_.setMaxConcurrentOperationCount(
        owner_.activeWidths_.empty() ? ServiceClient::manifestConcurrency() : *owner_.activeWidths_.rbegin());
  }
  WidthClaim(const WidthClaim&) = delete;
  WidthClaim& operator=(const WidthClaim&) = delete;

 private:
  BundleDownloader& owner_;
  const int width_;
};

BundleInfo BundleDownloader::downloadManifest(const std::vector<ManifestEntry>& manifest, const std::string& version,
                                              const std::string& sessionKey, const ChecksumVerdict::Offer& offer,
                                              const std::optional<std::string>& link,
                                              const std::optional<std::string>& comment, Deadline deadline) {
  if (auto hook = callbacks_->beforeDownload()) hook();
  const RunningDownload running(*this);
  const std::string key = settings_->publicKey();  // read once: every file is checked with the same key
  // An offer the key cannot vouch for is refused before anything is made.
  const ChecksumVerdict verdict(ChecksumVerdict::Kind::manifest, offer, key, log());
  const std::string id = randomBundleId(10);
  log().info("downloadManifest start " + id);
  const fs::path bundleFolder = settings_->bundlesRoot() / id;
  const std::int64_t need = spaceNeed(
      std::max<std::int64_t>(kManifestSpaceNeed, static_cast<std::int64_t>(manifest.size()) * kSpacePerEntry));
  checkDiskSpace(need);
  fs::create_directories(settings_->cacheFolder());
  auto cache = std::make_shared<ContentCache>(settings_->cacheFolder(), settings_->builtinFolder(), key, log());
  cache->takeInventory();

  BundleInfo record(id, version, BundleStatus::DOWNLOADING, settings_->clock()->wallNow(), "", link, comment);
  store_->saveBundleInfo(id, record);
  sendStats("download_manifest_start", version);
  callbacks_->emitDownloadProgress(id, 0, true, std::nullopt);

  const bool encrypted = !key.empty() && !sessionKey.empty();
  auto state = std::make_shared<SharedState>(static_cast<int>(manifest.size()));
  const auto download = std::make_shared<const Download>(
      Download{weak_from_this(), state, cache, settings_, id, version, key, sessionKey, encrypted, !key.empty(),
               static_cast<std::uint64_t>(std::max<std::int64_t>(0, need)), deadline});
  // Every entry is checked before any file starts, and nothing is made on disk before all have
  // passed; the checks keep the folders to make (and, with a key, the recovered hashes, which cost
  // a key operation each).
  platform::dispatch::Group group;
  auto feed = std::make_shared<Feed>(manifest, download, group, manifestDownloadQueue_);
  std::unordered_set<std::string> createdFolders;
  // One refusal, one say: the first entry that fails logs why; the later ones are still examined
  // (their statistics, the error the download throws) without repeating it for every file.
  Logger quiet("", nullptr, Logger::Options{LogLevel::silent, {}, false});
  std::optional<std::string> refusal;  // the first failed entry and why
  auto entryLog = [&]() -> Logger& { return refusal ? quiet : log(); };
  auto refuse = [&](const std::string& entry, const std::string& why) {
    if (!refusal) refusal = entry + ": " + why;
  };
  for (std::size_t index = 0; index < manifest.size(); ++index) {
    const auto& entry = manifest[index];
    if (!entry.file_name || !entry.download_url) {
      const std::string message = "Manifest entry is missing file_name or download_url";
      state->recordError(std::make_exception_ptr(DomainError("ManifestEntryError", 1, message)));
      state->setFailed();
      entryLog().error(message);
      refuse("entry " + std::to_string(index + 1), "it has no file_name or no download_url");
      continue;
    }
    const std::string& fileName = *entry.file_name;
    const std::string named = "file " + nlohmann::json(fileName).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!entry.file_hash || entry.file_hash->empty()) {
      entryLog().error("Missing file_hash for manifest entry: " + forLog(fileName));
      refuse(named, "it has no file_hash");
      state->recordError(std::make_exception_ptr(
          DomainError("ManifestEntryError", 2, "Manifest entry is missing file_hash for " + fileName)));
      state->setFailed();
      continue;
    }
    if (download->signedHashes) {
      try {
        feed->recoveredHashes.push_back(verdict.expectedFileHash(*entry.file_hash, fileName, entryLog()));
      } catch (...) {
        // A hash the key did not sign (a plain one included) refuses the bundle like a wrong one.
        const auto failure = std::current_exception();
        state->recordError(failure, true);
        state->setFailed();
        // The decryption has logged its failure; the refusal line below says which file.
        entryLog().debug("Bundle: " + id + ", File: " + forLog(fileName) + ", Error: " + describe(failure));
        refuse(named, describe(failure));
        const bool brotli = fileName.ends_with(".br");
        sendStats("download_manifest_checksum_fail",
                  version + ":" + (brotli ? fileName.substr(0, fileName.size() - 3) : fileName));
        continue;
      }
    }
    try {
      const std::string destination = feed->resolve(fileName).destination;
      createdFolders.insert(destination.substr(0, destination.rfind('/')));
    } catch (const SecurePathError& e) {
      entryLog().error("Invalid manifest file path: " + forLog(fileName));
      refuse(named, e.what());
      sendStats("manifest_path_fail", version + ":" + fileName);
      state->recordError(std::current_exception());
      state->setFailed();
      continue;
    }
  }
  if (refusal)
    log().error("Refused the update " + forLog(version) + " (bundle " + id + ") before fetching any file: " + *refusal);
  // A failed entry stops the download before anything is made on disk for it.
  if (!state->isFailed()) {
    fs::create_directories(bundleFolder);
    for (const auto& folder : createdFolders) {
      std::error_code ignored;
      fs::create_directories(folder, ignored);
    }
  }
  createdFolders.clear();
  static const unsigned processors = std::thread::hardware_concurrency();
  const int width = manifestQueueWidthFor(manifest.size(), processors);
  {
    const WidthClaim claim(*this, width);
    if (!state->isFailed()) feed->start(2 * static_cast<std::size_t>(width));
    group.wait();
  }

  if (state->isFailed()) {
    std::exception_ptr failure = state->error();
    if (!failure)
      failure = std::make_exception_ptr(
          DomainError("ManifestDownloadError", 1, "Manifest download failed due to invalid or missing entries"));
    // A file refused for its hash, or whose signed hash the key does not recover, refuses the
    // bundle: what it placed goes at once. Other failures leave the record in ERROR, and no folder.
    if (refusesTheBundle(failure)) {
      store_->discardRefusedBundle(id);
    } else {
      std::error_code ec;
      fs::remove_all(bundleFolder, ec);
      if (ec) {
        log().error("Failed manifest download's folder not removed");
        log().debug("Path: " + bundleFolder.string() + ", Error: " + ec.message());
      }
      storeFailed(record);
    }
    std::rethrow_exception(failure);
  }
  // A bundle with nothing to show never becomes one that could be staged or set.
  if (!BundleStore::holdsIndex(bundleFolder)) {
    log().error("Downloaded bundle has no index.html: " + id);
    std::error_code ec;
    fs::remove_all(bundleFolder, ec);
    storeFailed(record);
    throw DomainError("ManifestDownloadError", 4, kNoIndexMessage);
  }
  // Every file passed the hash the verdict's key signed (or the hash as sent, without a key).
  record = storeFinished(record.setStatus(plainText(BundleStatus::PENDING)).setVerifiedKey(verdict.verifiedKey()));
  sendStats("download_manifest_complete", version);
  callbacks_->emitDownloadProgress(id, 100, false, record);
  log().info("downloadManifest done " + id);
  return record;
}

bool BundleDownloader::bundleHoldsManifest(const std::string& id, const std::vector<ManifestEntry>& manifest) const {
  const auto folder = store_->getBundleDirectory(id);
  if (!folder || !platform::isDirectory(*folder)) return false;
  const std::string key = settings_->publicKey();
  const std::string bundleText = resolveSecurePath(*folder, ".").native();
  // Names the first file that is not as offered, and why.
  const auto lacks = [&](const std::string& fileName, const char* why) {
    log().info("Stored bundle " + id + " does not hold the offered file " + forLog(fileName) + ": " + why);
    return false;
  };
  for (const auto& entry : manifest) {
    if (!entry.file_name || !entry.file_hash || entry.file_hash->empty())
      return lacks(entry.file_name.value_or(""), "no name or hash");
    const std::string& fileName = *entry.file_name;
    std::string expected;
    try {
      // As the download checks it: with a key, only a hash the key signed names the content.
      expected = key.empty() ? *entry.file_hash : CryptoCipher::decryptChecksum(*entry.file_hash, key, log());
    } catch (const std::exception&) {
      return lacks(fileName, "its hash is not signed");
    }
    fs::path file;
    try {
      file = destinationIn(bundleText, fileName);
    } catch (const SecurePathError&) {
      return lacks(fileName, "its name leaves the bundle");
    }
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return lacks(fileName, "missing");
    if (CryptoCipher::calcChecksum(file, log()) != text::lowercased(expected)) return lacks(fileName, "other content");
  }
  return true;
}

}  // namespace updater
