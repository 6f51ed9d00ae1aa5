// The app scheme's file stream on its own: what a reader gets, and how far it runs ahead of what
// its reader's side confirmed taking.
#include "FileRangeStream.h"

#include <platform/testing/TempDir.h>
#include <platform/ui/gtk/testing/WindowTesting.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using platform::ui::gtk::testing::pumpFor;
using platform::ui::gtk::testing::pumpUntil;
using runtime::webkit::StreamPace;

namespace {

constexpr std::uint64_t kLead = 64 * 1024, kStep = 16 * 1024;

// Reads a stream to its end as WebKit does: one asynchronous read of 4 KiB after another, each
// asked for once the last has come. `onPiece` runs after each piece.
struct Reader {
  explicit Reader(GInputStream* stream) : stream(stream) {}
  GInputStream* stream;
  std::string got;
  bool done = false;
  std::string error;
  std::function<void()> onPiece = [] {};
  char buffer[4096] = {};

  void next() {
    g_input_stream_read_async(stream, buffer, sizeof buffer, G_PRIORITY_DEFAULT, nullptr,
                              [](GObject* source, GAsyncResult* result, gpointer data) {
                                auto& r = *static_cast<Reader*>(data);
                                GError* error = nullptr;
                                const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, &error);
                                if (n < 0) r.error = error->message;
                                g_clear_error(&error);
                                if (n <= 0) {
                                  r.done = true;
                                  return;
                                }
                                r.got.append(r.buffer, static_cast<std::size_t>(n));
                                r.onPiece();
                                r.next();
                              },
                              this);
  }
};

// The confirmations the stream asked for, with what the reader had got when each was asked (all
// of it was handed out before), answered when the test says.
struct Confirmations {
  std::vector<std::pair<std::uint64_t, std::function<void()>>> waiting;
  const Reader* reader = nullptr;

  StreamPace pace(std::chrono::milliseconds patience) {
    StreamPace pace;
    pace.lead = kLead;
    pace.step = kStep;
    pace.patience = patience;
    pace.confirm = [this](std::function<void()> taken) { waiting.emplace_back(reader->got.size(), std::move(taken)); };
    return pace;
  }
  // Answers every confirmation asked so far; the mark of the last of them.
  std::uint64_t answerAll() {
    auto answered = std::exchange(waiting, {});
    for (auto& [mark, taken] : answered) taken();
    return answered.empty() ? 0 : answered.back().first;
  }
};

class FileRangeStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp = std::make_unique<platform::testing::TempDir>("halvio-range-stream");
    file = tmp->path() / "data.bin";
    bytes.resize(1 << 20);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    std::ofstream(file, std::ios::binary) << bytes;
  }

  GInputStream* open(std::uint64_t offset, std::uint64_t length, StreamPace pace) {
    return runtime::webkit::newFileRangeStream(::open(file.c_str(), O_RDONLY | O_CLOEXEC), offset, length, std::move(pace));
  }

  // Pumps until the reader has `size` bytes, then a while longer; true when it stayed there.
  static bool stopsAt(const Reader& reader, std::uint64_t size) {
    pumpUntil([&] { return reader.got.size() >= size || reader.done; });
    pumpFor(std::chrono::milliseconds(200));
    return reader.got.size() == size && !reader.done;
  }

  std::unique_ptr<platform::testing::TempDir> tmp;
  std::filesystem::path file;
  std::string bytes;
};

}  // namespace

