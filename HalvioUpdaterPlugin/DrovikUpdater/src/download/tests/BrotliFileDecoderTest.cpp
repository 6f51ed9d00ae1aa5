/*
 * Exercises the Brotli file decoder on real files in a temporary folder, comparing the SHA-256 it
 * returns and the bytes it writes with values worked out separately from the plain data. The
 * fixture supplies the paths, a decode() shortcut and a search for leftover temporary files, and
 * the helpers above it produce the packed input. Good streams, short forms and broken streams go
 * through decode(), while the last test calls the bounded copy on an open descriptor directly.
 */
#include "updater/ChunkBuffer.h"
#include "updater/crypto/CryptoCipher.h"
#include "updater/DomainError.h"
#include "updater/download/BrotliFileDecoder.h"
#include "updater/FileDescriptor.h"

#include "updater/testing/InstallTestSupport.h"

#include <brotli/encode.h>
#include <fcntl.h>

#include <gtest/gtest.h>

#include <platform/Log.h>

using namespace updater;
using namespace updater::test;
using platform::log::Capture;

namespace {

// The size variable goes in as the capacity of the buffer and comes back as the encoded length,
// hence the final resize. The fallback of 16 keeps the buffer from being empty if the bound comes
// back as 0.
Bytes brotli(const Bytes& input, int quality = 5) {
  std::size_t size = BrotliEncoderMaxCompressedSize(input.size());
  Bytes out(size ? size : 16);
  size = out.size();
  if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(), input.data(), &size,
                             out.data()))
    throw std::runtime_error("brotli encoding failed");
  out.resize(size);
  return out;
}

// Text that compresses well but not to nothing: words from a small vocabulary.
Bytes compressibleText(std::size_t size) {
  static const char* words[] = {"bundle ", "update ", "manifest ", "checksum ", "brotli ", "page\n"};
  const Bytes noise = randomBytes(size);
  std::string text;
  // Each random byte picks one of the six words. With size 0 the loop body never runs, so the
  // modulo by an empty noise buffer is never reached.
  for (std::size_t i = 0; text.size() < size; ++i) text += words[noise[i % noise.size()] % 6];
  // The last word may overshoot, so the text is cut to the exact size.
  text.resize(size);
  return bytesOf(text);
}

class BrotliFiles : public ::testing::Test {
 protected:
  Capture capture;
  TempDir dir;
  Logger logger{"test"};
  fs::path source = dir.path / "partial.tmp";
  fs::path destination = dir.path / "bundle" / "assets" / "app.js";

  // The name passed here is only a label, distinct from both paths, and it is the one the failure
  // message must quote.
  std::string decode() { return BrotliFileDecoder::decompressBrotliFile(source, destination, "assets/app.js.br", logger); }

  std::vector<std::string> strayFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path))
      if (entry.path().filename().string().starts_with("drovik-br-")) names.push_back(entry.path().string());
    return names;
  }
};

}  // namespace

