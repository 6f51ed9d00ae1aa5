// The default channel kept across launches in small files in the Application Support folder, beside
// its copy in the user defaults: the state file (the channel's UTF-8 bytes, empty for none), the
// preview snapshot (one tag byte: 0 cleared, 1 taken without a channel, 2 followed by the channel)
// and the install marker (its absence after it was made tells a reinstallation). A preview session
// saves the channel as it starts and puts it back as it ends, also at a later launch when the end
// could not make it durable.
//
// Thread-safety: one lock (not reentrant) serialises the state file and the snapshot; the methods
// marked "Locked" take it, those marked "REQUIRES: lock held" must be called inside withLock().
#pragma once

#include "updater/plugin/base/UpdaterContext.h"

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace updater::plugin {

// Writes the bytes beside the file and renames them over it, creating the folder first. With
// overwrite false an existing file is left as it is. Throws std::filesystem::filesystem_error.
void writeExcludedFromBackup(const std::filesystem::path& file, const std::string& bytes, bool overwrite);

class DefaultChannelState {
 public:
  static constexpr const char* defaultChannelDefaultsKey = "HalvioUpdater.defaultChannel";
  static constexpr const char* installMarkerDefaultsKey = "HalvioUpdater.defaultChannelInstallMarkerCreated";
  static constexpr const char* installMarkerFilename = "HalvioUpdater.defaultChannelInstallMarker";
  static constexpr const char* stateFilename = "HalvioUpdater.defaultChannelState";
  static constexpr const char* previewSnapshotFilename = "HalvioUpdater.defaultChannelPreviewSnapshot";
  static constexpr const char* previewPreviousDefaultChannelKey = "HalvioUpdater.previewPreviousDefaultChannel";
  static constexpr const char* previewPreviousDefaultChannelWasSetKey =
      "HalvioUpdater.previewPreviousDefaultChannelWasSet";

  struct StateFile {
    bool exists = false;
    std::optional<std::string> value;
    bool readable = true;
  };
  struct Snapshot {
    enum class Kind { stored, missing, cleared, invalid } kind = Kind::missing;
    std::optional<std::string> channel;  // stored only
  };

  explicit DefaultChannelState(UpdaterContext& context) : context_(context) {}

  std::optional<std::filesystem::path> stateFileURL() const;
  std::optional<std::filesystem::path> previewSnapshotFileURL() const;
  std::optional<std::filesystem::path> installMarkerFileURL() const;

  void withLock(const std::function<void()>& body);
  // REQUIRES: lock held.
  StateFile readStateFile(const std::filesystem::path& file);
  Snapshot readPreviewSnapshot(const std::filesystem::path& file);
  void writeSnapshotFile(const std::optional<std::string>& channel, bool wasSet, const std::filesystem::path& file);

  std::optional<std::string> readStateLocked(const std::filesystem::path& file);
  std::optional<std::string> readPersistedDefaultChannel();
  void setPersistedDefaultChannel(const std::optional<std::string>& channel);
  bool writeState(const std::filesystem::path& file);
  // Mirrors the user-defaults default channel into the state file.
  bool persistDefaultChannelState();

  bool clearFilesForReinstall();
  bool clearState(const std::filesystem::path& stateFile, const std::filesystem::path& snapshotFile);

  bool installMarkerMissing() const;
  void ensureInstallMarker();
  void createInstallMarker(const std::filesystem::path& file, bool alreadyCreated);
  void invalidateInstallMarkerForRetry();

  bool saveDefaultChannelPreviewSnapshot(const std::optional<std::string>& channel);
  bool hasDefaultChannelPreviewSnapshot();

  // Around a preview session. Saves the persisted channel as the session starts: the snapshot and
  // its copy in the user defaults (not synchronised); false when the snapshot cannot be written.
  bool saveChannelForPreview();
  // Puts the saved channel back as the session ends (the state file, the user defaults, the core)
  // and clears the snapshot; false when that must be tried again at the next launch.
  bool restoreChannelAfterPreview();
  // The snapshot as it is now, for a switch that may begin a session and may fail; none without
  // an Application Support folder.
  std::optional<Snapshot> previewSnapshot();
  // Writes back what previewSnapshot() read (nothing for an unreadable one); failures are logged.
  void putBackPreviewSnapshot(const Snapshot& snapshot);

 private:
  std::optional<std::filesystem::path> fileNamed(const char* name) const;
  Logger& logger() const { return context_.logger(); }

  UpdaterContext& context_;
  std::mutex lock_;
};

}  // namespace updater::plugin
