// The archive download, and the file steps it shares with the manifest download: the free-space
// check, the temporary files of a download and the merge of a received body into its destination.
#include "updater/DrovikUpdater.h"

#include "updater/records/BundleId.h"
#include "crypto/ChunkBuffer.h"
#include "updater/crypto/CryptoCipher.h"
#include "updater/install/CustomError.h"
#include "updater/install/DomainError.h"
#include "updater/install/BundleInstaller.h"
#include "updater/download/ContentCache.h"
#include "updater/download/DeltaCache.h"
#include "install/FileDescriptor.h"
#include "updater/install/TempFile.h"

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

[[noreturn]] void failWithErrno(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Appends the whole of `source` to `fd` from its current position, in chunks.
void copyAll(int source, int fd, const fs::path& from, const fs::path& to) {
  auto buffer = ChunkBuffer::forFile(source, CryptoCipher::kChunkSize);
  for (;;) {
    const ssize_t n = ::read(source, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) failWithErrno("Cannot read downloaded file", from);
    if (n == 0) return;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = EIO;
        failWithErrno("Cannot write downloaded file", to);
      }
      done += w;
    }
  }
}

std::string describe(const std::exception& failure) { return failure.what(); }

}  // namespace

void DrovikUpdater::configurePublicKey(const std::string& text) {
  const auto configured = CryptoCipher::configurePublicKey(text, logger().get());
  setPublicKey(configured.publicKey);
  setCachedKeyId(configured.keyId);
}

void DrovikUpdater::checkDiskSpace(std::int64_t required) {
  if (documentsDir_.empty()) return;
  const auto free = platform::freeSpace(documentsDir_);
  if (!free) {
    warn("Could not determine free disk space, proceeding with download");
    return;
  }
  const auto needed = static_cast<std::uint64_t>(std::max<std::int64_t>(0, required)) * 2;
  if (*free >= needed) return;
  error("Insufficient disk space. Available: " + std::to_string(*free) + ", Required: " + std::to_string(needed));
  sendStats("insufficient_disk_space");
  throw CustomError(CustomError::Kind::insufficientDiskSpace);
}

fs::path DrovikUpdater::tempDataFileURL(const std::string& id) const {
  return documentsDir_ / ("package_" + id + ".tmp");
}
fs::path DrovikUpdater::updateInfoFileURL(const std::string& id) const {
  return documentsDir_ / ("update_" + id + ".dat");
}

void DrovikUpdater::ensureDownloadTempFiles(const std::string& id) {
  const std::pair<fs::path, const char*> files[] = {{tempDataFileURL(id), "Cannot ensure temp data file exists"},
                                                    {updateInfoFileURL(id), "Cannot ensure update info file exists"}};
  for (const auto& [file, message] : files) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(file, ec))) continue;
    const FileDescriptor fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) {
      error(message);
      debug("Path: " + file.string());
    }
  }
}

void DrovikUpdater::deleteDownloadTempFiles(const std::string& id) {
  const std::pair<fs::path, const char*> files[] = {{tempDataFileURL(id), "Could not delete temp data file"},
                                                    {updateInfoFileURL(id), "Could not delete update info file"}};
  for (const auto& [file, message] : files) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    if (!fs::remove(file, ec) && ec) {
      error(message);
      debug("Path: " + file.string() + ", Error: " + ec.message());
    }
  }
}

void DrovikUpdater::saveDownloadProgressVersion(const std::string& version, const std::string& id) {
  try {
    TempFile file = TempFile::beside(documentsDir_, "update_" + id + ".", ".tmp");
    file.write(version.data(), version.size());
    file.commit(updateInfoFileURL(id));
  } catch (const std::exception& failure) {
    error("Failed to save download progress");
    debug("Error: " + describe(failure));
  }
}

std::string DrovikUpdater::readDownloadProgressVersion(const std::string& id) const {
  std::ifstream in(updateInfoFileURL(id), std::ios::binary);
  if (!in) return "nil";
  std::ostringstream text;
  text << in.rdbuf();
  return in.bad() ? "nil" : text.str();
}

std::int64_t DrovikUpdater::downloadedTempDataSize(const std::string& id) const {
  std::error_code ec;
  const auto size = fs::file_size(tempDataFileURL(id), ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return 0;
    error("Could not retrieve download progress size");
    debug("Error: " + ec.message());
    return 0;
  }
  return static_cast<std::int64_t>(size);
}

