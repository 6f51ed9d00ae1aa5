// The plugin's error values and its conversions of numbers from the page.
#include "fsplugin/FilesystemError.h"
#include "fsplugin/FilesystemOperation.h"
#include "fsplugin/LegacyFilesystemImplementation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace fsplugin;

// Where an error quotes a path, an empty one removes the quoted part together with the words
// around it, so no message shows a pair of empty quotes.
TEST(FilesystemErrorTest, MessagesAndCodesOfEveryCase) {
  struct Case {
    FilesystemError error;
    std::string code, message;
  } cases[] = {
      {FilesystemError::invalidInput(ZPHFileMethod::readdir), "QF-PLUG-FILE-0005", "The 'readdir' input parameters aren't valid."},
      {FilesystemError::invalidPath("a b"), "QF-PLUG-FILE-0006", "Invalid 'a b' path."},
      {FilesystemError::invalidPath(""), "QF-PLUG-FILE-0006", "Invalid path."},
      {FilesystemError::fileNotFound(ZPHFileMethod::stat, "file:///x"), "QF-PLUG-FILE-0008",
       "'stat' failed because file at 'file:///x' does not exist."},
      {FilesystemError::fileNotFound(ZPHFileMethod::copy, ""), "QF-PLUG-FILE-0008", "'copy' failed because file does not exist."},
      {FilesystemError::directoryAlreadyExists("file:///d/"), "QF-PLUG-FILE-0010",
       "Directory at 'file:///d/' already exists, cannot be overwritten."},
      {FilesystemError::directoryAlreadyExists(""), "QF-PLUG-FILE-0010", "Directory already exists, cannot be overwritten."},
      {FilesystemError::operationFailed(ZPHFileMethod::writeFile, "disk full"), "QF-PLUG-FILE-0013",
       "'writeFile' failed with: disk full"},
      {FilesystemError::bridgeNotInitialised(), "QF-PLUG-FILE-0004", "Halvio bridge isn't initialized."},
      {FilesystemError::parentDirectoryMissing(), "QF-PLUG-FILE-0011",
       "Missing parent directory - possibly recursive=false was passed or parent directory creation failed."},
      {FilesystemError::cannotDeleteChildren(), "QF-PLUG-FILE-0012",
       "Cannot delete directory with children; received recursive=false but directory has contents."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), c.message);
  }
  EXPECT_EQ(fileMethodOfCall("readFileInChunks"), ZPHFileMethod::readFileInChunks);
  // Names are matched by exact case. One that is not a file method falls back to getUri, and that
  // includes "downloadFile".
  EXPECT_EQ(fileMethodOfCall("ReadFile"), ZPHFileMethod::getUri);
  EXPECT_EQ(fileMethodOfCall("downloadFile"), ZPHFileMethod::getUri);
}

// The page can send any number, so the limits of each type are tried along with ordinary values.
TEST(FilesystemErrorTest, NumbersFromThePageNeverOverflow) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  auto raw = zphfile::ZPHFILEEncoding::byteBuffer();
  auto text = zphfile::ZPHFILEEncoding::string(zphfile::ZPHFILEStringEncoding::utf8);
  // For bytes the size becomes in - in % 3 + 3, always a multiple of three: 256 gives 255 + 3 =
  // 258, and 3 gives 6. The remainder takes the sign of the input, hence -1 gives 3 and -4 gives
  // 0. Near the top the sum would overflow, so it stops at kMax - 1, the largest multiple of three
  // that fits.
  struct ChunkCase {
    std::int64_t in, out;
  } chunks[] = {{0, 3}, {1, 3}, {2, 3}, {3, 6}, {256, 258}, {1000, 1002}, {-1, 3}, {-2, 3}, {-3, 0}, {-4, 0},
                {kMax, kMax - 1}, {kMax - 1, kMax - 1}, {kMax - 2, kMax - 1}, {kMin, kMin + 5}};
  for (const auto& c : chunks) EXPECT_EQ(effectiveChunkSize(c.in, raw), c.out) << c.in;
  // Text has no such rounding, so the largest value comes back unchanged.
  EXPECT_EQ(effectiveChunkSize(kMax, text), kMax);

  // Rounds to the nearest whole number. Negative values and NaN become 0, and values from 2^64
  // upwards, the 18446744073709551616.0 here, become UINT64_MAX; converting those directly would
  // be undefined in C++.
  struct TimeCase {
    double in;
    std::uint64_t out;
  } times[] = {{0, 0}, {1.5, 2}, {2.49, 2}, {-0.4, 0}, {-7, 0}, {std::nan(""), 0}, {1e300, UINT64_MAX},
               {18446744073709551616.0, UINT64_MAX}, {1734300000000.4, 1734300000000}};
  for (const auto& c : times) EXPECT_EQ(timestampValue(c.in), c.out) << c.in;

  using std::chrono::milliseconds;
  // The first argument wins over the second, and ten minutes apply when neither is given. A first
  // value of zero or less also gives the ten minutes and does not fall back to the second, as 0
  // with 9000 shows. The upper limit is 31 days.
  EXPECT_EQ(requestTimeout(std::nullopt, std::nullopt), milliseconds(600000));
  EXPECT_EQ(requestTimeout(1500, 9000), milliseconds(1500));
  EXPECT_EQ(requestTimeout(std::nullopt, 9000), milliseconds(9000));
  EXPECT_EQ(requestTimeout(-5, std::nullopt), milliseconds(600000));
  EXPECT_EQ(requestTimeout(0, 9000), milliseconds(600000));
  EXPECT_EQ(requestTimeout(1e300, std::nullopt), milliseconds(31LL * 24 * 3600 * 1000));
}

TEST(FilesystemErrorTest, ProgressIsThrottledOnlyWhileTheLengthIsKnown) {
  // A clock of the test's own, read by reference, so no real time has to pass. The second report
  // comes 0.05 s after the first and is dropped; the third comes 0.11 s after the first, the last
  // one sent, and goes out.
  double now = 100.0;
  std::vector<std::pair<std::int64_t, std::int64_t>> events;
  ProgressDelegate delegate([&](std::int64_t b, std::int64_t l) { events.emplace_back(b, l); }, [&] { return now; });
  delegate.didWriteData(10, 100);  // the first always goes out
  now += 0.05;
  delegate.didWriteData(20, 100);  // inside 0.1 s: dropped
  now += 0.06;
  delegate.didWriteData(30, 100);
  delegate.didWriteData(40, -1);  // no length: every time, with 0
  delegate.didWriteData(50, 0);
  EXPECT_EQ(events, (std::vector<std::pair<std::int64_t, std::int64_t>>{{10, 100}, {30, 100}, {40, 0}, {50, 0}}));
}

TEST(FilesystemErrorTest, AddressesAreEncodedOnlyWhenTheyHoldNoEscapes) {
  EXPECT_EQ(requestURLText("http://h/a b?q=1 2"), "http://h/a%20b?q=1%202");
  // One escape already in the text means it is taken as encoded, so the space stays as it is.
  // Encoding it again would turn %20 into %2520.
  EXPECT_EQ(requestURLText("http://h/a%20b c"), "http://h/a%20b c");
  EXPECT_EQ(requestURLText("http://h/100%"), "http://h/100%");
  // Each byte of a UTF-8 character is encoded by itself. The '#' is encoded too, so "top" is sent
  // as part of the path instead of being cut off as a fragment.
  EXPECT_EQ(requestURLText("http://h/caf\xC3\xA9#top"), "http://h/caf%C3%A9%23top");
}
