#include "StreamedBodies.h"

#include <unistd.h>

#include <cstdint>

namespace updater {
namespace {

// Encoded bytes up to this many stay in memory; a manifest downloads on every connection at
// once, so this times the connections is what the held bodies may take.
constexpr std::size_t kHeldBytes = 262'144;

bool isSuccess(int status) { return status >= 200 && status <= 299; }

}  // namespace

bool HashingFileSink::write(int status, const char* bytes, std::size_t size) {
  if (!FileSink::write(status, bytes, size)) return false;
  if (isSuccess(status)) checksum_.update(bytes, size);
  return true;
}

BrotliStreamSink::BrotliStreamSink(std::filesystem::path destination, std::string fileName,
                                   std::filesystem::path transfer, Logger& logger)
    : destination_(std::move(destination)),
      fileName_(std::move(fileName)),
      transfer_(std::move(transfer)),
      logger_(logger) {}

bool BrotliStreamSink::write(int status, const char* bytes, std::size_t size) {
  const std::size_t before = held_.size();  // the bytes before this piece, while none was spilled
  keep(bytes, size);
  if (failure) return false;
  if (mode_ == Mode::undecided) {
    if (!isSuccess(status) || spilled_) {
      // Not the file (the caller judges the status), or too much to hold before deciding: the
      // body is only kept, to be decoded from the file if at all.
      mode_ = Mode::keeping;
      return true;
    }
    if (held_.size() < BrotliFileDecoder::kHeadSize) return true;
    if (BrotliFileDecoder::mayBeShortForm(reinterpret_cast<const std::uint8_t*>(held_.data()))) {
      mode_ = Mode::keeping;
      return true;
    }
    mode_ = Mode::decoding;
    try {
      decoder_.emplace(destination_, fileName_, logger_);
      decoder_->feed(reinterpret_cast<const std::uint8_t*>(held_.data()), before);
    } catch (...) {
      decodingFailure_ = std::current_exception();
      return false;
    }
  }
  if (mode_ == Mode::decoding) {
    try {
      decoder_->feed(reinterpret_cast<const std::uint8_t*>(bytes), size);
    } catch (...) {
      decodingFailure_ = std::current_exception();
      return false;
    }
  }
  return true;
}

void BrotliStreamSink::keep(const char* bytes, std::size_t size) {
  if (!spilled_ && held_.size() + size <= kHeldBytes) {
    held_.append(bytes, size);
    return;
  }
  if (!spilled_) {
    spilled_.emplace(transfer_);
    if (!spilled_->failure) spilled_->write(0, held_.data(), held_.size());
    std::string().swap(held_);
  }
  if (!spilled_->failure) spilled_->write(0, bytes, size);
  failure = spilled_->failure;
}

void BrotliStreamSink::finish(bool complete) {
  // A decoded body and a corrupt one are not kept; anything else is, for the caller or a later
  // start.
  if (decodingFailure_ || (complete && mode_ == Mode::decoding)) {
    std::string().swap(held_);
    if (spilled_) {
      spilled_->finish(false);
      ::unlink(transfer_.c_str());
    }
    return;
  }
  if (!spilled_ && (complete || !held_.empty())) {
    spilled_.emplace(transfer_);
    if (!spilled_->failure) spilled_->write(0, held_.data(), held_.size());
    std::string().swap(held_);
  }
  if (spilled_) spilled_->finish(complete);
}

}  // namespace updater
