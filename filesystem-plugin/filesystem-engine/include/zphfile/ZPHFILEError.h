// The engine's own error kinds. Each is an exception whose what() is its description; two errors
// are equal when they are the same case with equal payloads. Failures of the operating system's
// file calls are thrown as std::system_error instead, with a description naming the step and path.
#pragma once

#include "zphfile/ZPHFILEEncoding.h"

#include <exception>
#include <string>

namespace zphfile {

class ZPHFILEError : public std::exception {
 public:
  const char* what() const noexcept override { return description_.c_str(); }
  const std::string& description() const { return description_; }

 protected:
  explicit ZPHFILEError(std::string description) : description_(std::move(description)) {}

 private:
  std::string description_;
};

class ZPHFILEDirectoryManagerError : public ZPHFILEError {
 public:
  enum class Kind { notEmpty, alreadyExists };

  static ZPHFILEDirectoryManagerError notEmpty() { return ZPHFILEDirectoryManagerError(Kind::notEmpty); }
  static ZPHFILEDirectoryManagerError alreadyExists() { return ZPHFILEDirectoryManagerError(Kind::alreadyExists); }

  Kind kind() const { return kind_; }
  bool operator==(const ZPHFILEDirectoryManagerError& other) const { return kind_ == other.kind_; }

 private:
  explicit ZPHFILEDirectoryManagerError(Kind kind);
  Kind kind_;
};

class ZPHFILEFileManagerError : public ZPHFILEError {
 public:
  enum class Kind { cantCreateURL, cantDecodeData, directoryNotFound, fileNotFound, missingParentFolder };

  static ZPHFILEFileManagerError cantCreateURL(std::string forPath);
  static ZPHFILEFileManagerError cantDecodeData(ZPHFILEStringEncoding usingEncoding);
  static ZPHFILEFileManagerError directoryNotFound(std::string atPath);
  static ZPHFILEFileManagerError fileNotFound(std::string atPath);
  static ZPHFILEFileManagerError missingParentFolder();

  Kind kind() const { return kind_; }
  // The path of cantCreateURL, directoryNotFound and fileNotFound; empty otherwise.
  const std::string& path() const { return path_; }
  bool operator==(const ZPHFILEFileManagerError& other) const {
    return kind_ == other.kind_ && path_ == other.path_ && encoding_ == other.encoding_;
  }

 private:
  ZPHFILEFileManagerError(Kind kind, std::string description, std::string path, ZPHFILEStringEncoding encoding);
  Kind kind_;
  std::string path_;
  ZPHFILEStringEncoding encoding_;
};

class ZPHFILEChunkPublisherError : public ZPHFILEError {
 public:
  enum class Kind { cantEncodeData, notAbleToReadFile };

  static ZPHFILEChunkPublisherError cantEncodeData(ZPHFILEStringEncoding usingEncoding);
  static ZPHFILEChunkPublisherError notAbleToReadFile();

  Kind kind() const { return kind_; }
  bool operator==(const ZPHFILEChunkPublisherError& other) const {
    return kind_ == other.kind_ && encoding_ == other.encoding_;
  }

 private:
  ZPHFILEChunkPublisherError(Kind kind, std::string description, ZPHFILEStringEncoding encoding);
  Kind kind_;
  ZPHFILEStringEncoding encoding_;
};

}  // namespace zphfile
