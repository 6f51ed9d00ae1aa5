/*
 * Reads a file in pieces and pushes them to a subscriber as bytes or decoded text, then signals
 * completion, with a null failure for success. The sink function wraps two callbacks in a
 * subscriber and hands it to the publisher, which makes a subscription that opens the file. That
 * subscriber asks for unlimited demand at once, and the request runs the whole read loop before it
 * returns. Subscriber and subscription hold each other until completion or a cancel from the
 * subscriber's side breaks the cycle.
 */
#include "zphfile/ZPHFILEChunkPublisher.h"

#include "FileHandle.h"
#include "zphfile/ZPHFILEError.h"

#include <sys/stat.h>

#include <algorithm>
#include <new>

namespace zphfile {

namespace {

class Sink : public ZPHFILEChunkSubscriber, public Cancellable, public std::enable_shared_from_this<Sink> {
 public:
  Sink(std::function<void(std::exception_ptr)> completion, std::function<void(ZPHFILEEncodingValueMapper)> value)
      : completion_(std::move(completion)), value_(std::move(value)) {}

  void receiveSubscription(const std::shared_ptr<ZPHFILEChunkSubscription>& subscription) override {
    subscription_ = subscription;
    subscription->request(Demand::unlimited());
  }
  Demand receive(ZPHFILEEncodingValueMapper chunk) override {
    if (value_) value_(std::move(chunk));
    return Demand::none();
  }
  void receiveCompletion(std::exception_ptr failure) override {
    // The callback is moved out and the fields are cleared before the call, so a second completion
    // finds nothing to run, and the running function does not depend on this object's fields.
    auto completion = std::move(completion_);
    value_ = nullptr;
    completion_ = nullptr;
    subscription_.reset();  // breaks the subscription's hold on this sink
    if (completion) completion(failure);
  }
  void cancel() override {
    if (auto subscription = std::move(subscription_)) subscription->cancel();
    value_ = nullptr;
    completion_ = nullptr;
  }