TEST_F(BrotliFiles, DecodesLargeStreamsInSteps) {
  // The odd total, 5,243,003 bytes, is no multiple of an even buffer size, so the end of the data
  // falls inside a buffer.
  const Bytes plain = compressibleText(5 * 1024 * 1024 + 123);
  const Bytes packed = brotli(plain);
  ASSERT_GT(packed.size(), ChunkBuffer::kFileChunkSize);  // the input arrives in several chunks too
  writeBytes(source, packed);
  EXPECT_EQ(decode(), hexOf(sha256Of(plain)));
  EXPECT_EQ(readBytes(destination), plain);
  EXPECT_TRUE(strayFiles().empty());

  // Incompressible data and the encoder's smallest outputs decode the same way.
  for (const Bytes& content : {randomBytes(300'000), bytesOf("a"), Bytes{}}) {
    writeBytes(source, brotli(content, 11));
    EXPECT_EQ(decode(), hexOf(sha256Of(content)));
    EXPECT_EQ(readBytes(destination), content);
  }
}

TEST_F(BrotliFiles, ShortFormsAreHandledWithoutTheDecoder) {
  const struct {
    const char* what;
    Bytes source;
    Bytes content;
  } cases[] = {
      {"an empty file", {}, {}},
      {"the three-byte empty stream", {0x1B, 0x00, 0x06}, {}},
      {"a stored block", {0x0B, 0x02, 0x80, 'h', 'e', 'l', 'l', 'o', 0x03}, bytesOf("hello")},
      {"a stored block after the empty head", {0x1B, 0x00, 0x06, 'a', 'b', 0x03}, bytesOf("ab")},
      {"the shortest stored form", {0x0B, 0x02, 0x80, 0x03}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Old content is put back each round, so a case expecting nothing proves that the file was
    // replaced by an empty one.
    writeFile(destination, "old content");
    writeBytes(source, c.source);
    EXPECT_EQ(decode(), hexOf(sha256Of(c.content)));
    EXPECT_EQ(readBytes(destination), c.content);
  }
  EXPECT_TRUE(strayFiles().empty());
}

TEST_F(BrotliFiles, CorruptOrTruncatedStreamsFailAndKeepTheOldFile) {
  const Bytes packed = brotli(compressibleText(400'000));
  Bytes corrupt = packed;
  // The first 20 bytes stay intact, so the damage lies further in; XOR with a nonzero value
  // changes every byte it touches.
  for (std::size_t i = 20; i < corrupt.size(); i += 97) corrupt[i] ^= 0x5A;
  const struct {
    const char* what;
    Bytes source;
  } cases[] = {
      {"cut short", Bytes(packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed.size() / 2))},
      {"cut after one byte", Bytes(packed.begin(), packed.begin() + 1)},
      {"corrupt", corrupt},
      {"plain text", bytesOf("this is plain text, not brotli at all")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(destination, "old content");
    writeBytes(source, c.source);
    try {
      decode();
      // Reached only when decode() returns; the failure is non-fatal, so the checks after the
      // catch still run.
      ADD_FAILURE() << "decoded";
    } catch (const DomainError& error) {
      EXPECT_EQ(error.domain(), "BrotliDecompressionError");
      EXPECT_EQ(error.code(), 1);
      EXPECT_STREQ(error.what(), "Failed to decompress Brotli data for file assets/app.js.br");
    }
    EXPECT_EQ(readFile(destination), "old content");
    EXPECT_EQ(readBytes(source), c.source);
    EXPECT_TRUE(strayFiles().empty());
  }
  // The capture spans all four cases, so one message from any of them satisfies this.
  EXPECT_TRUE(capture.contains("Brotli decompression stalled") || capture.contains("Brotli process failed"));
}

TEST_F(BrotliFiles, CopyWithChecksumTakesAtMostTheCount) {
  const Bytes data = randomBytes(ChunkBuffer::kFileChunkSize + 500);
  writeBytes(source, data);
  const struct {
    std::uint64_t skip, count, copied;
  } cases[] = {{0, data.size() + 1000, data.size()}, {0, 0, 0}, {10, 100, 100}, {3, data.size(), data.size() - 3}};
  for (const auto& c : cases) {
    FileDescriptor fd(::open(source.c_str(), O_RDONLY));
    // The copy starts at the descriptor's current offset: skip 10 with count 100 must give bytes
    // 10 to 109, and skip 3 with the full size stops at the end, 3 bytes short of the count.
    ASSERT_GE(::lseek(fd.get(), static_cast<off_t>(c.skip), SEEK_SET), 0);
    const Bytes expected(data.begin() + static_cast<std::ptrdiff_t>(c.skip),
                         data.begin() + static_cast<std::ptrdiff_t>(c.skip + c.copied));
    fs::create_directories(destination.parent_path());
    EXPECT_EQ(BrotliFileDecoder::copyFileWithChecksum(fd.get(), c.count, destination), hexOf(sha256Of(expected)));
    EXPECT_EQ(readBytes(destination), expected);
  }
  EXPECT_TRUE(strayFiles().empty());
}
