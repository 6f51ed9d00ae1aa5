// What downloads leave when they fail or their process is killed, and the pass that removes it
// once no download runs: at start-up and after each automatic run.
#include "updater/download/BundleDownloader.h"

#include "updater/records/IsoDateFormatter.h"
#include "updater/records/Text.h"

#include <chrono>
#include <regex>

namespace fs = std::filesystem;

namespace updater {
namespace {

// A file's last change in the form of the records' download times, which compare as text.
std::optional<std::string> changedAt(const fs::path& file) {
  std::error_code ec;
  const auto written = fs::last_write_time(file, ec);
  if (ec) return std::nullopt;
  return isoDateFormatter().string(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(written)));
}

// The visible files and links directly in `folder` (no folders).
std::vector<fs::path> filesIn(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code statusError;
    if (!name.starts_with('.') && !it->is_directory(statusError)) files.push_back(it->path());
  }
  return files;
}

// A copy being written beside its destination: "<name>.<UUID>.tmp".
bool isCopyBeingWritten(const std::string& name) {
  static const std::regex pattern(R"(.*\.[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\.tmp)");
  return std::regex_match(name, pattern);
}

}  // namespace

bool BundleDownloader::removeDownloadLeftovers(std::stop_token stop) {
  std::lock_guard lock(runningMutex_);
  if (running_ > 0) {
    log().debug("A download runs; its leftovers wait for the next clean-up");
    return false;
  }
  // A partial begun before the newest complete bundle was downloaded, or of a version that is
  // stored complete, belongs to an offer the service has moved on from.
  std::string newestComplete;
  std::set<std::string> completeVersions;
  for (const auto& bundle : store_->listBundles(true)) {
    const std::string status = bundle.getStatus();
    if (bundle.isBuiltin() || (status != plainText(BundleStatus::PENDING) && status != plainText(BundleStatus::SUCCESS)))
      continue;
    newestComplete = std::max(newestComplete, bundle.getDownloaded());
    completeVersions.insert(bundle.getVersion());
  }
  const auto mayStillBeFetched = [&](const fs::path& file) {
    const auto changed = changedAt(file);
    return changed && *changed > newestComplete;
  };

  bool cancelled = false;
  const auto remove = [&](const fs::path& item, const char* what) {
    if (stop.stop_requested()) {
      if (!cancelled) log().warn("removeDownloadLeftovers was cancelled");
      cancelled = true;
      return;
    }
    std::error_code ec;
    fs::remove_all(item, ec);
    if (ec)
      log().debug(std::string("Could not remove ") + what + " " + text::escapedForLog(item.filename().string()) +
                  ": " + ec.message());
    else
      log().debug(std::string("Removed ") + what + " " + text::escapedForLog(item.filename().string()));
  };

  // Documents: the one archive partial worth resuming stays, with the file that names its version.
  const fs::path& documents = settings_->documentsDir();
  if (!documents.empty()) {
    std::optional<std::string> kept;  // the key of the archive download begun last
    std::string keptBegun;
    for (const auto& file : filesIn(documents)) {
      const std::string name = file.filename().string();
      if (!name.starts_with("update_") || !name.ends_with(".dat")) continue;
      const std::string key = name.substr(7, name.size() - 11);
      const auto begun = changedAt(file);
      if (begun && (!kept || *begun > keptBegun)) {
        kept = key;
        keptBegun = *begun;
      }
    }
    if (kept) {
      std::error_code ec;
      const auto size = fs::file_size(tempDataFileURL(*kept), ec);
      if (ec || size == 0 || !mayStillBeFetched(updateInfoFileURL(*kept)) ||
          completeVersions.contains(readDownloadProgressVersion(*kept)))
        kept.reset();
    }
    for (const auto& file : filesIn(documents)) {
      if (kept && (file == tempDataFileURL(*kept) || file == updateInfoFileURL(*kept))) continue;
      remove(file, "download leftover");
    }
  }

  // The content cache: transfers and copies being written go; a manifest partial stays while its
  // file may still be fetched.
  for (const auto& file : filesIn(settings_->cacheFolder())) {
    const std::string name = file.filename().string();
    const bool transfer = name.starts_with("partial_transfer_") || name.starts_with("work_") || isCopyBeingWritten(name);
    const bool partial = name.starts_with("partial_") && name.ends_with(".tmp");
    if (transfer || (partial && !mayStillBeFetched(file))) remove(file, "download leftover");
  }

  // Unpacking folders, whatever their age: only a download unpacks.
  std::vector<fs::path> unpacking;
  std::error_code ec;
  for (fs::directory_iterator it(settings_->libraryDir(), ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code statusError;
    if (it->path().filename().string().starts_with(BundleStore::TEMP_UNZIP_PREFIX) &&
        it->symlink_status(statusError).type() == fs::file_type::directory)
      unpacking.push_back(it->path());
  }
  for (const auto& folder : unpacking) remove(folder, "unpacking folder");
  return !cancelled;
}

}  // namespace updater
