// A file written beside its destination and renamed over it only once it is complete, so a reader
// sees the old file or the whole new one. Until commit() the file is removed when the object goes.
//
// Not thread-safe; one writer owns it.
#pragma once

#include "updater/FileDescriptor.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace updater {

class TempFile {
 public:
  // Creates `path` exclusively (it must not exist) for writing.
  // Throws std::filesystem::filesystem_error when it cannot be created.
  explicit TempFile(std::filesystem::path path);
  // "<folder>/<prefix><UUID><suffix>".
  static TempFile beside(const std::filesystem::path& folder, std::string_view prefix, std::string_view suffix);
  ~TempFile();
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&&) = delete;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The open descriptor, for writers that fill the file themselves (-1 once closed).
  int fd() const { return fd_.get(); }
  // Writes every byte; throws std::filesystem::filesystem_error on a failed or empty write.
  void write(const void* data, std::size_t size);
  // Closes the file; throws when the close reports an error (the data may not have reached disk).
  void close();
  // Closes (when still open) and renames the file over `destination`; throws on failure, and the
  // file is then still removed by the destructor.
  void commit(const std::filesystem::path& destination);

  // A new random (version 4) UUID in upper-case text form.
  static std::string uuidText();

 private:
  std::filesystem::path path_;
  FileDescriptor fd_;
  bool committed_ = false;
};

}  // namespace updater
