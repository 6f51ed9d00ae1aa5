/*
 * Offers the file operations to the page as the plugin registered under the name Filesystem. A
 * file handler reads its options, then runSingle or runDual obtains the engine service, resolves
 * the paths, builds a FilesystemOperation and hands it to an executor that answers the call. The
 * service is created on first need and, like the folders, guarded by mutex_, so it can become
 * available after the plugin itself. Permission checks answer directly, and downloads go to the
 * legacy implementation with a copy of the folders.
 */
#include "fsplugin/FilesystemPlugin.h"

#include "PageDeliveryPacer.h"

#include <platform/Container.h>
#include <runtime/DataHelper.h>
#include <runtime/Bridge.h>
#include <runtime/PluginRegistry.h>

#include <array>
#include <string_view>
#include <utility>

namespace fsplugin {

using namespace zphfile;
using nlohmann::json;

namespace {

// Five names share the document folder. Matching is exact, so lower-case "cache" isn't found, and
// the caller decides what that means.
constexpr std::array<std::pair<std::string_view, ZPHFILEDirectoryType>, 9> kDirectoryNames{{
    {"DOCUMENTS", ZPHFILEDirectoryType::document},
    {"DATA", ZPHFILEDirectoryType::document},
    {"EXTERNAL", ZPHFILEDirectoryType::document},
    {"EXTERNAL_CACHE", ZPHFILEDirectoryType::document},
    {"EXTERNAL_STORAGE", ZPHFILEDirectoryType::document},
    {"CACHE", ZPHFILEDirectoryType::cache},
    {"LIBRARY", ZPHFILEDirectoryType::library},
    {"LIBRARY_NO_CLOUD", ZPHFILEDirectoryType::notSyncedLibrary},
    {"TEMPORARY", ZPHFILEDirectoryType::temporary},
}};

std::optional<ZPHFILEDirectoryType> directoryNamed(std::string_view name) {
  for (const auto& [text, type] : kDirectoryNames)
    if (text == name) return type;
  return std::nullopt;
}

// Gives no value while the container isn't configured. getService() asks again on a later call, so
// an early miss isn't final.
std::optional<ZPHFILEFolders> sharedContainerFolders() {
  if (!platform::Container::isConfigured()) return std::nullopt;
  return ZPHFILEFolders::of(platform::Container::shared());
}

// "encoding" as what a read produces: a text encoding, or raw bytes without one.
ZPHFILEEncoding encodingOf(const runtime::PluginCall& call) {
  auto encoding = FilesystemPlugin::getEncoding(call, "encoding");
  return encoding ? ZPHFILEEncoding::string(*encoding) : ZPHFILEEncoding::byteBuffer();
}

// Linked whole into the application, this makes the plugin part of every bridge.
const runtime::PluginRegistration registration("Filesystem", [] { return std::make_shared<FilesystemPlugin>(); });

}  // namespace

FilesystemPlugin::FilesystemPlugin() : FilesystemPlugin(sharedContainerFolders) {}

FilesystemPlugin::FilesystemPlugin(FoldersProvider folders)
    : Plugin("FilesystemPlugin", "Filesystem"),
      legacyImplementation_(std::make_unique<LegacyFilesystemImplementation>()),
      foldersProvider_(std::move(folders)) {}

FilesystemPlugin::~FilesystemPlugin() = default;

// readFileInChunks is the one entry declared as a callback, since it resolves repeatedly on the
// same call.
runtime::Plugin::MethodTable FilesystemPlugin::methodTable() const {
  using runtime::ReturnType;
  return {
      method("readFile", &FilesystemPlugin::readFile),
      method("readFileInChunks", &FilesystemPlugin::readFileInChunks, ReturnType::Callback),
      method("writeFile", &FilesystemPlugin::writeFile),
      method("appendFile", &FilesystemPlugin::appendFile),
      method("deleteFile", &FilesystemPlugin::deleteFile),
      method("mkdir", &FilesystemPlugin::mkdir),
      method("rmdir", &FilesystemPlugin::rmdir),
      method("readdir", &FilesystemPlugin::readdir),
      method("getUri", &FilesystemPlugin::getUri),
      method("stat", &FilesystemPlugin::stat),
      method("rename", &FilesystemPlugin::rename),
      method("copy", &FilesystemPlugin::copy),
      method("checkPermissions", &FilesystemPlugin::checkPermissions),
      method("requestPermissions", &FilesystemPlugin::requestPermissions),
      method("downloadFile", &FilesystemPlugin::downloadFile),
  };
}

// The provider runs before the lock is taken, so mutex_ isn't held during foreign code. If it has
// no folders, folders_ is cleared but an existing service stays in place. One manager fills both
// roles of FileService.
void FilesystemPlugin::load() {
  auto folders = foldersProvider_ ? foldersProvider_() : std::nullopt;
  std::lock_guard lock(mutex_);
  folders_ = folders;
  if (!folders) return;
  auto manager = std::make_shared<const ZPHFILEManager>(*folders);
  fileService_ = FileService{manager, manager};
}

std::optional<FileService> FilesystemPlugin::fileService() const {
  std::lock_guard lock(mutex_);
  return fileService_;
}

void FilesystemPlugin::setFileService(std::optional<FileService> service) {
  std::lock_guard lock(mutex_);
  fileService_ = std::move(service);
}

// Looks for the service, tries one load() and looks again, so a service installed through
// setFileService() is used without loading. Throws bridgeNotInitialised if there is still none.
// The lock isn't held across load(), which takes it itself.
FileService FilesystemPlugin::getService() {
  if (auto service = fileService()) return *service;
  load();
  if (auto service = fileService()) return *service;
  throw FilesystemError::bridgeNotInitialised();
}

// An absent key gives no value, which callers treat as raw bytes; an unrecognised name becomes
// UTF-8 rather than an error.
std::optional<ZPHFILEStringEncoding> FilesystemPlugin::getEncoding(const runtime::PluginCall& call,
                                                                    const std::string& key) {
  auto text = call.getString(key);
  if (!text) return std::nullopt;
  return stringEncodingFrom(*text).value_or(ZPHFILEStringEncoding::utf8);
}

// A missing or empty name gives the raw search path, while a name that isn't in the table counts
// as the document folder.
ZPHFILESearchPath FilesystemPlugin::getDirectory(const runtime::PluginCall& call, const std::string& key) {
  auto text = call.getString(key);
  if (!text || text->empty()) return ZPHFILESearchPath::raw();
  return ZPHFILESearchPath::directory(directoryNamed(*text).value_or(ZPHFILEDirectoryType::document));
}

// Unlike the overload without a default, this one gives defaultValue for a missing, empty or
// unknown name alike.
ZPHFILESearchPath FilesystemPlugin::getDirectory(const runtime::PluginCall& call, const std::string& key,
                                                 const ZPHFILESearchPath& defaultValue) {
  auto text = call.getString(key);
  auto type = text ? directoryNamed(*text) : std::nullopt;
  return type ? ZPHFILESearchPath::directory(*type) : defaultValue;
}

// With an encoding, the data is taken as text; without one it has to be base64 or a data URL.
// Missing data and data that can't be decoded both come back as no value, which writeOrAppend()
// rejects as invalid input.
std::optional<ZPHFILEEncodingValueMapper> FilesystemPlugin::getEncodingMapper(const runtime::PluginCall& call) {
  auto data = call.getString("data");
  if (!data) return std::nullopt;
  if (auto encoding = getEncoding(call, "encoding")) return ZPHFILEEncodingValueMapper::string(*encoding, *data);
  auto bytes = runtime::dataFromBase64OrDataUrl(*data);
  if (!bytes) return std::nullopt;
  return ZPHFILEEncodingValueMapper::byteBuffer(std::move(*bytes));
}

// The captured pointer is shared, so copies of the returned function report to the same pacer.
ChunkPacer FilesystemPlugin::makePacer() const {
  auto pacer = std::make_shared<PageDeliveryPacer>(bridge());
  return [pacer](std::size_t bytes) { pacer->answered(bytes); };
}

// Only a chunked read gets a pacer; readInChunks() skips an empty one. The executor is held here
// just for this call, and a running stream keeps it alive by itself.
void FilesystemPlugin::execute(const FilesystemOperation& operation, const CallPtr& call, FileService service) {
  bool chunked = std::holds_alternative<FilesystemOperation::ReadFileInChunks>(operation.value);
  auto executor = std::make_shared<FilesystemOperationExecutor>(std::move(service), chunked ? makePacer() : nullptr);
  executor->execute(operation, call);
}

// Catches errors from finding the service and resolving the path; once the executor runs, it
// answers engine failures itself. build is called before this function returns, which is why
// handlers may capture their locals by reference.
void FilesystemPlugin::runSingle(const CallPtr& call, const std::function<FilesystemOperation(FileURL)>& build) {
  try {
    FileService service = getService();
    FileURL url = FilesystemLocationResolver(service).resolveSinglePath(*call);
    execute(build(std::move(url)), call, std::move(service));
  } catch (const FilesystemError& error) {
    reject(*call, error);
  }
}

void FilesystemPlugin::runDual(const CallPtr& call, const std::function<FilesystemOperation(FileURL, FileURL)>& build) {
  try {
    FileService service = getService();
    auto [source, destination] = FilesystemLocationResolver(service).resolveDualPaths(*call);
    execute(build(std::move(source), std::move(destination)), call, std::move(service));
  } catch (const FilesystemError& error) {
    reject(*call, error);
  }
}

void FilesystemPlugin::readFile(const CallPtr& call) {
  auto encoding = encodingOf(*call);
  std::int64_t offset = call->getInt("offset", 0), length = call->getInt("length", -1);
  runSingle(call, [&](FileURL url) { return FilesystemOperation{FilesystemOperation::ReadFile{url, encoding, offset, length}}; });
}

void FilesystemPlugin::readFileInChunks(const CallPtr& call) {
  auto encoding = encodingOf(*call);
  auto chunkSize = call->getInt("chunkSize");
  // There is no default chunk size, so the call is refused before its path is looked at.
  if (!chunkSize) return reject(*call, FilesystemError::invalidInput(fileMethodOfCall(call->methodName())));
  std::int64_t offset = call->getInt("offset", 0), length = call->getInt("length", -1);
  runSingle(call, [&](FileURL url) {
    return FilesystemOperation{FilesystemOperation::ReadFileInChunks{url, encoding, *chunkSize, offset, length}};
  });
}

// The data is checked first, so undecodable data is reported as invalid input even when the path
// is bad or the bridge isn't ready.
void FilesystemPlugin::writeOrAppend(const CallPtr& call, bool append) {
  auto mapper = getEncodingMapper(*call);
  if (!mapper) return reject(*call, FilesystemError::invalidInput(fileMethodOfCall(call->methodName())));
  bool recursive = call->getBool("recursive", false);
  runSingle(call, [&](FileURL url) {
    if (append) return FilesystemOperation{FilesystemOperation::Append{url, *mapper, recursive}};
    return FilesystemOperation{FilesystemOperation::Write{url, *mapper, recursive}};
  });
}

void FilesystemPlugin::writeFile(const CallPtr& call) { writeOrAppend(call, false); }
void FilesystemPlugin::appendFile(const CallPtr& call) { writeOrAppend(call, true); }

void FilesystemPlugin::deleteFile(const CallPtr& call) {
  runSingle(call, [](FileURL url) { return FilesystemOperation{FilesystemOperation::Delete{url}}; });
}

void FilesystemPlugin::mkdir(const CallPtr& call) {
  bool recursive = call->getBool("recursive", false);
  runSingle(call, [&](FileURL url) { return FilesystemOperation{FilesystemOperation::Mkdir{url, recursive}}; });
}

void FilesystemPlugin::rmdir(const CallPtr& call) {
  bool recursive = call->getBool("recursive", false);
  runSingle(call, [&](FileURL url) { return FilesystemOperation{FilesystemOperation::Rmdir{url, recursive}}; });
}

void FilesystemPlugin::readdir(const CallPtr& call) {
  runSingle(call, [](FileURL url) { return FilesystemOperation{FilesystemOperation::Readdir{url}}; });
}

void FilesystemPlugin::getUri(const CallPtr& call) {
  runSingle(call, [](FileURL url) { return FilesystemOperation{FilesystemOperation::GetUri{url}}; });
}

void FilesystemPlugin::stat(const CallPtr& call) {
  runSingle(call, [](FileURL url) { return FilesystemOperation{FilesystemOperation::Stat{url}}; });
}

void FilesystemPlugin::rename(const CallPtr& call) {
  runDual(call, [](FileURL from, FileURL to) { return FilesystemOperation{FilesystemOperation::Rename{from, to}}; });
}

void FilesystemPlugin::copy(const CallPtr& call) {
  runDual(call, [](FileURL from, FileURL to) { return FilesystemOperation{FilesystemOperation::Copy{from, to}}; });
}

// Answers without asking the platform: public storage is reported as granted, and
// requestPermissions() gives the same answer without a prompt.
void FilesystemPlugin::checkPermissions(const CallPtr& call) {
  call->setKeepAlive(false);
  call->resolve({{"publicStorage", "granted"}});
}

void FilesystemPlugin::requestPermissions(const CallPtr& call) { checkPermissions(call); }

void FilesystemPlugin::downloadFile(const CallPtr& call) {
  auto url = call->getString("url");
  if (!url) return call->reject("Must provide a URL");
  // The emitter outlives this function, so it holds the plugin weakly: progress that arrives after
  // the plugin is gone is dropped instead of prolonging its life.
  std::weak_ptr<runtime::Plugin> weak = weak_from_this();
  std::string urlText = *url;
  auto emitter = [weak, urlText](std::int64_t bytes, std::int64_t contentLength) {
    if (auto self = weak.lock())
      self->notifyListeners("progress", {{"url", urlText}, {"bytes", bytes}, {"contentLength", contentLength}});
  };
  std::optional<ZPHFILEFolders> folders;
  try {
    // Called for its side effect of loading the folders. It has to come before the lock, as it
    // takes mutex_ itself.
    getService();
    std::lock_guard lock(mutex_);
    folders = folders_;
  } catch (const FilesystemError& error) {
    return reject(*call, error);
  }
  // A service installed through setFileService() brings no folders, so having a service doesn't
  // prove that folders_ is set.
  if (!folders) return reject(*call, FilesystemError::bridgeNotInitialised());
  // Covers errors thrown before the transfer is queued; later ones are answered from the
  // background task.
  try {
    legacyImplementation_->downloadFile(call, std::move(emitter), *folders);
  } catch (const std::exception& e) {
    call->reject(e.what());
  }
}

}  // namespace fsplugin
