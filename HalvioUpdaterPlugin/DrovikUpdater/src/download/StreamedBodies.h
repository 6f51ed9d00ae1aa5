// Where the body of a manifest file goes while it arrives, when nothing is to be resumed and
// nothing decrypted: the bytes are checked (and a Brotli file decoded) as they come, so no file
// is written twice or read back.
//
// Thread-safety: each sink belongs to the one download that writes into it.
#pragma once

#include "updater/Logger.h"
#include "updater/client/HttpSession.h"
#include "updater/crypto/Checksum.h"
#include "updater/download/BrotliFileDecoder.h"

#include <exception>
#include <filesystem>
#include <optional>
#include <string>

namespace updater {

// A plain file: the body streams into the transfer file, and the SHA-256 of a 2xx body is taken
// on the way.
class HashingFileSink : public HttpSession::FileSink {
 public:
  using FileSink::FileSink;
  bool write(int status, const char* bytes, std::size_t size) override;
  // The SHA-256 of the body. REQUIRES: called once, after a complete 2xx body.
  std::string checksum() { return checksum_.finish(); }

 private:
  CryptoCipher::RunningChecksum checksum_;
};

// A Brotli file: a 2xx body is decoded into place as it arrives. Its encoded bytes are kept in
// memory, where a small file's fit, only so that a transfer cut short can leave them in the
// transfer file for a later start to resume. A larger file's go on into the transfer file.
//
// A body that opens like one of the short forms that only a whole file tells apart (see
// BrotliFileDecoder), or that is no 2xx answer, is only kept: it lies in the transfer file once
// the transfer ends, for the caller to judge or decode from there.
class BrotliStreamSink : public HttpSession::BodySink {
 public:
  // Makes nothing until the first byte.
  BrotliStreamSink(std::filesystem::path destination, std::string fileName, std::filesystem::path transfer,
                   Logger& logger);

  bool write(int status, const char* bytes, std::size_t size) override;
  void finish(bool complete) override;

  // Whether the body was decoded as it came; otherwise it lies in the transfer file, as received.
  bool decoded() const { return mode_ == Mode::decoding; }
  // Why decoding stopped the transfer, if it did; nothing of the body is then kept.
  std::exception_ptr decodingFailure() const { return decodingFailure_; }
  // Puts the decoded file in place and returns its SHA-256. REQUIRES: decoded(), after a complete
  // body. Throws DomainError "BrotliDecompressionError" when the stream ended early.
  std::string commit() { return decoder_->commit(); }

 private:
  enum class Mode { undecided, decoding, keeping };

  void keep(const char* bytes, std::size_t size);
  void decide(int status);

  const std::filesystem::path destination_;
  const std::string fileName_;
  const std::filesystem::path transfer_;
  Logger& logger_;
  Mode mode_ = Mode::undecided;
  std::string held_;                             // the encoded bytes, while they fit in memory
  std::optional<HttpSession::FileSink> spilled_;  // the encoded bytes, once they did not
  std::optional<BrotliStreamDecoder> decoder_;
  std::exception_ptr decodingFailure_;
};

}  // namespace updater
