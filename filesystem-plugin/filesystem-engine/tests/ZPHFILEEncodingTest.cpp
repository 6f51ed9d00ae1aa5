// Text encodings: what is written for a text and what a stream of bytes cut anywhere decodes to.
#include "zphfile/ZPHFILEEncoding.h"

#include <gtest/gtest.h>

using namespace zphfile;
using namespace std::string_literals;

namespace {

std::string str(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

TEST(EncodingTest, NamesMatchExactly) {
  EXPECT_EQ(stringEncodingFrom("ascii"), ZPHFILEStringEncoding::ascii);
  EXPECT_EQ(stringEncodingFrom("utf16"), ZPHFILEStringEncoding::utf16);
  // Case and hyphen count: a near miss gives nullopt and is not mapped to the closest encoding.
  EXPECT_EQ(stringEncodingFrom("UTF8"), std::nullopt);
  EXPECT_EQ(stringEncodingFrom("utf-8"), std::nullopt);
  EXPECT_EQ(toString(ZPHFILEStringEncoding::utf8), "utf8");
}

TEST(EncodingTest, TextsEncodeOrAreRefused) {
  EXPECT_EQ(str(*encodeText("abc", ZPHFILEStringEncoding::ascii)), "abc");
  // A character outside ASCII refuses the whole text; no substitute character is written.
  EXPECT_EQ(encodeText("\xC3\xA9", ZPHFILEStringEncoding::ascii), std::nullopt);
  EXPECT_EQ(str(*encodeText("\xC3\xA9", ZPHFILEStringEncoding::utf8)), "\xC3\xA9");
  // U+00E9 becomes E9 00, low byte first, after the mark FF FE. The s suffix keeps the final zero
  // byte, which a plain literal would lose when turned into a string.
  EXPECT_EQ(str(*encodeText("\xC3\xA9", ZPHFILEStringEncoding::utf16)), "\xFF\xFE\xE9\x00"s);
  // The third argument leaves out the byte-order mark, as is needed for text that continues an
  // existing file.
  EXPECT_EQ(str(*encodeText("\xC3\xA9", ZPHFILEStringEncoding::utf16, false)), "\xE9\x00"s);
  // C3 opens a two-byte sequence that has no second byte, so the source is not valid UTF-8 and
  // nothing is encoded.
  EXPECT_EQ(encodeText("\xC3", ZPHFILEStringEncoding::utf16), std::nullopt);
}

TEST(EncodingTest, DecodingFollowsTheByteOrderAndRefusesBrokenText) {
  using namespace std::string_literals;
  // An empty text means the bytes must be refused. For the pair D8 3D DE 00 the halves give
  // 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, which is F0 9F 98 80 in UTF-8.
  struct Case {
    ZPHFILEStringEncoding encoding;
    std::string bytes;
    std::optional<std::string> text;
  } cases[] = {
      {ZPHFILEStringEncoding::utf8, "h\xC3\xA9", "h\xC3\xA9"},
      {ZPHFILEStringEncoding::utf8, "\xC0\xAF", std::nullopt},          // overlong "/"
      {ZPHFILEStringEncoding::utf8, "\xED\xA0\x80", std::nullopt},      // a surrogate
      {ZPHFILEStringEncoding::utf8, "\xF4\x90\x80\x80", std::nullopt},  // above U+10FFFF
      {ZPHFILEStringEncoding::utf8, "ab\xE2\x82", std::nullopt},        // cut at the end
      {ZPHFILEStringEncoding::ascii, "abc", "abc"},
      {ZPHFILEStringEncoding::ascii, "ab\x80", std::nullopt},
      {ZPHFILEStringEncoding::utf16, "\xFE\xFF\x00\x41"s, "A"},
      {ZPHFILEStringEncoding::utf16, "\xFF\xFE\x41\x00"s, "A"},
      {ZPHFILEStringEncoding::utf16, "\x00\x41"s, "A"},  // no mark: big-endian
      {ZPHFILEStringEncoding::utf16, "\xD8\x3D\xDE\x00"s, "\xF0\x9F\x98\x80"},
      {ZPHFILEStringEncoding::utf16, "\xDE\x00"s, std::nullopt},  // a lone low half
      {ZPHFILEStringEncoding::utf16, "\xD8\x3D\x00\x41"s, std::nullopt},
      {ZPHFILEStringEncoding::utf16, "\x00\x41\x00"s, std::nullopt},  // an odd byte
  };
  for (const auto& c : cases) {
    Bytes bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(decodeText(bytes, c.encoding), c.text) << toString(c.encoding) << " " << c.text.value_or("(none)");
  }
}

TEST(EncodingTest, AStreamCutAnywhereDecodesToTheWholeText) {
  const std::string text = "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80y";
  for (auto encoding : {ZPHFILEStringEncoding::utf8, ZPHFILEStringEncoding::utf16}) {
    // The UTF-16 bytes begin with a little-endian mark, so the decoder must remember the order
    // from the first piece when it reads the second.
    Bytes bytes = *encodeText(text, encoding);
    // The bounds include 0 and the full size, so an empty first piece and an empty last piece are
    // covered too.
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
      // A decoder carries leftover bytes and the byte order between calls, so each cut needs a new
      // one.
      TextStreamDecoder decoder(encoding);
      // The last argument says whether the input ends here: false lets an unfinished character
      // wait for the next call, true would refuse it.
      auto first = decoder.decode(bytes.data(), cut, false);
      auto second = decoder.decode(bytes.data() + cut, bytes.size() - cut, true);
      // Stops the test here, because the next line dereferences both results.
      ASSERT_TRUE(first && second) << toString(encoding) << " cut " << cut;
      EXPECT_EQ(*first + *second, text) << toString(encoding) << " cut " << cut;
    }
  }
}
