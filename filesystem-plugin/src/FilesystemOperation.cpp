/*
 * Runs one file operation against the engine and answers its call. The resolver turns the call's
 * path and directory options into file URLs, throwing a FilesystemError when they can't be used;
 * the executor then picks the engine call by the variant's type and resolves with the result.
 * Failures, thrown at once or delivered later by a chunked read, pass through mapEngineError and
 * are rejected with a code. A chunked read answers repeatedly on one kept-alive call, so the
 * executor has to be owned by a shared_ptr and live until the stream ends.
 */
#include "fsplugin/FilesystemOperation.h"

#include <platform/Base64.h>
#include "fsplugin/FilesystemPlugin.h"

#include <cmath>
#include <limits>

namespace fsplugin {

using nlohmann::json;
using namespace zphfile;

namespace {

// Merges several lambdas into one visitor for std::visit. A visit that lists the operation types
// one by one stops compiling when a type is added without a handler.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// Bytes travel as base64 because the answer is JSON; decoded text passes unchanged.
std::string answerText(const ZPHFILEEncodingValueMapper& value) {
  return value.isByteBuffer() ? platform::base64::encode(value.bytes()) : value.text().value;
}

// Clears keep-alive before answering, so this answer is the last one. Without data the call
// resolves with no value rather than with a JSON null.
void finish(runtime::PluginCall& call, const json& data = nullptr) {
  call.setKeepAlive(false);
  data.is_null() ? call.resolve() : call.resolve(data);
}

}  // namespace

ZPHFileMethod FilesystemOperation::method() const {
  return std::visit(Overloaded{
                        [](const ReadFile&) { return ZPHFileMethod::readFile; },
                        [](const ReadFileInChunks&) { return ZPHFileMethod::readFileInChunks; },
                        [](const Readdir&) { return ZPHFileMethod::readdir; },
                        [](const Stat&) { return ZPHFileMethod::stat; },
                        [](const GetUri&) { return ZPHFileMethod::getUri; },
                        [](const Write&) { return ZPHFileMethod::writeFile; },
                        [](const Append&) { return ZPHFileMethod::appendFile; },
                        [](const Mkdir&) { return ZPHFileMethod::mkdir; },
                        [](const Rmdir&) { return ZPHFileMethod::rmdir; },
                        [](const Delete&) { return ZPHFileMethod::deleteFile; },
                        [](const Rename&) { return ZPHFileMethod::rename; },
                        [](const Copy&) { return ZPHFileMethod::copy; },
                    },
                    value);
}

// For rename and copy this is the source, so errors built from it name the item being moved or
// copied, not its destination. The generic lambda takes the remaining types, as overload
// resolution prefers an exact non-template match.
const FilesystemOperation::URL& FilesystemOperation::url() const {
  return std::visit(Overloaded{
                        [](const Rename& op) -> const URL& { return op.source; },
                        [](const Copy& op) -> const URL& { return op.source; },
                        [](const auto& op) -> const URL& { return op.url; },
                    },
                    value);
}

FileURL FilesystemLocationResolver::resolve(const std::string& path, const ZPHFILESearchPath& searchPath) const {
  try {
    return service_.files->fileURL(path, searchPath);
  } catch (...) {
    // The engine's own reason stays inside: the page learns only that the path is no good.
    throw FilesystemError::invalidPath(path);
  }
}

FileURL FilesystemLocationResolver::resolveSinglePath(const runtime::PluginCall& call) const {
  auto path = call.getString("path");
  if (!path) throw FilesystemError::invalidInput(fileMethodOfCall(call.methodName()));
  return resolve(*path, FilesystemPlugin::getDirectory(call, "directory"));
}

// Without a recognised toDirectory the destination uses the source's directory: directory CACHE
// and no toDirectory puts both in the cache. The source is resolved first, so when both paths are
// bad the error names "from".
std::pair<FileURL, FileURL> FilesystemLocationResolver::resolveDualPaths(const runtime::PluginCall& call) const {
  auto from = call.getString("from");
  auto to = call.getString("to");
  if (!from || !to) throw FilesystemError::invalidInput(fileMethodOfCall(call.methodName()));
  auto directory = FilesystemPlugin::getDirectory(call, "directory");
  auto toDirectory = FilesystemPlugin::getDirectory(call, "toDirectory", directory);
  FileURL source = resolve(*from, directory);
  return {source, resolve(*to, toDirectory)};
}

// Rejects the call itself on failure, so an engine exception doesn't reach the caller. For a
// chunked read this covers only the set-up; later failures arrive in the completion callback.
void FilesystemOperationExecutor::execute(const FilesystemOperation& operation,
                                          const std::shared_ptr<runtime::PluginCall>& call) {
  try {
    run(operation, call);
  } catch (...) {
    reject(*call, mapEngineError(std::current_exception(), operation));
  }
}

// Apart from chunked reads, a handler answers after its engine call has returned, so an exception
// leaves the call unanswered for execute() to reject.
void FilesystemOperationExecutor::run(const FilesystemOperation& operation,
                                      const std::shared_ptr<runtime::PluginCall>& call) {
  const auto& files = *service_.files;
  const auto& directories = *service_.directories;
  std::visit(
      Overloaded{
          [&](const FilesystemOperation::ReadFile& op) {
            auto contents = files.readFile(op.url, op.encoding, op.offset, op.length);
            finish(*call, {{"data", answerText(contents)}});
          },
          [&](const FilesystemOperation::ReadFileInChunks& op) { readInChunks(operation, op, call); },
          [&](const FilesystemOperation::Readdir& op) {
            json entries = json::array();
            // Attributes are fetched entry by entry, and one failing lookup fails the whole
            // listing.
            for (const auto& entry : directories.listDirectory(op.url))
              entries.push_back(fileItemDictionary(entry, files.itemAttributes(entry)));
            finish(*call, {{"files", std::move(entries)}});
          },
          [&](const FilesystemOperation::Stat& op) { finish(*call, fileItemDictionary(op.url, files.itemAttributes(op.url))); },
          [&](const FilesystemOperation::GetUri& op) { finish(*call, {{"uri", op.url.absoluteString()}}); },
          [&](const FilesystemOperation::Write& op) {
            files.saveFile(op.url, op.encodingMapper, op.recursive);
            finish(*call, {{"uri", op.url.absoluteString()}});
          },
          [&](const FilesystemOperation::Append& op) {
            files.appendData(op.encodingMapper, op.url, op.recursive);
            finish(*call);
          },
          [&](const FilesystemOperation::Mkdir& op) {
            directories.createDirectory(op.url, op.recursive);
            finish(*call);
          },
          [&](const FilesystemOperation::Rmdir& op) {
            directories.removeDirectory(op.url, op.recursive);
            finish(*call);
          },
          [&](const FilesystemOperation::Delete& op) {
            files.deleteFile(op.url);
            finish(*call);
          },
          [&](const FilesystemOperation::Rename& op) {
            files.renameItem(op.source, op.destination);
            finish(*call);
          },
          [&](const FilesystemOperation::Copy& op) {
            files.copyItem(op.source, op.destination);
            finish(*call, {{"uri", op.destination.absoluteString()}});
          },
      },
      operation.value);
}

void FilesystemOperationExecutor::readInChunks(const FilesystemOperation& operation,
                                               const FilesystemOperation::ReadFileInChunks& read,
                                               const std::shared_ptr<runtime::PluginCall>& call) {
  auto publisher = service_.files->readFileInChunks(read.url, read.encoding,
                                                    effectiveChunkSize(read.chunkSize, read.encoding), read.offset,
                                                    read.length);
  // Held by the completion callback, which keeps the executor alive after the plugin has dropped
  // its own pointer.
  auto self = shared_from_this();
  ChunkPacer pacer = pacer_;
  auto token = sink(
      publisher,
      [self, call, operation](std::exception_ptr failure) {
        if (!failure) {
          finish(*call, {{"data", ""}});
        } else {
          call->setKeepAlive(false);  // the rejection ends the stream for the page as well
          reject(*call, mapEngineError(failure, operation));
        }
        self->cancellables_.clear();
      },
      [call, pacer](ZPHFILEEncodingValueMapper chunk) {
        std::string text = answerText(chunk);
        // Taken before the text is moved into the answer. It counts encoded characters, so three
        // raw bytes count as four.
        std::size_t size = text.size();
        call->setKeepAlive(true);
        call->resolve({{"data", std::move(text)}});
        if (pacer) pacer(size);
      });
  // A stream that finished while sink() was still running has already cleared the set, so storing
  // its token now would leave it there.
  if (!call->isFinished()) cancellables_.insert(token);
}

// Rethrows the stored exception to sort it by type. An already mapped FilesystemError passes
// through unchanged, and the std::exception handler comes after the engine's own types so that it
// can't take their place.
FilesystemError mapEngineError(std::exception_ptr error, const FilesystemOperation& operation) {
  const ZPHFileMethod method = operation.method();
  const std::string path = operation.url().absoluteString();
  try {
    std::rethrow_exception(error);
  } catch (const FilesystemError& e) {
    return e;
  } catch (const ZPHFILEDirectoryManagerError& e) {
    if (e.kind() == ZPHFILEDirectoryManagerError::Kind::alreadyExists) return FilesystemError::directoryAlreadyExists(path);
    return FilesystemError::cannotDeleteChildren();
  } catch (const ZPHFILEFileManagerError& e) {
    if (e.kind() == ZPHFILEFileManagerError::Kind::fileNotFound) return FilesystemError::fileNotFound(method, path);
    if (e.kind() == ZPHFILEFileManagerError::Kind::missingParentFolder) return FilesystemError::parentDirectoryMissing();
    // An item the page may not remove, move or copy (it encloses one of the engine's places).
    if (e.kind() == ZPHFILEFileManagerError::Kind::cantCreateURL) return FilesystemError::invalidPath(e.path());
    return FilesystemError::operationFailed(method, e.description());
  } catch (const std::exception& e) {
    return FilesystemError::operationFailed(method, e.what());
  } catch (...) {
    return FilesystemError::operationFailed(method, "unknown error");
  }
}

// Rounds to whole milliseconds and clamps to the unsigned range: 1234.5 gives 1235, -5 gives 0.
// The upper test uses 2 to the power of 64, since the largest 64-bit value has no exact double and
// converting anything beyond the range would be undefined.
std::uint64_t timestampValue(double milliseconds) {
  double rounded = std::round(milliseconds);  // halves away from zero
  if (!(rounded > 0)) return 0;               // negative and not-a-number alike
  if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(rounded);
}

json fileItemDictionary(const FileURL& url, const ZPHFILEItemAttributeModel& attributes) {
  return {{"name", url.lastPathComponent()},
          {"type", attributes.type == ZPHFILEItemType::file ? "file" : "directory"},
          {"size", attributes.size},
          {"ctime", timestampValue(attributes.creationDateTimestamp)},
          {"mtime", timestampValue(attributes.modificationDateTimestamp)},
          {"uri", url.absoluteString()}};
}

// Raises a byte chunk to the next multiple of three, so the base64 of a full chunk has no padding
// and the pieces can be joined: 4 becomes 6, and 6 becomes 9. Text chunks aren't base64 encoded
// and keep their size.
std::int64_t effectiveChunkSize(std::int64_t chunkSize, const ZPHFILEEncoding& encoding) {
  if (!encoding.isByteBuffer()) return chunkSize;
  // The largest multiple of three that fits. Without the comparison below, adding 3 to a base near
  // the limit would overflow.
  constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max() - std::numeric_limits<std::int64_t>::max() % 3;
  std::int64_t base = chunkSize - chunkSize % 3;  // the remainder takes the sign of chunkSize
  if (base > kLargest - 3) return kLargest;
  return base + 3;
}

void reject(runtime::PluginCall& call, const FilesystemError& error) { call.reject(error.message(), error.code()); }

}  // namespace fsplugin
