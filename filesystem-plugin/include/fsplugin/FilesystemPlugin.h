// "Filesystem": the page reads, writes, appends, lists, inspects, copies, renames and deletes files
// and folders in the application's folders, reads large files in chunks and downloads files.
//
// Folders: "DOCUMENTS", "DATA", "EXTERNAL", "EXTERNAL_CACHE", "EXTERNAL_STORAGE" → Documents;
// "CACHE" → Library/Caches; "LIBRARY" → Library; "LIBRARY_NO_CLOUD" → Library/NoCloud;
// "TEMPORARY" → tmp (exact names; another name means Documents; no "directory" means "path" is a
// whole file URL, which must lie in the container). Every path stays inside its folder.
//
// Failures are rejections with a message and a code "QF-PLUG-FILE-<n>" (FilesystemError.h).
//
// Threads: the file methods run on the plugin's call queue, synchronously; a chunked read answers
// every chunk from there, pausing whenever about 4 MiB of answers have not reached the page yet,
// so memory stays flat however large the file. Downloads run on a global queue.
#pragma once

#include "fsplugin/FilesystemOperation.h"
#include "fsplugin/LegacyFilesystemImplementation.h"

#include <runtime/Plugin.h>
#include <zphfile/ZPHFILEFolders.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace fsplugin {

class FilesystemPlugin : public runtime::Plugin {
 public:
  // The folders the plugin works in, asked for at load; none leaves the plugin without its engine.
  using FoldersProvider = std::function<std::optional<zphfile::ZPHFILEFolders>()>;

  // The folders of the shared container.
  FilesystemPlugin();
  explicit FilesystemPlugin(FoldersProvider folders);
  ~FilesystemPlugin() override;

  // Makes the engine over the folders. Nothing else.
  void load() override;

  std::optional<FileService> fileService() const;
  void setFileService(std::optional<FileService> service);
  // The engine, loading first when there is none; bridgeNotInitialised when there still is none.
  FileService getService();

  static std::optional<zphfile::ZPHFILEStringEncoding> getEncoding(const runtime::PluginCall& call,
                                                                    const std::string& key);
  // Absent or empty: raw; a folder name: that folder; any other text: Documents.
  static zphfile::ZPHFILESearchPath getDirectory(const runtime::PluginCall& call, const std::string& key);
  // Absent, empty or not a folder name: the default.
  static zphfile::ZPHFILESearchPath getDirectory(const runtime::PluginCall& call, const std::string& key,
                                                 const zphfile::ZPHFILESearchPath& defaultValue);
  // "data" with its encoding, or decoded from Base64 (or a Base64 data URL) without one.
  static std::optional<zphfile::ZPHFILEEncodingValueMapper> getEncodingMapper(const runtime::PluginCall& call);

 protected:
  MethodTable methodTable() const override;

 private:
  void readFile(const CallPtr& call);
  void readFileInChunks(const CallPtr& call);
  void writeFile(const CallPtr& call);
  void appendFile(const CallPtr& call);
  void deleteFile(const CallPtr& call);
  void mkdir(const CallPtr& call);
  void rmdir(const CallPtr& call);
  void readdir(const CallPtr& call);
  void getUri(const CallPtr& call);
  void stat(const CallPtr& call);
  void rename(const CallPtr& call);
  void copy(const CallPtr& call);
  void checkPermissions(const CallPtr& call);
  void requestPermissions(const CallPtr& call);
  void downloadFile(const CallPtr& call);

  // Resolves the call's single path and runs the operation built from its URL.
  void runSingle(const CallPtr& call, const std::function<FilesystemOperation(zphfile::FileURL)>& build);
  void runDual(const CallPtr& call, const std::function<FilesystemOperation(zphfile::FileURL, zphfile::FileURL)>& build);
  void writeOrAppend(const CallPtr& call, bool append);
  void execute(const FilesystemOperation& operation, const CallPtr& call, FileService service);
  ChunkPacer makePacer() const;

  const std::unique_ptr<LegacyFilesystemImplementation> legacyImplementation_;
  const FoldersProvider foldersProvider_;
  mutable std::mutex mutex_;
  std::optional<zphfile::ZPHFILEFolders> folders_;
  std::optional<FileService> fileService_;
};

}  // namespace fsplugin