void DrovikUpdater::storeDownloadedFile(const fs::path& downloaded, const fs::path& destination, std::int64_t offset,
                                        const std::optional<HttpResponse>& answer) {
  const bool append = offset > 0 && (!answer || answer->statusCode == 206);
  if (!append) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(destination, ec)) && !fs::remove(destination, ec) && ec)
      throw fs::filesystem_error("Cannot replace file", destination, ec);
    ContentCache::moveFile(downloaded, destination);
    return;
  }
  const FileDescriptor out(::open(destination.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!out) failWithErrno("Cannot open file for appending", destination);
  if (::lseek(out.get(), offset, SEEK_SET) < 0) failWithErrno("Cannot seek in file", destination);
  {
    const FileDescriptor in(::open(downloaded.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) failWithErrno("Cannot open downloaded file", downloaded);
    copyAll(in.get(), out.get(), downloaded, destination);
  }
  // Bytes past the appended part would belong to an older body.
  const off_t end = ::lseek(out.get(), 0, SEEK_CUR);
  if (end < 0 || ::ftruncate(out.get(), end) != 0) failWithErrno("Cannot finish file", destination);
  std::error_code ignored;
  fs::remove(downloaded, ignored);
}

void DrovikUpdater::storePartialDownload(const DownloadRequestResult& result, const fs::path& destination,
                                         std::int64_t offset) {
  std::error_code ec;
  if (!result.fileURL || !fs::exists(*result.fileURL, ec)) return;
  if (result.response && !result.response->isSuccess()) return;
  try {
    storeDownloadedFile(*result.fileURL, destination, offset, result.response);
    info("Stored partial download for retry");
  } catch (const std::exception& failure) {
    error("Failed to store partial download");
    debug("Path: " + result.fileURL->string() + ", Error: " + describe(failure));
  }
}

BundleInfo DrovikUpdater::downloadZipBundle(const std::string& url, const std::string& version,
                                            const std::string& sessionKey, const std::optional<std::string>& link,
                                            const std::optional<std::string>& comment) {
  if (auto hook = beforeDownload()) hook();
  const std::string id = randomBundleId(10);
  if (readDownloadProgressVersion(id) != version) deleteDownloadTempFiles(id);
  ensureDownloadTempFiles(id);
  saveDownloadProgressVersion(version, id);
  checkDiskSpace(kArchiveSpaceNeed);
  const std::int64_t offset = downloadedTempDataSize(id);

  const BundleInfo downloading(id, version, BundleStatus::DOWNLOADING, std::chrono::system_clock::now(), "", link,
                               comment);
  const auto saveWith = [&](BundleStatus status, const std::string& checksum) {
    const BundleInfo record = downloading.setChecksum(checksum).setStatus(plainText(status));
    saveBundleInfo(id, record);
    return record;
  };
  saveBundleInfo(id, downloading);
  sendStats("download_zip_start", version, "");
  if (offset == 0) emitDownloadProgress(id, 0, true, std::nullopt);

  const fs::path tempData = tempDataFileURL(id);
  HttpRequest request;
  request.url = url;
  applyRequestTimeout(request);
  request.setHeader("User-Agent", userAgent());
  if (offset > 0) request.setHeader("Range", "bytes=" + std::to_string(offset) + "-");

  try {
    const DownloadRequestResult result = performDownloadBlocking(request, "download " + version);
    if (result.timedOut) {
      storePartialDownload(result, tempData, offset);
      throw DomainError(HttpError::domain, HttpError::timedOut, "Timed out downloading bundle from " + url);
    }
    if (result.error) {
      error("Download failed");
      storePartialDownload(result, tempData, offset);
      throw DomainError(HttpError::domain, result.error->code, result.error->description);
    }
    if (result.response && !result.response->isSuccess()) {
      error("Download failed");
      if (result.fileURL) {
        std::error_code ignored;
        fs::remove(*result.fileURL, ignored);
      }
      const int status = result.response->statusCode;
      throw DomainError("DownloadError", status, "Download request failed with status code " + std::to_string(status));
    }
    if (!result.fileURL) throw DomainError("DownloadError", 1, "Downloaded file is missing at " + tempData.string());
    storeDownloadedFile(*result.fileURL, tempData, offset, result.response);
  } catch (const std::exception& failure) {
    error("Failed to download bundle");
    debug("Error: " + describe(failure));
    saveWith(BundleStatus::ERROR, "");
    throw;
  }
  emitDownloadProgress(id, 70, true, std::nullopt);
  info("Download complete");

  const fs::path unpackSource = documentsDir_ / id;
  try {
    CryptoCipher::decryptFile(tempData, publicKey(), sessionKey);
    ContentCache::moveFile(tempData, unpackSource);
  } catch (const std::exception& failure) {
    error("Failed to decrypt file");
    debug("Error: " + describe(failure));
    saveWith(BundleStatus::ERROR, "");
    deleteDownloadTempFiles(id);
    throw;
  }

  const std::string checksum = CryptoCipher::calcChecksum(unpackSource);
  CryptoCipher::logChecksumInfo("Calculated bundle checksum", checksum);
  info("Downloading: 80% (unzipping)");

  const auto currentLogger = logger();
  Logger silent;
  silent.setLevel(LogLevel::silent);
  BundleInstaller::Hooks hooks;
  hooks.sendStats = [this](const std::string& action) { sendStats(action, std::nullopt, ""); };
  hooks.reportProgress = [this, &id](int percent) {
    setUnzipPercent(percent);
    emitDownloadProgress(id, percent, false, std::nullopt);
  };
  try {
    BundleInstaller(currentLogger ? *currentLogger : silent, libraryDir_, std::move(hooks))
        .unzipBundle(unpackSource, id, bundlesRoot(), true);
  } catch (const std::exception& failure) {
    error("Failed to unzip file");
    debug("Error: " + describe(failure));
    saveWith(BundleStatus::ERROR, checksum);
    std::error_code ec;
    if (fs::exists(fs::symlink_status(unpackSource, ec)) && !fs::remove(unpackSource, ec) && ec) {
      error("Could not delete failed zip");
      debug("Path: " + unpackSource.string() + ", Error: " + ec.message());
    }
    deleteDownloadTempFiles(id);
    throw;
  }

  DeltaCache::schedulePopulateDeltaCache(shared_from_this(), id, std::nullopt, "", builtinFolder_);
  emitDownloadProgress(id, 90, false, std::nullopt);
  info("Downloading: 90% (wrapping up)");

  const BundleInfo pending = saveWith(BundleStatus::PENDING, checksum);
  deleteDownloadTempFiles(id);
  sendStats("download_zip_complete", version, "");
  emitDownloadProgress(id, 100, false, pending);
  info("Downloading: 100% (complete)");
  return pending;
}

}  // namespace updater
