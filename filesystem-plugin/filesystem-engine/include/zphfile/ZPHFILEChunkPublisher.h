// A file read in chunks, as a publisher: a subscriber attaches, asks for chunks (demand) and gets
// each chunk, then one completion (finished, or a failure).
//
// Every subscriber gets its own subscription with its own read handle, opened when it attaches;
// the publisher holds none and may be subscribed again. A request with any demand reads and
// delivers every chunk up to the end, on the calling thread, before it returns. Only one chunk is
// in memory at a time.
//
// Text chunks never end inside a character: the bytes of a character cut by the chunk size are
// carried into the next chunk (so a text chunk may be a few bytes shorter or longer than the
// chunk size). Bytes that are no character fail the stream with cantEncodeData.
//
// Thread-safety: a subscription is driven by one thread at a time.
#pragma once

#include "zphfile/FileURL.h"
#include "zphfile/ZPHFILEEncoding.h"

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>

namespace zphfile {

// How many more values a subscriber wants.
class Demand {
 public:
  static Demand unlimited() { return Demand(std::nullopt); }
  static Demand none() { return Demand(0); }
  static Demand max(std::size_t count) { return Demand(count); }
  bool isNone() const { return count_ && *count_ == 0; }

 private:
  explicit Demand(std::optional<std::size_t> count) : count_(count) {}
  std::optional<std::size_t> count_;  // nullopt: unlimited
};

class Cancellable {
 public:
  virtual ~Cancellable() = default;
  virtual void cancel() = 0;
};

class ZPHFILEChunkSubscription;

class ZPHFILEChunkSubscriber {
 public:
  virtual ~ZPHFILEChunkSubscriber() = default;
  virtual void receiveSubscription(const std::shared_ptr<ZPHFILEChunkSubscription>& subscription) = 0;
  // One chunk; the returned demand is not used (a request reads to the end).
  virtual Demand receive(ZPHFILEEncodingValueMapper chunk) = 0;
  // Null: the stream finished; otherwise why it failed.
  virtual void receiveCompletion(std::exception_ptr failure) = 0;
};

class ZPHFILEChunkPublisher {
 public:
  // offset < 1: from the start; length < 1: to the end of the file; chunkSize < 1: no chunk.
  ZPHFILEChunkPublisher(FileURL url, std::int64_t chunkSize, ZPHFILEEncoding encoding, std::int64_t offset,
                        std::int64_t length)
      : url_(std::move(url)), chunkSize_(chunkSize), encoding_(encoding), offset_(offset), length_(length) {}

  // Makes a subscription for the subscriber and hands it over (receiveSubscription).
  void receive(const std::shared_ptr<ZPHFILEChunkSubscriber>& subscriber) const;

  const FileURL& url() const { return url_; }
  std::int64_t chunkSize() const { return chunkSize_; }
  const ZPHFILEEncoding& encoding() const { return encoding_; }
  std::int64_t offset() const { return offset_; }
  std::int64_t length() const { return length_; }

 private:
  FileURL url_;
  std::int64_t chunkSize_;
  ZPHFILEEncoding encoding_;
  std::int64_t offset_;
  std::int64_t length_;
};

class ZPHFILEChunkSubscription : public Cancellable {
 public:
  // Opens the read handle; a failure leaves it absent and shows at the first request.
  ZPHFILEChunkSubscription(const ZPHFILEChunkPublisher& publisher, std::shared_ptr<ZPHFILEChunkSubscriber> subscriber);
  ~ZPHFILEChunkSubscription() override;  // closes the handle
  ZPHFILEChunkSubscription(const ZPHFILEChunkSubscription&) = delete;
  ZPHFILEChunkSubscription& operator=(const ZPHFILEChunkSubscription&) = delete;

  // Any demand above none reads to the end of the range and completes. After completion, and
  // without a handle, the subscriber gets notAbleToReadFile.
  void request(Demand demand);
  // Closes the handle without a completion. Closing twice is harmless.
  void cancel() override;

 private:
  void fail(std::exception_ptr failure);
  void finish();

  std::filesystem::path path_;
  int fileHandle_ = -1;
  std::int64_t chunkSize_;
  ZPHFILEEncoding encoding_;
  std::int64_t offset_;
  std::int64_t length_;
  std::shared_ptr<ZPHFILEChunkSubscriber> subscriber_;
  bool isCompleted_ = false;
};

// The standard sink: asks for unlimited chunks as soon as it is subscribed. The token cancels the
// subscription and lets it go; the sink lets it go by itself once the stream completes.
std::shared_ptr<Cancellable> sink(const ZPHFILEChunkPublisher& publisher,
                                  std::function<void(std::exception_ptr failure)> receiveCompletion,
                                  std::function<void(ZPHFILEEncodingValueMapper chunk)> receiveValue);

}  // namespace zphfile
