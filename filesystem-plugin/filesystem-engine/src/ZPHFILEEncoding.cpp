/*
 * Converts between UTF-8 text in memory and bytes in ASCII, UTF-8 or UTF-16. Input that is not
 * valid gives no result, rather than a replacement character. Encoding takes a whole text at once,
 * while the stream decoder puts each piece behind the bytes it could not use yet, so the next call
 * can finish a character that was cut. Its `last` flag says that no more will come and turns
 * leftover bytes into a failure; decoding a whole buffer is one such call with the flag set.
 */
#include "zphfile/ZPHFILEEncoding.h"

namespace zphfile {

namespace {

// Does not check for surrogates or values above U+10FFFF, so the caller must pass a real code
// point. U+20AC takes the three-byte branch and becomes E2 82 AC.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The length of the UTF-8 sequence a lead byte opens, 0 for a byte that opens none.
int sequenceLength(std::uint8_t lead) {
  if (lead < 0x80) return 1;
  // C0 and C1 are left out because they could only open overlong forms of ASCII, and leads above
  // F4 would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether the byte may follow `lead` as its first continuation byte (no overlong forms, no
// surrogates, nothing above U+10FFFF).
bool validSecond(std::uint8_t lead, std::uint8_t second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return second >= 0x80 && second <= 0xBF;
  }
}

// How many bytes at the front of `bytes` are whole, valid UTF-8; `incomplete` tells whether what
// follows is a valid start of a character cut short (rather than bytes that are no character).
std::size_t validUtf8Prefix(const std::uint8_t* bytes, std::size_t size, bool& incomplete) {
  incomplete = false;
  std::size_t i = 0;
  while (i < size) {
    std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    int length = sequenceLength(lead);
    if (length == 0) return i;
    // Only the bytes that are there get checked. E2 82 at the end is reported as incomplete, while
    // E2 41 stops as invalid even though its third byte is missing too.
    std::size_t available = std::min<std::size_t>(length, size - i);
    for (std::size_t k = 1; k < available; ++k) {
      bool ok = k == 1 ? validSecond(lead, bytes[i + 1]) : (bytes[i + k] & 0xC0) == 0x80;
      if (!ok) return i;
    }
    if (available < static_cast<std::size_t>(length)) {
      incomplete = true;
      return i;
    }
    i += length;
  }
  return i;
}

// UTF-8 text to code points; false when it is not valid UTF-8.
template <typename Visit>
bool forEachCodePoint(std::string_view text, Visit visit) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  bool incomplete = false;
  if (validUtf8Prefix(bytes, text.size(), incomplete) != text.size()) return false;
  for (std::size_t i = 0; i < text.size();) {
    std::uint8_t lead = bytes[i];
    int length = sequenceLength(lead);
    // The shift leaves just the payload bits of the lead: for length 3 the mask is 0x0F, so E2
    // gives 2. A single byte is taken whole, as the same shift would cost it a bit.
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (int k = 1; k < length; ++k) cp = (cp << 6) | (bytes[i + k] & 0x3F);
    visit(cp);
    i += length;
  }
  return true;
}

}  // namespace

std::string_view toString(ZPHFILEStringEncoding encoding) {
  switch (encoding) {
    case ZPHFILEStringEncoding::ascii: return "ascii";
    case ZPHFILEStringEncoding::utf8: return "utf8";
    case ZPHFILEStringEncoding::utf16: return "utf16";
  }
  // Reached only by a value outside the enumeration.
  return "utf8";
}

std::optional<ZPHFILEStringEncoding> stringEncodingFrom(std::string_view text) {
  if (text == "ascii") return ZPHFILEStringEncoding::ascii;
  if (text == "utf8") return ZPHFILEStringEncoding::utf8;
  if (text == "utf16") return ZPHFILEStringEncoding::utf16;
  return std::nullopt;
}

