/*
 * Carries out the file operations: it resolves paths to URLs and creates, lists, reads, writes,
 * moves, copies and removes items. Resolving is the step that checks that a path stays in its
 * folder and out of the engine's places; the other methods do not repeat it and expect URLs that
 * came from there. Whole-file writes and copies are prepared under a temporary name beside the
 * destination and then moved in, so a failure while preparing leaves the old item untouched.
 * Failures are thrown, as the engine's own errors for expected states and mostly as system errors
 * otherwise.
 */
#include "zphfile/ZPHFILEManager.h"

#include "FileHandle.h"
#include "SystemError.h"
#include "zphfile/ItemReplacement.h"

#include <sys/stat.h>

#include <cmath>

namespace fs = std::filesystem;

namespace zphfile {

namespace {

// Follows links, so a link whose target is gone counts as missing, and so does a path whose status
// cannot be read.
bool exists(const FileURL& url) {
  std::error_code ec;
  return fs::exists(url.fsPath(), ec);
}

bool hasExtension(const std::string& name) {
  // A dot at the very start or end does not count: ".profile" and "notes." have no extension,
  // "notes.txt" has one.
  auto dot = name.rfind('.');
  return dot != std::string::npos && dot > 0 && dot + 1 < name.size();
}

// A folder URL for an existing folder, or for a new path whose last component has no extension.
FileURL normalizeFileURL(const FileURL& url) {
  if (url.hasDirectoryPath()) return url;
  std::error_code ec;
  // The status follows links, so a link to a folder counts as a folder. An existing file "notes"
  // stays a file, while a new path of that name becomes a folder URL.
  auto status = fs::status(url.fsPath(), ec);
  bool folder = status.type() == fs::file_type::directory ||
                (!fs::exists(status) && !hasExtension(url.lastPathComponent()));
  return FileURL(url.path(), folder);
}

Bytes bytesToWrite(const ZPHFILEEncodingValueMapper& contents, const fs::path& path, bool byteOrderMark) {
  if (contents.isByteBuffer()) return contents.bytes();
  const auto& text = contents.text();
  auto bytes = encodeText(text.value, text.encoding, byteOrderMark);
  // Happens for text that the encoding cannot hold, such as an accented letter in ascii.
  if (!bytes) throw systemError("cannot write the text as " + std::string(toString(text.encoding)) + " to", path, EILSEQ);
  return std::move(*bytes);
}

// Writes the file beside its place and renames it over the old one.
void writeReplacing(const fs::path& path, const Bytes& bytes) {
  fs::path temporary = siblingTemporaryPath(path);
  try {
    // O_EXCL makes the open fail rather than reuse an existing file, and 0600 keeps the group and
    // others out from the start.
    FileHandle handle(temporary, O_WRONLY | O_CREAT | O_EXCL, 0600);
    handle.write(bytes.data(), bytes.size());
    handle.close();
    // With `false` a folder at the destination is refused, and the handler below then clears the
    // temporary file away.
    replaceItem(temporary, path, false);
  } catch (...) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
}

// Removing, moving or copying an item that holds one of the engine's places would take the place
// along; the page's paths resolve outside the places, but their folders may enclose one.
void refuseEnclosingEnginePlace(const ZPHFILEFolders& folders, const FileURL& url) {
  if (folders.engine.encloses(url.fsPath())) throw ZPHFILEFileManagerError::cantCreateURL(url.path());
}

// The fraction is kept: 1 second and 500000 nanoseconds give 1000.5.
double milliseconds(const struct statx_timestamp& time) {
  return static_cast<double>(time.tv_sec) * 1000.0 + static_cast<double>(time.tv_nsec) / 1e6;
}

}  // namespace

FileURL ZPHFILEManager::directoryURL(ZPHFILEDirectoryType type) const {
  return FileURL(folders_.folder(type).string(), true);
}

FileURL ZPHFILEManager::fileURL(const std::string& path, const ZPHFILESearchPath& searchPath) const {
  if (searchPath.isRaw()) {
    auto parsed = FileURL::parse(path);
    if (!parsed) throw ZPHFILEFileManagerError::cantCreateURL(path);
    // The ".." parts are folded before the checks, so the path that is checked is the same one
    // that is returned.
    fs::path normalized = normalizedAbsolute(parsed->path());
    if (!staysInside(folders_.container, normalized) || folders_.engine.holds(normalized))
      throw ZPHFILEFileManagerError::cantCreateURL(path);
    // The parsed path has already lost its trailing slash, so the folder flag has to be carried
    // over separately.
    return normalizeFileURL(FileURL(normalized.string(), parsed->hasDirectoryPath()));
  }
  const fs::path& folder = folders_.folder(searchPath.type());
  if (folder.empty()) throw ZPHFILEFileManagerError::directoryNotFound(path);
  // An empty path names the folder itself.
  if (path.empty()) return FileURL(folder.string(), true);
  auto contained = containedPath(folder, path);
  if (!contained || folders_.engine.holds(*contained)) throw ZPHFILEFileManagerError::cantCreateURL(path);
  // The contained path is rebuilt from its components and no longer shows a trailing slash, so the
  // flag is read from the caller's text.
  return normalizeFileURL(FileURL(contained->string(), path.back() == '/'));
}

void ZPHFILEManager::createDirectory(const FileURL& url, bool recursive) const {
  std::error_code ec;
  if (!recursive && !exists(url.deletingLastPathComponent())) throw ZPHFILEFileManagerError::missingParentFolder();
  // Looks at the entry itself, so a link without a target also counts as taken, which the `exists`
  // helper would not see.
  if (fs::symlink_status(url.fsPath(), ec).type() != fs::file_type::not_found && !ec)
    throw ZPHFILEDirectoryManagerError::alreadyExists();
  // The status call may have set the code merely because nothing is there yet; left in place, it
  // must not be taken for a failure of the creation.
  ec.clear();
  if (recursive) {
    fs::create_directories(url.fsPath(), ec);
  } else {
    fs::create_directory(url.fsPath(), ec);
  }
  if (ec) throw systemError("cannot create the folder", url.fsPath(), ec);
}

void ZPHFILEManager::removeDirectory(const FileURL& url, bool recursive) const {
  refuseEnclosingEnginePlace(folders_, url);
  if (!exists(url)) throw ZPHFILEFileManagerError::fileNotFound(url.path());
  // Without `recursive`, only a folder that lists as empty gets past this line, so the remove_all
  // below serves both cases.
  if (!recursive && !listDirectory(url).empty()) throw ZPHFILEDirectoryManagerError::notEmpty();
  std::error_code ec;
  fs::remove_all(url.fsPath(), ec);
  if (ec) throw systemError("cannot remove", url.fsPath(), ec);
}

std::vector<FileURL> ZPHFILEManager::listDirectory(const FileURL& url) const {
  if (!exists(url)) throw ZPHFILEFileManagerError::fileNotFound(url.path());
  std::error_code ec;
  fs::directory_iterator it(url.fsPath(), ec);
  if (ec) throw systemError("cannot list the folder", url.fsPath(), ec);
  std::vector<FileURL> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A separate code keeps an entry whose type cannot be read from looking like a failed listing;
    // such an entry is listed as a file.
    std::error_code typeError;
    bool folder = it->is_directory(typeError);
    entries.push_back(url.appending(it->path().filename().string(), folder));
  }
  // A failed increment also moves the iterator to the end, so only the code tells a broken listing
  // from a finished one.
  if (ec) throw systemError("cannot list the folder", url.fsPath(), ec);
  return entries;
}