// It runs at most the lead ahead of the last confirmation, and each confirmation lets it on.
TEST_F(FileRangeStreamTest, RunsNoFurtherAheadThanItsLeadOfWhatWasConfirmed) {
  Confirmations confirmations;
  Reader reader{open(0, bytes.size(), confirmations.pace(std::chrono::minutes(1)))};
  confirmations.reader = &reader;
  reader.next();
  ASSERT_TRUE(stopsAt(reader, kLead));
  ASSERT_FALSE(confirmations.waiting.empty());
  // One confirmation at a time, each of what was handed out when it was asked.
  const auto [mark, taken] = confirmations.waiting.front();
  confirmations.waiting.erase(confirmations.waiting.begin());
  taken();
  ASSERT_TRUE(stopsAt(reader, mark + kLead));
  ASSERT_TRUE(pumpUntil([&] {
    confirmations.answerAll();
    return reader.done;
  }));
  EXPECT_EQ(reader.error, "");
  EXPECT_TRUE(reader.got == bytes);
  g_object_unref(reader.stream);
}

// Each time no confirmation came for its patience it takes one more lead, never the rest; a
// confirmation that comes late holds it to its lead of what was confirmed again.
TEST_F(FileRangeStreamTest, AfterItsPatienceItTakesOneMoreLeadNeverAll) {
  const std::uint64_t length = 5 * kLead;
  Confirmations confirmations;
  Reader reader{open(0, length, confirmations.pace(std::chrono::seconds(1)))};
  confirmations.reader = &reader;
  reader.next();
  ASSERT_TRUE(stopsAt(reader, kLead));
  // Unanswered: a lead per patience.
  ASSERT_TRUE(stopsAt(reader, 2 * kLead));
  ASSERT_TRUE(stopsAt(reader, 3 * kLead));
  const std::uint64_t confirmed = confirmations.answerAll();
  EXPECT_LE(confirmed, 3 * kLead);
  EXPECT_TRUE(stopsAt(reader, std::max(confirmed + kLead, 3 * kLead)));
  // Unanswered again, a lead per patience to the end.
  ASSERT_TRUE(pumpUntil([&] { return reader.done; }));
  EXPECT_EQ(reader.error, "");
  EXPECT_TRUE(reader.got == bytes.substr(0, length));
  g_object_unref(reader.stream);
}

namespace {

// The bytes this thread has read through system calls so far.
std::uint64_t bytesReadByThisThread() {
  std::ifstream in("/proc/self/task/" + std::to_string(gettid()) + "/io");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("rchar:", 0) == 0) return std::stoull(line.substr(6));
  return 0;
}

}  // namespace

// Pages in the cache are read where they are asked for; a read that would wait for the disk is made
// off this (the main) loop, and the bytes are the same.
TEST_F(FileRangeStreamTest, ReadsThatWouldWaitForTheDiskAreMadeOffTheMainLoop) {
  for (const bool cold : {false, true}) {
    if (cold) {
      const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
      fsync(fd);  // pages not yet written cannot be dropped
      posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
      // Which pages are in memory, asked without reading any (a read would bring them back).
      void* map = mmap(nullptr, bytes.size(), PROT_READ, MAP_SHARED, fd, 0);
      std::vector<unsigned char> resident(bytes.size() / 4096 + 1);
      const bool dropped = map != MAP_FAILED && mincore(map, bytes.size(), resident.data()) == 0 &&
                           std::none_of(resident.begin(), resident.end(), [](unsigned char page) { return page & 1; });
      if (map != MAP_FAILED) munmap(map, bytes.size());
      ::close(fd);
      if (!dropped) GTEST_SKIP() << "this file system keeps the file's pages: no cold read to make";
    }
    const std::uint64_t before = bytesReadByThisThread();
    Reader reader{open(0, bytes.size(), {})};
    reader.next();
    ASSERT_TRUE(pumpUntil([&] { return reader.done; }));
    const std::uint64_t onMain = bytesReadByThisThread() - before;
    EXPECT_EQ(reader.error, "") << (cold ? "cold" : "warm");
    EXPECT_TRUE(reader.got == bytes) << (cold ? "cold" : "warm");
    if (cold) EXPECT_LT(onMain, bytes.size() / 4) << "read on the main loop";
    else EXPECT_GE(onMain, bytes.size()) << "the cached pages went through another thread";
    g_object_unref(reader.stream);
  }
}
