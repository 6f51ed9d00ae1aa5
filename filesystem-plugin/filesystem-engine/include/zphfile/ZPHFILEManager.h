// The file-system engine: every file and folder operation of the file-system plugin, inside the
// application's folders. It knows nothing of the bridge or the page: it takes URLs, numbers and
// the small values of this folder, returns values or throws.
//
// Failures: the engine's own kinds (ZPHFILEError.h), or std::system_error for a failed call of
// the operating system, whose what() names the step, the path and the reason.
//
// Writes never leave a half-written file where a reader looks: saveFile, renameItem and copyItem
// prepare the new item beside the destination and rename it over the old one, so a failure keeps
// the destination as it was. appendData appends in place, and cuts a failed append back off.
//
// The engine's places (ZPHFILEFolders::engine) are out of reach: no path resolves into one, and no
// item that encloses one is removed, moved or copied (cantCreateURL with the item's path).
//
// Thread-safety: no state beyond the folders; callable from any thread. Check-then-act steps are
// not atomic: another writer in between makes the second step fail with the system's error.
#pragma once

#include "zphfile/FileURL.h"
#include "zphfile/ZPHFILEChunkPublisher.h"
#include "zphfile/ZPHFILEEncoding.h"
#include "zphfile/ZPHFILEError.h"
#include "zphfile/ZPHFILEFolders.h"
#include "zphfile/ZPHFILEItemAttributeModel.h"
#include "zphfile/ZPHFILESearchPath.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zphfile {

class ZPHFILEDirectoryManager {
 public:
  virtual ~ZPHFILEDirectoryManager() = default;
  // missingParentFolder (parent missing, not recursive); alreadyExists (anything at url, even
  // when recursive); system error.
  virtual void createDirectory(const FileURL& url, bool recursive) const = 0;
  // fileNotFound; notEmpty (not recursive, folder has entries); system error (not recursive, a
  // file). Recursive removes folders with contents and files alike.
  virtual void removeDirectory(const FileURL& url, bool recursive) const = 0;
  // The entries, hidden ones included, in the file system's order (unsorted). fileNotFound.
  virtual std::vector<FileURL> listDirectory(const FileURL& url) const = 0;
};

class ZPHFILEFileManager {
 public:
  virtual ~ZPHFILEFileManager() = default;
  // readFile(url, encoding, 0, -1).
  virtual ZPHFILEEncodingValueMapper readEntireFile(const FileURL& url, const ZPHFILEEncoding& encoding) const = 0;
  // readFileInChunks(url, encoding, chunkSize, 0, -1).
  virtual ZPHFILEChunkPublisher readFileInChunks(const FileURL& url, const ZPHFILEEncoding& encoding,
                                                 std::int64_t chunkSize) const = 0;
  // offset > 0 or length > 0 reads that range through a handle (length < 1: to the end; a text
  // range that does not decode: cantDecodeData); otherwise the whole file (a text that does not
  // decode: system error). fileNotFound.
  virtual ZPHFILEEncodingValueMapper readFile(const FileURL& url, const ZPHFILEEncoding& encoding,
                                              std::int64_t offset, std::int64_t length) const = 0;
  // Checks that the file exists (fileNotFound); reading starts when a subscriber attaches.
  virtual ZPHFILEChunkPublisher readFileInChunks(const FileURL& url, const ZPHFILEEncoding& encoding,
                                                 std::int64_t chunkSize, std::int64_t offset,
                                                 std::int64_t length) const = 0;
  // The URL of `path`: relative to the folder of a directory search path (empty: the folder
  // itself), or a whole file URL text for raw. An existing folder, or a new path whose last
  // component has no extension, gives a folder URL. cantCreateURL when the text is no file URL or
  // the path leaves its folder (raw: the container), directly or through a symbolic link, or
  // leads into one of the engine's places.
  virtual FileURL fileURL(const std::string& path, const ZPHFILESearchPath& searchPath) const = 0;
  // Removes a file, or a folder with its contents. fileNotFound.
  virtual void deleteFile(const FileURL& url) const = 0;
  // Replaces or creates the file. A missing parent: missingParentFolder, or with `recursive`
  // created with its ancestors. A text its encoding cannot hold: system error.
  virtual void saveFile(const FileURL& url, const ZPHFILEEncodingValueMapper& contents, bool recursive) const = 0;
  // saveFile for a missing file; else appends (cantDecodeData for a text its encoding cannot hold).
  virtual void appendData(const ZPHFILEEncodingValueMapper& contents, const FileURL& url, bool recursive) const = 0;
  // Without following a symbolic link (a link is a file). fileNotFound.
  virtual ZPHFILEItemAttributeModel itemAttributes(const FileURL& url) const = 0;
  // Equal URLs: nothing. A file at the destination is replaced; a folder there is a system error.
  // fileNotFound (the source's path).
  virtual void renameItem(const FileURL& source, const FileURL& destination) const = 0;
  virtual void copyItem(const FileURL& source, const FileURL& destination) const = 0;
};

class ZPHFILEManager : public ZPHFILEDirectoryManager, public ZPHFILEFileManager {
 public:
  explicit ZPHFILEManager(ZPHFILEFolders folders) : folders_(std::move(folders)) {}

  const ZPHFILEFolders& folders() const { return folders_; }
  // The folder of a directory kind, as a folder URL.
  FileURL directoryURL(ZPHFILEDirectoryType type) const;

  void createDirectory(const FileURL& url, bool recursive) const override;
  void removeDirectory(const FileURL& url, bool recursive) const override;
  std::vector<FileURL> listDirectory(const FileURL& url) const override;

  ZPHFILEEncodingValueMapper readEntireFile(const FileURL& url, const ZPHFILEEncoding& encoding) const override;
  ZPHFILEChunkPublisher readFileInChunks(const FileURL& url, const ZPHFILEEncoding& encoding,
                                         std::int64_t chunkSize) const override;
  ZPHFILEEncodingValueMapper readFile(const FileURL& url, const ZPHFILEEncoding& encoding, std::int64_t offset,
                                      std::int64_t length) const override;
  ZPHFILEChunkPublisher readFileInChunks(const FileURL& url, const ZPHFILEEncoding& encoding, std::int64_t chunkSize,
                                         std::int64_t offset, std::int64_t length) const override;
  FileURL fileURL(const std::string& path, const ZPHFILESearchPath& searchPath) const override;
  void deleteFile(const FileURL& url) const override;
  void saveFile(const FileURL& url, const ZPHFILEEncodingValueMapper& contents, bool recursive) const override;
  void appendData(const ZPHFILEEncodingValueMapper& contents, const FileURL& url, bool recursive) const override;
  ZPHFILEItemAttributeModel itemAttributes(const FileURL& url) const override;
  void renameItem(const FileURL& source, const FileURL& destination) const override;
  void copyItem(const FileURL& source, const FileURL& destination) const override;

 private:
  ZPHFILEFolders folders_;
};

}  // namespace zphfile
