/*
 * Builds the engine's own errors, each a kind together with its message. The static functions
 * choose the message and fill in the path or encoding that belongs to the kind. Where a kind has
 * no use for one of these, it gets an empty path or utf8 as filler, so read them only after
 * looking at the kind.
 */
#include "zphfile/ZPHFILEError.h"

namespace zphfile {

namespace {

std::string encodingText(ZPHFILEStringEncoding encoding) { return std::string(toString(encoding)); }

}  // namespace

// Each kind other than notEmpty gets the second message, so a new kind needs its own branch here.
ZPHFILEDirectoryManagerError::ZPHFILEDirectoryManagerError(Kind kind)
    : ZPHFILEError(kind == Kind::notEmpty ? "Directory is not empty."
                                          : "The directory you are trying to create already exists."),
      kind_(kind) {}

ZPHFILEFileManagerError::ZPHFILEFileManagerError(Kind kind, std::string description, std::string path,
                                                 ZPHFILEStringEncoding encoding)
    : ZPHFILEError(std::move(description)), kind_(kind), path_(std::move(path)), encoding_(encoding) {}

ZPHFILEFileManagerError ZPHFILEFileManagerError::cantCreateURL(std::string forPath) {
  // The message is built before `forPath` is moved into the error; after the move the string's
  // contents could no longer be relied on.
  std::string text = "Can't create URL for path '" + forPath + "'.";
  return ZPHFILEFileManagerError(Kind::cantCreateURL, std::move(text), std::move(forPath), ZPHFILEStringEncoding::utf8);
}

ZPHFILEFileManagerError ZPHFILEFileManagerError::cantDecodeData(ZPHFILEStringEncoding usingEncoding) {
  // The dot before the name is part of the message, which reads "Can't decode data using encoding
  // .utf8." for utf8.
  return ZPHFILEFileManagerError(Kind::cantDecodeData, "Can't decode data using encoding ." + encodingText(usingEncoding) + ".",
                                 "", usingEncoding);
}

ZPHFILEFileManagerError ZPHFILEFileManagerError::directoryNotFound(std::string atPath) {
  std::string text = "Can't find directory at path '" + atPath + "'.";
  return ZPHFILEFileManagerError(Kind::directoryNotFound, std::move(text), std::move(atPath), ZPHFILEStringEncoding::utf8);
}

ZPHFILEFileManagerError ZPHFILEFileManagerError::fileNotFound(std::string atPath) {
  std::string text = "Can't find file at path '" + atPath + "'.";
  return ZPHFILEFileManagerError(Kind::fileNotFound, std::move(text), std::move(atPath), ZPHFILEStringEncoding::utf8);
}

ZPHFILEFileManagerError ZPHFILEFileManagerError::missingParentFolder() {
  return ZPHFILEFileManagerError(Kind::missingParentFolder, "Parent folder doesn't exist.", "", ZPHFILEStringEncoding::utf8);
}

ZPHFILEChunkPublisherError::ZPHFILEChunkPublisherError(Kind kind, std::string description, ZPHFILEStringEncoding encoding)
    : ZPHFILEError(std::move(description)), kind_(kind), encoding_(encoding) {}

ZPHFILEChunkPublisherError ZPHFILEChunkPublisherError::cantEncodeData(ZPHFILEStringEncoding usingEncoding) {
  return ZPHFILEChunkPublisherError(Kind::cantEncodeData,
                                    "Can't encode data using encoding ." + encodingText(usingEncoding) + ".", usingEncoding);
}

// Reported by `request` when the subscription has no open handle or has already completed.
ZPHFILEChunkPublisherError ZPHFILEChunkPublisherError::notAbleToReadFile() {
  return ZPHFILEChunkPublisherError(Kind::notAbleToReadFile, "Can't read file.", ZPHFILEStringEncoding::utf8);
}

}  // namespace zphfile
