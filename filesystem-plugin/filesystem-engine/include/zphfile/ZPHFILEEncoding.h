// Text encodings and file contents in memory.
//
// Texts in memory are UTF-8 (as JSON carries them); an encoding says how they are stored in a
// file. UTF-16 is written little-endian after a byte-order mark and read in the order its mark
// gives, big-endian without one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zphfile {

enum class ZPHFILEStringEncoding { ascii, utf8, utf16 };

// "ascii", "utf8", "utf16".
std::string_view toString(ZPHFILEStringEncoding encoding);
// Exact, case-sensitive; any other text gives nothing.
std::optional<ZPHFILEStringEncoding> stringEncodingFrom(std::string_view text);

using Bytes = std::vector<std::uint8_t>;

// What a read produces: text in an encoding, or raw bytes.
class ZPHFILEEncoding {
 public:
  static ZPHFILEEncoding string(ZPHFILEStringEncoding encoding) { return ZPHFILEEncoding(encoding); }
  static ZPHFILEEncoding byteBuffer() { return ZPHFILEEncoding(std::nullopt); }

  bool isByteBuffer() const { return !encoding_; }
  // REQUIRES: !isByteBuffer().
  ZPHFILEStringEncoding stringEncoding() const { return *encoding_; }

  bool operator==(const ZPHFILEEncoding&) const = default;

 private:
  explicit ZPHFILEEncoding(std::optional<ZPHFILEStringEncoding> encoding) : encoding_(encoding) {}
  std::optional<ZPHFILEStringEncoding> encoding_;
};

// File contents in memory: raw bytes, or a text with the encoding it is (to be) stored in.
class ZPHFILEEncodingValueMapper {
 public:
  struct Text {
    ZPHFILEStringEncoding encoding;
    std::string value;  // UTF-8
    bool operator==(const Text&) const = default;
  };

  static ZPHFILEEncodingValueMapper byteBuffer(Bytes value) { return ZPHFILEEncodingValueMapper(std::move(value)); }
  static ZPHFILEEncodingValueMapper string(ZPHFILEStringEncoding encoding, std::string value) {
    return ZPHFILEEncodingValueMapper(Text{encoding, std::move(value)});
  }

  bool isByteBuffer() const { return std::holds_alternative<Bytes>(value_); }
  // REQUIRES: isByteBuffer().
  const Bytes& bytes() const { return std::get<Bytes>(value_); }
  // REQUIRES: !isByteBuffer().
  const Text& text() const { return std::get<Text>(value_); }

  bool operator==(const ZPHFILEEncodingValueMapper&) const = default;

 private:
  explicit ZPHFILEEncodingValueMapper(std::variant<Bytes, Text> value) : value_(std::move(value)) {}
  std::variant<Bytes, Text> value_;
};

// The bytes of a UTF-8 text in an encoding, or nothing when the encoding cannot represent it.
// UTF-16 carries a leading byte-order mark only with `byteOrderMark`.
std::optional<Bytes> encodeText(std::string_view text, ZPHFILEStringEncoding encoding, bool byteOrderMark = true);

// Decodes a stream of bytes cut anywhere into UTF-8 text. A character split between two pieces is
// carried into the next piece, so no piece ever ends inside one; bytes that can never form a
// character, or a character still incomplete at the end, fail.
class TextStreamDecoder {
 public:
  explicit TextStreamDecoder(ZPHFILEStringEncoding encoding) : encoding_(encoding) {}

  // The text of the characters completed by `bytes`; nothing when the bytes do not decode.
  // `last` marks the end of the stream. After a failure the decoder is spent.
  std::optional<std::string> decode(const std::uint8_t* bytes, std::size_t size, bool last);
  std::optional<std::string> decode(const Bytes& bytes, bool last) { return decode(bytes.data(), bytes.size(), last); }
  // Bytes held back for the next piece.
  std::size_t pendingBytes() const { return pending_.size(); }

 private:
  std::optional<std::string> decodeUtf16(bool last, std::string& out);

  ZPHFILEStringEncoding encoding_;
  Bytes pending_;
  bool started_ = false;
  bool bigEndian_ = true;
};

// The whole text of `bytes`, or nothing.
std::optional<std::string> decodeText(const Bytes& bytes, ZPHFILEStringEncoding encoding);

}  // namespace zphfile