 private:
  std::function<void(std::exception_ptr)> completion_;
  std::function<void(ZPHFILEEncodingValueMapper)> value_;
  std::shared_ptr<ZPHFILEChunkSubscription> subscription_;
};

// How many bytes are left in the file after the handle's position, as far as it knows now.
std::uint64_t bytesLeft(int fd) {
  struct stat info {};
  off_t position = ::lseek(fd, 0, SEEK_CUR);
  // A position or size that cannot be had counts as 0. The request still reads then, because it
  // asks for one byte more than this number.
  if (::fstat(fd, &info) != 0 || position < 0 || info.st_size <= position) return 0;
  return static_cast<std::uint64_t>(info.st_size - position);
}

}  // namespace

void ZPHFILEChunkPublisher::receive(const std::shared_ptr<ZPHFILEChunkSubscriber>& subscriber) const {
  auto subscription = std::make_shared<ZPHFILEChunkSubscription>(*this, subscriber);
  subscriber->receiveSubscription(subscription);
}

ZPHFILEChunkSubscription::ZPHFILEChunkSubscription(const ZPHFILEChunkPublisher& publisher,
                                                   std::shared_ptr<ZPHFILEChunkSubscriber> subscriber)
    : path_(publisher.url().path()),
      chunkSize_(publisher.chunkSize()),
      encoding_(publisher.encoding()),
      offset_(publisher.offset()),
      length_(publisher.length()),
      subscriber_(std::move(subscriber)) {
  // A failed open is not reported here: the handle stays negative and `request` turns it into
  // notAbleToReadFile. Only an open interrupted by a signal is tried again.
  do {
    fileHandle_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fileHandle_ < 0 && errno == EINTR);
}

ZPHFILEChunkSubscription::~ZPHFILEChunkSubscription() { cancel(); }

void ZPHFILEChunkSubscription::cancel() {
  if (fileHandle_ >= 0) ::close(fileHandle_);
  fileHandle_ = -1;
}

void ZPHFILEChunkSubscription::fail(std::exception_ptr failure) {
  isCompleted_ = true;
  // The local copy keeps the subscriber alive through the call, since its completion may release
  // this subscription and `subscriber_` with it.
  auto subscriber = subscriber_;
  subscriber->receiveCompletion(failure);
}

void ZPHFILEChunkSubscription::finish() {
  isCompleted_ = true;
  auto subscriber = subscriber_;
  subscriber->receiveCompletion(nullptr);
}

void ZPHFILEChunkSubscription::request(Demand demand) {
  if (demand.isNone()) return;
  auto subscriber = subscriber_;  // the subscriber may let this subscription go while it is called
  if (fileHandle_ < 0 || isCompleted_) {
    subscriber->receiveCompletion(std::make_exception_ptr(ZPHFILEChunkPublisherError::notAbleToReadFile()));
    return;
  }
  const std::filesystem::path& path = path_;
  if (offset_ >= 1) {
    try {
      FileHandle::seekClamped(fileHandle_, offset_, path);
    } catch (...) {
      return fail(std::current_exception());
    }
  }

  // A length below 1 means up to the end of the file. With length 10 and chunk size 4 the sizes
  // asked for are 4, 4 and 2, and then 0 ends the loop.
  std::int64_t remaining = length_ >= 1 ? length_ : std::numeric_limits<std::int64_t>::max();
  // One decoder serves all chunks, so a character split between two of them is joined instead of
  // failing.
  std::optional<TextStreamDecoder> decoder;
  if (!encoding_.isByteBuffer()) decoder.emplace(encoding_.stringEncoding());
  std::vector<std::uint8_t> buffer;
  while (true) {
    std::int64_t size = length_ >= 1 ? std::min(chunkSize_, remaining) : chunkSize_;
    if (size < 1) break;
    std::size_t bytesRead = 0;
    try {
      // The buffer holds at most what the file still has, however large the chunk size.
      auto wanted = static_cast<std::uint64_t>(size);
      // The extra byte lets a short read prove the end: with 10 bytes left and a chunk size of
      // 4096 the buffer holds 11, and reading 10 skips the loop below. A full buffer means that
      // the file has grown.
      std::size_t capacity = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, bytesLeft(fileHandle_) + 1));
      buffer.resize(capacity);
      bytesRead = FileHandle::readFully(fileHandle_, buffer.data(), buffer.size(), path);
      // The file grew after the size was taken: read on up to the chunk size.
      while (bytesRead == buffer.size() && buffer.size() < wanted) {
        std::size_t more = static_cast<std::size_t>(std::min<std::uint64_t>(wanted - buffer.size(), 1 << 20));
        buffer.resize(buffer.size() + more);
        std::size_t n = FileHandle::readFully(fileHandle_, buffer.data() + bytesRead, more, path);
        bytesRead += n;
        if (n < more) break;
      }
    } catch (const std::bad_alloc&) {
      return fail(std::make_exception_ptr(systemError("cannot read the file", path, ENOMEM)));
    } catch (...) {
      return fail(std::current_exception());
    }
    if (bytesRead == 0) break;
    buffer.resize(bytesRead);
    remaining -= static_cast<std::int64_t>(bytesRead);
    if (!decoder) {
      subscriber->receive(ZPHFILEEncodingValueMapper::byteBuffer(std::move(buffer)));
      buffer = {};
      continue;
    }
    bool last = length_ >= 1 && remaining <= 0;
    auto text = decoder->decode(buffer, last);
    if (!text) return fail(std::make_exception_ptr(ZPHFILEChunkPublisherError::cantEncodeData(encoding_.stringEncoding())));
    // A chunk that holds only the start of a character (or a byte-order mark) sends nothing.
    if (!text->empty())
      subscriber->receive(ZPHFILEEncodingValueMapper::string(encoding_.stringEncoding(), std::move(*text)));
  }
  // When the file ends before a length is reached, the decoder was never told that its piece was
  // the last, so a character cut off by the end is still pending and is caught here.
  if (decoder && decoder->pendingBytes() > 0)
    return fail(std::make_exception_ptr(ZPHFILEChunkPublisherError::cantEncodeData(encoding_.stringEncoding())));
  finish();
}

std::shared_ptr<Cancellable> sink(const ZPHFILEChunkPublisher& publisher,
                                  std::function<void(std::exception_ptr failure)> receiveCompletion,
                                  std::function<void(ZPHFILEEncodingValueMapper chunk)> receiveValue) {
  auto subscriber = std::make_shared<Sink>(std::move(receiveCompletion), std::move(receiveValue));
  publisher.receive(subscriber);
  return subscriber;
}

}  // namespace zphfile