ZPHFILEEncodingValueMapper ZPHFILEManager::readEntireFile(const FileURL& url, const ZPHFILEEncoding& encoding) const {
  // Offset 0 and length -1 select the whole file, and also the system error for text that does not
  // decode.
  return readFile(url, encoding, 0, -1);
}

ZPHFILEChunkPublisher ZPHFILEManager::readFileInChunks(const FileURL& url, const ZPHFILEEncoding& encoding,
                                                       std::int64_t chunkSize) const {
  return readFileInChunks(url, encoding, chunkSize, 0, -1);
}

ZPHFILEEncodingValueMapper ZPHFILEManager::readFile(const FileURL& url, const ZPHFILEEncoding& encoding,
                                                    std::int64_t offset, std::int64_t length) const {
  if (!exists(url)) throw ZPHFILEFileManagerError::fileNotFound(url.path());
  // Decides only which error bad text raises. A range can start inside a character: offset 1 in E2
  // 82 AC begins with 82, which opens no sequence, and gives cantDecodeData.
  bool range = offset > 0 || length > 0;
  FileHandle handle(url.fsPath(), O_RDONLY);
  if (offset > 0) handle.seek(offset);
  Bytes bytes = readUpTo(handle, length > 0 ? std::optional<std::uint64_t>(length) : std::nullopt);
  handle.close();
  if (encoding.isByteBuffer()) return ZPHFILEEncodingValueMapper::byteBuffer(std::move(bytes));
  auto text = decodeText(bytes, encoding.stringEncoding());
  if (!text) {
    if (range) throw ZPHFILEFileManagerError::cantDecodeData(encoding.stringEncoding());
    throw systemError("cannot read the file as " + std::string(toString(encoding.stringEncoding())) + " text",
                      url.fsPath(), EILSEQ);
  }
  return ZPHFILEEncodingValueMapper::string(encoding.stringEncoding(), std::move(*text));
}

