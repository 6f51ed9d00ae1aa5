// Chunked reads: how chunks are cut from a range, what text chunks carry, how the stream ends.
#include "EngineFixture.h"

#include <limits>

using namespace enginetest;
using namespace zphfile;

namespace {

// Records what a subscriber receives, and asks for `demand` once subscribed.
class Recorder : public ZPHFILEChunkSubscriber {
 public:
  explicit Recorder(Demand demand = Demand::unlimited()) : demand_(demand) {}
  // The subscription is stored before the request because chunks may arrive while request() is
  // still running. The tests look at the chunks right after receive() returns, without waiting, so
  // delivery has to be synchronous.
  void receiveSubscription(const std::shared_ptr<ZPHFILEChunkSubscription>& s) override {
    subscription = s;
    s->request(demand_);
  }
  Demand receive(ZPHFILEEncodingValueMapper chunk) override {
    // Byte and text chunks both end up as plain strings, so one expected list serves both
    // encodings.
    chunks.push_back(chunk.isByteBuffer() ? textOf(chunk.bytes()) : chunk.text().value);
    // Adds nothing to the first demand, so what arrives depends on the request made at
    // subscription and on those a test makes itself.
    return Demand::none();
  }
  void receiveCompletion(std::exception_ptr failure) override {
    // Counted, not just flagged, because a request made after the end brings a second completion,
    // and a test checks for exactly that.
    ++completions;
    // Cleared first so that the text belongs to the latest completion and not to an earlier
    // failure.
    error.clear();
    if (!failure) return;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      error = e.what();
    }
  }

  std::shared_ptr<ZPHFILEChunkSubscription> subscription;
  std::vector<std::string> chunks;
  int completions = 0;
  std::string error;  // empty: finished

 private:
  Demand demand_;
};

using Chunks = std::vector<std::string>;

class ChunkTest : public EngineTest {
 protected:
  // A subscription holds its subscriber and the recorder holds its subscription: the test breaks
  // that circle at its end, so both go.
  void TearDown() override {
    for (auto& r : recorders_) r->subscription.reset();
    EngineTest::TearDown();
  }

  std::shared_ptr<Recorder> recorder(Demand demand = Demand::unlimited()) {
    // The recorder is kept in the list so that TearDown can find it; emplace_back returns the new
    // element, and the caller gets a second owner of it.
    return recorders_.emplace_back(std::make_shared<Recorder>(demand));
  }
  std::shared_ptr<Recorder> read(const std::string& name, ZPHFILEEncoding encoding, std::int64_t chunkSize,
                                 std::int64_t offset = 0, std::int64_t length = -1,
                                 Demand demand = Demand::unlimited()) {
    auto r = recorder(demand);
    // The publisher is a temporary that is gone after this statement. The recorder keeps the
    // subscription, which is why a test can still request or cancel later.
    manager->readFileInChunks(url(name), encoding, chunkSize, offset, length).receive(r);
    return r;
  }

 private:
  std::vector<std::shared_ptr<Recorder>> recorders_;
};

const auto kBytes = ZPHFILEEncoding::byteBuffer();
const auto kUtf8 = ZPHFILEEncoding::string(ZPHFILEStringEncoding::utf8);
const auto kUtf16 = ZPHFILEEncoding::string(ZPHFILEStringEncoding::utf16);

}  // namespace

TEST_F(ChunkTest, RangesAreCutIntoChunksOfTheGivenSize) {
  writeBytes(documents() / "ten.bin", "0123456789");
  writeBytes(documents() / "empty.bin", "");
  // Used as both offset and length, it makes their sum overflow a signed 64-bit integer, so the
  // end of the range cannot be found by plain addition.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // A length of 0 or -1 means up to the end of the file, and a negative offset counts as 0. Chunk
  // size 2, offset 3, length 5 covers bytes 3 to 7, "34567", cut into "34", "56", "7". A chunk
  // size of zero or less gives no chunks but still finishes without an error.
  struct Case {
    std::string file;
    std::int64_t chunkSize, offset, length;
    Chunks expected;
  } cases[] = {
      {"ten.bin", 4, 0, -1, {"0123", "4567", "89"}},
      {"ten.bin", 2, 3, 5, {"34", "56", "7"}},
      {"ten.bin", 4, -7, 0, {"0123", "4567", "89"}},
      {"ten.bin", 3, 10, -1, {}},
      {"ten.bin", 3, 99, 2, {}},
      {"ten.bin", 0, 0, -1, {}},
      {"ten.bin", -3, 0, -1, {}},
      {"ten.bin", kMax, 0, -1, {"0123456789"}},  // a huge chunk size costs only what the file holds
      {"ten.bin", kMax, kMax, kMax, {}},
      {"empty.bin", 4, 0, -1, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + std::to_string(c.chunkSize) + " " + std::to_string(c.offset) + " " +
                 std::to_string(c.length));
    // Digits take one byte in UTF-8, so text chunks must be cut at the same places as byte chunks.
    for (const auto& encoding : {kBytes, kUtf8}) {
      auto r = read(c.file, encoding, c.chunkSize, c.offset, c.length);
      EXPECT_EQ(r->chunks, c.expected);
      EXPECT_EQ(r->completions, 1);
      EXPECT_EQ(r->error, "");
    }
  }
}

