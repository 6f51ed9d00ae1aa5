// The two writers that put a manifest file into a bundle folder while computing the SHA-256 of what
// they write, so the file is verified without being read again: one decodes a Brotli file, one
// copies plain bytes. Both write beside the destination and rename over it only when complete.
//
// Thread-safety: calls share nothing; any number may run at once.
#pragma once

#include "updater/Logger.h"

#include <cstdint>
#include <filesystem>
#include <string>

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
};

}  // namespace updater