ZPHFILEChunkPublisher ZPHFILEManager::readFileInChunks(const FileURL& url, const ZPHFILEEncoding& encoding,
                                                       std::int64_t chunkSize, std::int64_t offset,
                                                       std::int64_t length) const {
  if (!exists(url)) throw ZPHFILEFileManagerError::fileNotFound(url.path());
  // The file is not opened until a subscriber arrives. If it vanishes in between, the subscriber
  // gets notAbleToReadFile instead of the error above.
  return ZPHFILEChunkPublisher(url, chunkSize, encoding, offset, length);
}

void ZPHFILEManager::deleteFile(const FileURL& url) const {
  refuseEnclosingEnginePlace(folders_, url);
  if (!exists(url)) throw ZPHFILEFileManagerError::fileNotFound(url.path());
  std::error_code ec;
  // Also takes a folder with everything in it, without the notEmpty check that removeDirectory
  // makes.
  fs::remove_all(url.fsPath(), ec);
  if (ec) throw systemError("cannot remove", url.fsPath(), ec);
}

void ZPHFILEManager::saveFile(const FileURL& url, const ZPHFILEEncodingValueMapper& contents, bool recursive) const {
  FileURL parent = url.deletingLastPathComponent();
  if (!exists(parent)) {
    if (!recursive) throw ZPHFILEFileManagerError::missingParentFolder();
    createDirectory(parent, true);
  }
  // Asking for a byte-order mark matters only for utf16; encodeText ignores it for the other
  // encodings.
  writeReplacing(url.fsPath(), bytesToWrite(contents, url.fsPath(), true));
}

void ZPHFILEManager::appendData(const ZPHFILEEncodingValueMapper& contents, const FileURL& url, bool recursive) const {
  // A missing file is written whole by saveFile, which also deals with a missing parent and starts
  // utf16 text with its mark.
  if (!exists(url)) return saveFile(url, contents, recursive);
  std::error_code ec;
  // Only a regular file of size 0 counts as empty, so other kinds of item get no mark.
  bool empty = fs::is_regular_file(url.fsPath(), ec) && fs::file_size(url.fsPath(), ec) == 0;
  Bytes bytes;
  if (contents.isByteBuffer()) {
    bytes = contents.bytes();
  } else {
    // A byte-order mark belongs only at the start of a file.
    auto encoded = encodeText(contents.text().value, contents.text().encoding, empty);
    if (!encoded) throw ZPHFILEFileManagerError::cantDecodeData(contents.text().encoding);
    bytes = std::move(*encoded);
  }
  FileHandle handle(url.fsPath(), O_WRONLY | O_APPEND);
  // The size is taken before the write so that the handler can restore it: if 20 of 50 bytes reach
  // a file of 100, it is cut back to 100.
  struct stat before {};
  if (::fstat(handle.fd(), &before) != 0) throw systemError("cannot append to", url.fsPath());
  try {
    handle.write(bytes.data(), bytes.size());
  } catch (...) {
    // A write cut short (a full disk) would leave part of the data: the file goes back as it was.
    if (S_ISREG(before.st_mode)) (void)::ftruncate(handle.fd(), before.st_size);
    throw;
  }
}

