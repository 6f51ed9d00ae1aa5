/*
 * Turns a Brotli file into its decompressed form at a destination path and returns the checksum of
 * the bytes written. decompressBrotliFile looks at the file's size, first three bytes and last
 * byte, then picks one of three routes: write an empty file, copy a byte range as it stands, or
 * run the Brotli decoder. Each route fills a temporary file in the destination's folder and
 * commits it only at the end. BrotliStreamDecoder can also be fed directly, piece by piece: call
 * feed until finished or out of input, then commit.
 */
#include "updater/download/BrotliFileDecoder.h"

#include "updater/ChunkBuffer.h"
#include "updater/crypto/CryptoCipher.h"
#include "updater/DomainError.h"
#include "updater/FileDescriptor.h"
#include "updater/TempFile.h"
#include "updater/records/Text.h"

#include <brotli/decode.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

namespace updater {
namespace fs = std::filesystem;

namespace {

constexpr std::array<std::uint8_t, 3> kEmptyStream = {0x1B, 0x00, 0x06};
constexpr std::array<std::uint8_t, 3> kStoredHead = {0x0B, 0x02, 0x80};
constexpr std::uint8_t kLastEmptyBlock = 0x03;
// The decoder hands out what it has in pieces of any size: the output needs no whole chunk.
constexpr std::size_t kOutputChunkSize = 65'536;

// Must be called straight after the failing system call: it reads errno, which later calls may
// overwrite.
[[noreturn]] void fail(const char* what, const fs::path& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

// Reads up to `size` bytes, retrying on interruption; 0 at the end of the file.
std::size_t readSome(int fd, void* buffer, std::size_t size, const fs::path& path) {
  for (;;) {
    ssize_t n = ::read(fd, buffer, size);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) fail("Cannot read file", path);
  }
}

// Reads at a given offset without moving the descriptor's position, so looking at the head and the
// last byte does not disturb the sequential reads of readSome.
std::size_t readAt(int fd, void* buffer, std::size_t size, off_t offset, const fs::path& path) {
  for (;;) {
    ssize_t n = ::pread(fd, buffer, size, offset);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) fail("Cannot read file", path);
  }
}

// Commits a temporary file nothing was written to, which leaves an empty destination. No bytes
// need hashing, so the known checksum of empty input is returned.
std::string writeEmpty(const fs::path& destination) {
  TempFile out = TempFile::beside(destination.parent_path(), "drovik-br-", ".tmp");
  out.commit(destination);
  return CryptoCipher::kEmptySha256;
}

// Reads from the descriptor's current position, so the caller sets it to the start first. The loop
// ends when the decoder has seen the end of the stream or the file has no more bytes; in the
// second case commit throws, because a stream without its end is incomplete.
std::string decodeStream(int fd, const fs::path& source, const fs::path& destination, const std::string& fileName,
                         Logger& logger) {
  BrotliStreamDecoder decoder(destination, fileName, logger);
  auto input = ChunkBuffer::forFile(fd, ChunkBuffer::kFileChunkSize);
  while (!decoder.finished()) {
    const std::size_t n = readSome(fd, input.data(), input.size(), source);
    if (n == 0) break;
    decoder.feed(input.data(), n);
  }
  return decoder.commit();
}

}  // namespace

BrotliStreamDecoder::BrotliStreamDecoder(const fs::path& destination, std::string fileName, Logger& logger)
    : destination_(destination),
      fileName_(std::move(fileName)),
      logger_(logger),
      out_(TempFile::beside(destination.parent_path(), "drovik-br-", ".tmp")),
      decoder_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)),
      output_(kOutputChunkSize) {
  // Brotli returns null when it cannot allocate its state. Stopping here means feed can rely on a
  // valid decoder.
  if (!decoder_) {
    logger_.error("Failed to initialize Brotli stream");
    logger_.debug("File: " + text::escapedForLog(fileName_) + ", Status: out of memory");
    throw DomainError("BrotliDecompressionError", 1, "Failed to initialize Brotli stream for " + fileName_);
  }
}

BrotliStreamDecoder::~BrotliStreamDecoder() = default;

// Brotli allocated this state, so it has to be released by Brotli's own call; a plain delete would
// not match.
void BrotliStreamDecoder::DecoderFree::operator()(BrotliDecoderState* state) const {
  BrotliDecoderDestroyInstance(state);
}