TEST_F(ChunkTest, OneRequestReadsToTheEndAndLaterRequestsFail) {
  writeBytes(documents() / "ten.bin", "0123456789");
  // The demand starts the reading but does not limit it: a demand of one chunk still delivers all
  // three.
  auto r = read("ten.bin", kBytes, 4, 0, -1, Demand::max(1));
  EXPECT_EQ(r->chunks, (Chunks{"0123", "4567", "89"}));
  // The range was already read to its end, so this request is answered with a failure, as a second
  // completion after the successful one.
  r->subscription->request(Demand::max(1));
  EXPECT_EQ(r->completions, 2);
  EXPECT_EQ(r->error, "Can't read file.");

  // With no demand nothing is read and no completion comes; the subscription waits until it is
  // asked.
  auto idle = read("ten.bin", kBytes, 4, 0, -1, Demand::none());
  EXPECT_TRUE(idle->chunks.empty());
  EXPECT_EQ(idle->completions, 0);
  idle->subscription->cancel();
  idle->subscription->cancel();  // twice is harmless
  // A cancelled subscription does not start reading; the late request gets the same failure as one
  // made after the end.
  idle->subscription->request(Demand::unlimited());
  EXPECT_EQ(idle->error, "Can't read file.");
}

TEST_F(ChunkTest, AFileGoneBeforeSubscribingCannotBeRead) {
  writeBytes(documents() / "gone.bin", "x");
  // A missing file is noticed at two moments: making the publisher throws, as the last line of
  // this test shows, while a file lost between that and subscribing is reported through the
  // completion.
  auto publisher = manager->readFileInChunks(url("gone.bin"), kBytes, 4, 0, -1);
  fs::remove(documents() / "gone.bin");
  auto r = recorder();
  publisher.receive(r);
  EXPECT_TRUE(r->chunks.empty());
  EXPECT_EQ(r->error, "Can't read file.");
  EXPECT_THROW(manager->readFileInChunks(url("gone.bin"), kBytes, 4, 0, -1), ZPHFILEFileManagerError);
}

TEST_F(ChunkTest, TextChunksCarryACharacterCutByTheChunkSize) {
  // "aé€😀b": 1, 2, 3 and 4 bytes; every chunk size cuts some character.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "b";
  writeBytes(documents() / "mixed.txt", text);
  // The text is 11 bytes long, so the sizes run from one byte at a time to a chunk larger than the
  // file.
  for (std::int64_t size = 1; size <= 12; ++size) {
    auto r = read("mixed.txt", kUtf8, size);
    std::string joined;
    for (const auto& chunk : r->chunks) joined += chunk;
    EXPECT_EQ(joined, text) << size;
    EXPECT_EQ(r->error, "") << size;
  }
  // The file is cut as a C3, A9 E2, 82 AC, F0 9F, 98 80, b. An unfinished tail is carried into the
  // next piece, and the fourth piece completes no character, so it yields no chunk at all: six
  // pieces give five chunks.
  EXPECT_EQ(read("mixed.txt", kUtf8, 2)->chunks,
            (Chunks{"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "b"}));

  // UTF-16 with a byte-order mark: the order holds for every chunk, pairs are never split.
  auto wide = encodeText(text, ZPHFILEStringEncoding::utf16);
  writeBytes(documents() / "wide.txt", textOf(*wide));
  // Size 1 cuts even the two-byte mark, odd sizes cut 16-bit units, and size 2 cuts the surrogate
  // pair of the four-byte character.
  for (std::int64_t size = 1; size <= 9; ++size) {
    auto r = read("wide.txt", kUtf16, size);
    std::string joined;
    for (const auto& chunk : r->chunks) joined += chunk;
    EXPECT_EQ(joined, text) << size;
    EXPECT_EQ(r->error, "") << size;
  }
}

TEST_F(ChunkTest, BytesThatAreNoCharacterFailAfterTheChunksBefore) {
  // The literal is split because a hex escape takes in as many hex digits as follow, and "e" and
  // "f" are hex digits.
  writeBytes(documents() / "bad.txt", "abcd\xFF" "efgh");
  // The second piece is FF e f g. It fails as a whole, so nothing from it is delivered and the "h"
  // after it is not reached.
  auto r = read("bad.txt", kUtf8, 4);
  EXPECT_EQ(r->chunks, (Chunks{"abcd"}));
  EXPECT_EQ(r->error, "Can't encode data using encoding .utf8.");

  // A character still incomplete where the range ends is no character either.
  writeBytes(documents() / "accent.txt", "caf\xC3\xA9");
  auto cut = read("accent.txt", kUtf8, 2, 0, 4);
  EXPECT_EQ(cut->chunks, (Chunks{"ca"}));  // "f" and half an "é" do not decode
  EXPECT_EQ(cut->error, "Can't encode data using encoding .utf8.");
  // The second piece, C3 A9, lies above 0x7F, so ASCII refuses it after "caf" has gone out.
  auto ascii = read("accent.txt", ZPHFILEEncoding::string(ZPHFILEStringEncoding::ascii), 3);
  EXPECT_EQ(ascii->chunks, (Chunks{"caf"}));
  EXPECT_EQ(ascii->error, "Can't encode data using encoding .ascii.");
}

TEST_F(ChunkTest, TheSinkAsksForEverythingAndLetsGoAtTheEnd) {
  writeBytes(documents() / "ten.bin", "0123456789");
  Chunks chunks;
  int completions = 0;
  // Starts as true so that a completion that does not come also fails the check below.
  bool failed = true;
  // Both callbacks capture locals by reference, so these are declared before the token and outlive
  // it.
  auto token = sink(
      manager->readFileInChunks(url("ten.bin"), kBytes, 3, 0, -1),
      [&](std::exception_ptr failure) {
        ++completions;
        failed = failure != nullptr;
      },
      [&](ZPHFILEEncodingValueMapper chunk) { chunks.push_back(textOf(chunk.bytes())); });
  EXPECT_EQ(chunks, (Chunks{"012", "345", "678", "9"}));
  EXPECT_EQ(completions, 1);
  EXPECT_FALSE(failed);
  token->cancel();  // after the end: nothing more happens
  EXPECT_EQ(completions, 1);
}