ZPHFILEItemAttributeModel ZPHFILEManager::itemAttributes(const FileURL& url) const {
  if (!exists(url)) throw ZPHFILEFileManagerError::fileNotFound(url.path());
  struct statx info {};
  // With AT_SYMLINK_NOFOLLOW the size and times are those of a link itself, not of its target.
  if (::statx(AT_FDCWD, url.path().c_str(), AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_BTIME,
              &info) != 0)
    throw systemError("cannot read the attributes of", url.fsPath());
  ZPHFILEItemAttributeModel model;
  // The returned mask says which fields the file system supplied. A creation time is not available
  // everywhere, and the model then keeps its initial value.
  if (info.stx_mask & STATX_BTIME) model.creationDateTimestamp = milliseconds(info.stx_btime);
  if (info.stx_mask & STATX_MTIME) model.modificationDateTimestamp = milliseconds(info.stx_mtime);
  if (info.stx_mask & STATX_SIZE) model.size = info.stx_size;
  // Whatever is not a folder is reported as a file, links included.
  model.type = S_ISDIR(info.stx_mode) ? ZPHFILEItemType::directory : ZPHFILEItemType::file;
  return model;
}

void ZPHFILEManager::renameItem(const FileURL& source, const FileURL& destination) const {
  refuseEnclosingEnginePlace(folders_, source);
  refuseEnclosingEnginePlace(folders_, destination);
  if (!exists(source)) throw ZPHFILEFileManagerError::fileNotFound(source.path());
  // Comes after the existence check, so renaming a missing item to itself still fails.
  if (source == destination) return;
  // A file or link at the destination is replaced, but a folder there is refused.
  replaceItem(source.fsPath(), destination.fsPath(), false);
}

void ZPHFILEManager::copyItem(const FileURL& source, const FileURL& destination) const {
  refuseEnclosingEnginePlace(folders_, source);
  refuseEnclosingEnginePlace(folders_, destination);
  if (!exists(source)) throw ZPHFILEFileManagerError::fileNotFound(source.path());
  if (source == destination) return;
  const fs::path from = source.fsPath(), to = destination.fsPath();
  std::error_code ec;
  // replaceItem would refuse a folder as well, but only after the whole copy had been made.
  if (fs::symlink_status(to, ec).type() == fs::file_type::directory)
    throw systemError("cannot replace the folder", to, EEXIST);
  // The added slashes make the test work on whole names: "/a/b" may go to "/a/bc" but not to
  // "/a/b/c". In the second case the temporary copy would lie inside the folder being read.
  if (fs::is_directory(fs::symlink_status(from, ec)) && (to.string() + "/").starts_with(from.string() + "/"))
    throw systemError("cannot copy a folder into itself", to, EINVAL);
  fs::path temporary = siblingTemporaryPath(to);
  try {
    // Links are copied as links, so a copied folder never pulls in what its links point at.
    try {
      copyTree(from, temporary);
    } catch (const std::system_error& e) {
      // Thrown again so that the message names the caller's source and destination instead of the
      // temporary name, with the same error code.
      throw systemError("cannot copy '" + from.string() + "' to", to, e.code());
    }
    replaceItem(temporary, to, false);
  } catch (...) {
    std::error_code ignored;
    // Removes a partial copy as well as a finished one that could not be moved in; its own failure
    // is ignored so that the first error reaches the caller.
    fs::remove_all(temporary, ignored);
    throw;
  }
}

}  // namespace zphfile