std::optional<Bytes> encodeText(std::string_view text, ZPHFILEStringEncoding encoding, bool byteOrderMark) {
  switch (encoding) {
    case ZPHFILEStringEncoding::ascii:
      for (char c : text)
        if (static_cast<unsigned char>(c) > 0x7F) return std::nullopt;
      return Bytes(text.begin(), text.end());
    case ZPHFILEStringEncoding::utf8: {
      bool incomplete = false;
      if (validUtf8Prefix(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), incomplete) != text.size())
        return std::nullopt;
      return Bytes(text.begin(), text.end());
    }
    case ZPHFILEStringEncoding::utf16: {
      Bytes out;
      // One byte of UTF-8 never needs more than one 16-bit unit, so twice the size plus 2 for the
      // mark is an upper bound.
      out.reserve(text.size() * 2 + 2);
      if (byteOrderMark) out = {0xFF, 0xFE};
      // The low byte goes first, to agree with the FF FE mark.
      auto unit = [&out](char32_t u) {
        out.push_back(static_cast<std::uint8_t>(u & 0xFF));
        out.push_back(static_cast<std::uint8_t>(u >> 8));
      };
      bool ok = forEachCodePoint(text, [&](char32_t cp) {
        if (cp < 0x10000) {
          unit(cp);
        } else {
          // U+1F600 leaves 0xF600 here; its upper ten bits make D83D and its lower ten DE00.
          cp -= 0x10000;
          unit(0xD800 + (cp >> 10));
          unit(0xDC00 + (cp & 0x3FF));
        }
      });
      if (!ok) return std::nullopt;
      return out;
    }
  }
  return std::nullopt;
}

std::optional<std::string> TextStreamDecoder::decode(const std::uint8_t* bytes, std::size_t size, bool last) {
  pending_.insert(pending_.end(), bytes, bytes + size);
  std::string out;
  switch (encoding_) {
    case ZPHFILEStringEncoding::ascii:
      for (auto b : pending_)
        if (b > 0x7F) return std::nullopt;
      out.assign(pending_.begin(), pending_.end());
      pending_.clear();
      return out;
    case ZPHFILEStringEncoding::utf8: {
      bool incomplete = false;
      std::size_t valid = validUtf8Prefix(pending_.data(), pending_.size(), incomplete);
      // Leftover bytes are fine only while they can still become a character and more input is to
      // come.
      if (valid != pending_.size() && (!incomplete || last)) return std::nullopt;
      out.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(valid));
      pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(valid));
      return out;
    }
    case ZPHFILEStringEncoding::utf16:
      return decodeUtf16(last, out);
  }
  return std::nullopt;
}

std::optional<std::string> TextStreamDecoder::decodeUtf16(bool last, std::string& out) {
  std::size_t i = 0;
  // Two bytes are needed to tell whether there is a mark, so a lone first byte waits for the next
  // call. `started_` limits the test to the beginning of the stream; later on FE FF is an ordinary
  // character.
  if (!started_) {
    if (pending_.size() < 2) {
      if (last && !pending_.empty()) return std::nullopt;
      return out;
    }
    started_ = true;
    if (pending_[0] == 0xFE && pending_[1] == 0xFF) {
      i = 2;
    } else if (pending_[0] == 0xFF && pending_[1] == 0xFE) {
      bigEndian_ = false;
      i = 2;
    }
  }
  auto unitAt = [&](std::size_t at) -> char32_t {
    return bigEndian_ ? (pending_[at] << 8) | pending_[at + 1] : (pending_[at + 1] << 8) | pending_[at];
  };
  out.reserve(pending_.size());
  while (i + 2 <= pending_.size()) {
    char32_t unit = unitAt(i);
    // A low surrogate is consumed below together with its high one, so meeting it here means that
    // it stands alone.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 4 > pending_.size()) break;  // the pair's second half is in the next piece
      char32_t low = unitAt(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      i += 4;
      continue;
    }
    appendUtf8(out, unit);
    i += 2;
  }
  // At most three bytes stay behind: a single odd byte, or a high surrogate with at most one byte
  // of its partner.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(i));
  if (last && !pending_.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> decodeText(const Bytes& bytes, ZPHFILEStringEncoding encoding) {
  return TextStreamDecoder(encoding).decode(bytes, true);
}

}  // namespace zphfile