// Takes the next piece of the stream; pieces may be cut at any byte, since the decoder keeps its
// state between calls. One call may go round the loop many times: when the output buffer is full
// the decoder asks for more room, and the next round offers the whole buffer again. It returns
// once the input is used up or the stream has ended, and does nothing after that end.
void BrotliStreamDecoder::feed(const std::uint8_t* bytes, std::size_t size) {
  const std::uint8_t* nextIn = bytes;
  std::size_t availableIn = size;
  // Bytes after the end of the stream are not part of it.
  while (!finished_) {
    std::uint8_t* nextOut = output_.data();
    std::size_t availableOut = output_.size();
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(decoder_.get(), &availableIn, &nextIn, &availableOut, &nextOut, nullptr);
    // The decoder lowers availableOut by what it wrote: 65,536 offered and 60,000 left means 5,536
    // bytes produced.
    const std::size_t produced = output_.size() - availableOut;
    // Output is handled before the result is examined, since the last round can deliver bytes
    // together with success. Bytes written before an error stay in the temporary file, which is
    // then not committed.
    if (produced > 0) {
      checksum_.update(output_.data(), produced);
      out_.write(output_.data(), produced);
    }
    if (result == BROTLI_DECODER_RESULT_ERROR) {
      logger_.error("Brotli process failed");
      logger_.debug("File: " + text::escapedForLog(fileName_) + ", Status: " +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(decoder_.get())));
      throw DomainError("BrotliDecompressionError", 1, "Failed to decompress Brotli data for file " + fileName_);
    }
    if (result == BROTLI_DECODER_RESULT_SUCCESS) finished_ = true;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return;
  }
}

// Call once, after the last feed. The destination is replaced only if the end of the stream was
// seen, and the checksum returned covers the decompressed bytes, not the Brotli input.
std::string BrotliStreamDecoder::commit() {
  // Wanting input after the last byte: the stream was cut short.
  if (!finished_) {
    logger_.error("Brotli decompression stalled");
    logger_.debug("File: " + text::escapedForLog(fileName_));
    throw DomainError("BrotliDecompressionError", 1, "Failed to decompress Brotli data for file " + fileName_);
  }
  out_.commit(destination_);
  return checksum_.finish();
}

std::string BrotliFileDecoder::decompressBrotliFile(const fs::path& source, const fs::path& destination,
                                                    const std::string& fileName, Logger& logger) {
  // The temporary file is created in this folder, so the folder has to exist before any of the
  // routes below starts.
  fs::create_directories(destination.parent_path());
  FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) fail("Cannot open file", source);
  struct stat info {};
  if (::fstat(in.get(), &info) != 0) fail("Cannot read file attributes", source);
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // An empty file leaves here because it holds no stream to decode, and because size - 1 below
  // would wrap round to a huge offset.
  if (size == 0) return writeEmpty(destination);

  std::array<std::uint8_t, 3> head{};
  const std::size_t headSize = readAt(in.get(), head.data(), head.size(), 0, source);
  std::uint8_t last = 0;
  const bool hasLast = readAt(in.get(), &last, 1, static_cast<off_t>(size - 1), source) == 1;
  // A file shorter than three bytes leaves zeros in the rest of head, so the number of bytes read
  // is checked along with the content.
  const bool emptyHead = headSize == 3 && head == kEmptyStream;
  if (size == 3 && emptyHead) return writeEmpty(destination);
  if (size >= 4 && hasLast && last == kLastEmptyBlock && headSize == kHeadSize && mayBeShortForm(head.data())) {
    if (::lseek(in.get(), 3, SEEK_SET) < 0) fail("Cannot seek file", source);
    return copyFileWithChecksum(in.get(), size - 4, destination);
  }
  if (::lseek(in.get(), 0, SEEK_SET) < 0) fail("Cannot seek file", source);
  return decodeStream(in.get(), source, destination, fileName, logger);
}

bool BrotliFileDecoder::mayBeShortForm(const std::uint8_t* head) {
  return std::equal(kStoredHead.begin(), kStoredHead.end(), head) || std::equal(kEmptyStream.begin(), kEmptyStream.end(), head);
}

// Copies from the descriptor's current position, so the caller seeks first. Each chunk is hashed
// and written from the same buffer, which spares a second read of the file.
std::string BrotliFileDecoder::copyFileWithChecksum(int fd, std::uint64_t count, const fs::path& destination) {
  TempFile out = TempFile::beside(destination.parent_path(), "drovik-br-", ".tmp");
  CryptoCipher::RunningChecksum checksum;
  // Small files are the common case: a buffer no larger than the file.
  ChunkBuffer chunk(ChunkBuffer::kFileChunkSize, count);
  std::uint64_t remaining = count;
  while (remaining > 0) {
    // The limit keeps the bytes after the range out of the copy: with 5 bytes remaining, at most 5
    // are requested even if more follow. The comparison is made in 64 bits, so a large count is
    // not cut down before it.
    const std::size_t n =
        readSome(fd, chunk.data(), static_cast<std::size_t>(std::min<std::uint64_t>(remaining, chunk.size())), destination);
    if (n == 0) break;
    checksum.update(chunk.data(), n);
    out.write(chunk.data(), n);
    remaining -= n;
  }
  out.commit(destination);
  return checksum.finish();
}

}  // namespace updater
