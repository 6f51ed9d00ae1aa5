// The layer between the plugin's file methods and the engine: one operation per call, paths
// turned into URLs by the resolver, and an executor that runs the operation, answers the call and
// turns every engine failure into a FilesystemError.
//
// Thread-safety: an executor serves one call, on the thread that calls execute.
#pragma once

#include "fsplugin/FilesystemError.h"

#include <runtime/PluginCall.h>
#include <zphfile/ZPHFILEManager.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <utility>
#include <variant>

namespace fsplugin {

// The engine as the plugin uses it: its two protocols (one object may serve both).
struct FileService {
  std::shared_ptr<const zphfile::ZPHFILEDirectoryManager> directories;
  std::shared_ptr<const zphfile::ZPHFILEFileManager> files;
};

struct FilesystemOperation {
  using URL = zphfile::FileURL;
  struct ReadFile { URL url; zphfile::ZPHFILEEncoding encoding; std::int64_t offset; std::int64_t length; };
  struct ReadFileInChunks {
    URL url; zphfile::ZPHFILEEncoding encoding; std::int64_t chunkSize; std::int64_t offset; std::int64_t length;
  };
  struct Readdir { URL url; };
  struct Stat { URL url; };
  struct GetUri { URL url; };
  struct Write { URL url; zphfile::ZPHFILEEncodingValueMapper encodingMapper; bool recursive; };
  struct Append { URL url; zphfile::ZPHFILEEncodingValueMapper encodingMapper; bool recursive; };
  struct Mkdir { URL url; bool recursive; };
  struct Rmdir { URL url; bool recursive; };
  struct Delete { URL url; };
  struct Rename { URL source; URL destination; };
  struct Copy { URL source; URL destination; };

  std::variant<ReadFile, ReadFileInChunks, Readdir, Stat, GetUri, Write, Append, Mkdir, Rmdir, Delete, Rename, Copy> value;

  // The method named in this operation's messages.
  ZPHFileMethod method() const;
  // The URL named in its messages (the source for rename and copy).
  const URL& url() const;
};

// Turns the path options of a call into URLs. Failures are the FilesystemError to answer with.
class FilesystemLocationResolver {
 public:
  explicit FilesystemLocationResolver(FileService service) : service_(std::move(service)) {}

  // "path" under "directory".
  zphfile::FileURL resolveSinglePath(const runtime::PluginCall& call) const;
  // "from" under "directory", "to" under "toDirectory" (default: "directory").
  std::pair<zphfile::FileURL, zphfile::FileURL> resolveDualPaths(const runtime::PluginCall& call) const;

 private:
  zphfile::FileURL resolve(const std::string& path, const zphfile::ZPHFILESearchPath& searchPath) const;
  FileService service_;
};

// Called after each chunk answer with its size in bytes of text; may wait (see FilesystemPlugin).
using ChunkPacer = std::function<void(std::size_t answeredBytes)>;

class FilesystemOperationExecutor : public std::enable_shared_from_this<FilesystemOperationExecutor> {
 public:
  explicit FilesystemOperationExecutor(FileService service, ChunkPacer pacer = nullptr)
      : service_(std::move(service)), pacer_(std::move(pacer)) {}

  // Runs the operation and answers the call: its result, every chunk and the end of a chunked
  // read, or a rejection with the FilesystemError's message and code.
  void execute(const FilesystemOperation& operation, const std::shared_ptr<runtime::PluginCall>& call);

 private:
  void run(const FilesystemOperation& operation, const std::shared_ptr<runtime::PluginCall>& call);
  void readInChunks(const FilesystemOperation& operation, const FilesystemOperation::ReadFileInChunks& read,
                    const std::shared_ptr<runtime::PluginCall>& call);

  FileService service_;
  ChunkPacer pacer_;
  std::set<std::shared_ptr<zphfile::Cancellable>> cancellables_;
};

// The FilesystemError for an engine failure (the current exception or `error`).
FilesystemError mapEngineError(std::exception_ptr error, const FilesystemOperation& operation);

// {"name", "type", "size", "ctime", "mtime", "uri"} of one item.
nlohmann::json fileItemDictionary(const zphfile::FileURL& url, const zphfile::ZPHFILEItemAttributeModel& attributes);
// A timestamp in milliseconds, rounded half away from zero, as an unsigned 64-bit number: a
// negative, not-a-number or too large value gives 0 or the largest value instead of overflowing.
std::uint64_t timestampValue(double milliseconds);

// The chunk size of a chunked read: for raw bytes a multiple of three (so each chunk's Base64 text
// joins the next without padding), at least 3 for a size of 0 or more; text sizes are unchanged.
// Saturates instead of overflowing near the largest value.
std::int64_t effectiveChunkSize(std::int64_t chunkSize, const zphfile::ZPHFILEEncoding& encoding);

// Rejects the call with the error's message and code.
void reject(runtime::PluginCall& call, const FilesystemError& error);

}  // namespace fsplugin
