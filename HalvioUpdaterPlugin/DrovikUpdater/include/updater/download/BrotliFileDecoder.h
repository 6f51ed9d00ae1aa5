// The writers that put a manifest file into a bundle folder while computing the SHA-256 of what
// they write, so the file is verified without being read again: one decodes a Brotli file, one
// copies plain bytes, and a stream decoder decodes a body piece by piece as it arrives. All write
// beside the destination and rename over it only when complete.
//
// Thread-safety: calls share nothing; any number may run at once, each stream decoder on one
// thread at a time.
#pragma once

#include "updater/ChunkBuffer.h"
#include "updater/Logger.h"
#include "updater/TempFile.h"
#include "updater/crypto/Checksum.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

struct BrotliDecoderStateStruct;

namespace updater {

class BrotliFileDecoder {
 public:
  BrotliFileDecoder() = delete;

  // Decodes `source` into `destination` and returns the SHA-256 (lower-case hexadecimal) of the
  // decoded bytes. Besides real streams it accepts the short forms some encoders write: an empty
  // file or the three bytes 1B 00 06 (empty content), and 0B 02 80 or 1B 00 06, content, 03
  // (content stored as is). `fileName` is only for messages. Throws DomainError
  // "BrotliDecompressionError" (code 1) for a corrupt or truncated stream, or a file-system error;
  // `destination` is then as before and no temporary file stays.
  static std::string decompressBrotliFile(const std::filesystem::path& source, const std::filesystem::path& destination,
                                          const std::string& fileName, Logger& logger);

  // Copies at most `count` bytes from the open file `fd`, from its current offset, into
  // `destination`; returns their SHA-256. Fewer bytes when the file ends first. `fd` is not closed.
  // Throws std::filesystem::filesystem_error.
  static std::string copyFileWithChecksum(int fd, std::uint64_t count, const std::filesystem::path& destination);

  // Whether a body opening with these kHeadSize bytes may be one of the short forms, which only
  // the whole file tells apart from a real stream.
  static constexpr std::size_t kHeadSize = 3;
  static bool mayBeShortForm(const std::uint8_t* head);
};

// A Brotli stream decoded as its pieces come, into a file beside `destination` that becomes it on
// commit(), checksummed as it is written. Until then the destination is as before, and the file
// goes with the object.
class BrotliStreamDecoder {
 public:
  // Throws DomainError "BrotliDecompressionError" (code 1) when no decoder can be made, or a
  // file-system error. `fileName` is only for messages.
  BrotliStreamDecoder(const std::filesystem::path& destination, std::string fileName, Logger& logger);
  ~BrotliStreamDecoder();
  BrotliStreamDecoder(const BrotliStreamDecoder&) = delete;
  BrotliStreamDecoder& operator=(const BrotliStreamDecoder&) = delete;

  // Decodes the next piece; bytes after the stream's end are ignored. Throws DomainError
  // "BrotliDecompressionError" (code 1) for a corrupt stream, or a file-system error.
  void feed(const std::uint8_t* bytes, std::size_t size);
  // Whether the stream's end has been decoded.
  bool finished() const { return finished_; }
  // Puts the decoded file in place and returns the SHA-256 (lower-case hexadecimal) of its bytes.
  // Throws DomainError "BrotliDecompressionError" (code 1) when the stream ended early.
  std::string commit();

 private:
  struct DecoderFree {
    void operator()(BrotliDecoderStateStruct* state) const;
  };

  std::filesystem::path destination_;
  std::string fileName_;
  Logger& logger_;
  TempFile out_;
  CryptoCipher::RunningChecksum checksum_;
  std::unique_ptr<BrotliDecoderStateStruct, DecoderFree> decoder_;
  ChunkBuffer output_;
  bool finished_ = false;
};

}  // namespace updater
