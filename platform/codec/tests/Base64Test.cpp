/*
 * Pins down which texts the base64 decoder takes under its tolerances, and that encoded text is
 * padded, unbroken and accepted by the strictest decoding. The decoding tests are tables in which
 * nullopt stands for a refusal, so that a refusal and an empty result stay distinct. The encoding
 * test closes the loop by feeding encode()'s output back to decode().
 */
#include <platform/Base64.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::base64 {
namespace {

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

// Turns the decoded bytes into text so that a table row can be compared with one EXPECT_EQ; a
// refusal stays nullopt and is not mixed up with "", which an empty input decodes to.
std::optional<std::string> decodedText(std::string_view text, Decoding decoding) {
  const auto decoded = decode(text, decoding);
  if (!decoded) return std::nullopt;
  return std::string(decoded->begin(), decoded->end());
}

TEST(StrictBase64, AcceptsOnlyCanonicalText) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // "YR==" differs from "YQ==" only in bits that belong to no byte: Q is 16 (010000) and R is 17
  // (010001), and the last four bits of either are left over after the 8 bits of "a".
  const std::vector<Case> cases = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YWJjZA==", "abcd"},
      {"YWJj\nZA==", std::nullopt},  // line break
      {"YWJj ZA==", std::nullopt},   // space
      {"YQ", std::nullopt},          // padding missing
      {"YQ=", std::nullopt},
      {"YR==", std::nullopt},  // unused bits set
      {"Y===", std::nullopt},
      {"====", std::nullopt},
      {"YQ==YQ==", std::nullopt},  // padding in the middle
      {"YW-j", std::nullopt},      // URL-safe alphabet
      {"YW_j", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto decoded = decode(c.text, kStrict);
    if (!c.bytes) {
      EXPECT_FALSE(decoded) << c.text;
    } else {
      // ASSERT and not EXPECT, because the next line dereferences the optional and must not run on
      // nullopt.
      ASSERT_TRUE(decoded) << c.text;
      EXPECT_EQ(std::string(decoded->begin(), decoded->end()), *c.bytes) << c.text;
    }
  }
}

// Each tolerance on its own, so that a decoder forgiving too much or too little shows which rule broke.
TEST(Base64Decoding, EachToleranceForgivesOnlyItsOwnRule) {
  const Decoding bitsOnly{.ignoresLeftoverBits = true};
  const Decoding spaceOnly{.skipsWhiteSpace = true};
  struct Case {
    std::string text;
    std::optional<std::string> strict, bits, space, lenient;
  };
  // "YR\n==" breaks two rules at once, white space and leftover bits, so it decodes only when both
  // are forgiven.
  const std::vector<Case> cases = {
      {"YWJj", "abc", "abc", "abc", "abc"},
      {"YR==", std::nullopt, "a", std::nullopt, "a"},  // leftover bits set
      {"YWJ=", std::nullopt, "ab", std::nullopt, "ab"},
      {"YW\r\nJj", std::nullopt, std::nullopt, "abc", "abc"},
      {" Y W\tJ j ", std::nullopt, std::nullopt, "abc", "abc"},
      {"YR\n==", std::nullopt, std::nullopt, std::nullopt, "a"},
      {"\n", std::nullopt, std::nullopt, "", ""},
      // forgiven by none
      {"YWJ", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"YW\vJj", std::nullopt, std::nullopt, std::nullopt, std::nullopt},  // vertical tab is no skipped space
      {"YQ=A", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"=YWJ", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"Y===", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"YQ==YQ==", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"YW!j", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {std::string("YW\0j", 4), std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodedText(c.text, kStrict), c.strict) << '"' << c.text << '"';
    EXPECT_EQ(decodedText(c.text, bitsOnly), c.bits) << '"' << c.text << '"';
    EXPECT_EQ(decodedText(c.text, spaceOnly), c.space) << '"' << c.text << '"';
    EXPECT_EQ(decodedText(c.text, kLenient), c.lenient) << '"' << c.text << '"';
  }
}

TEST(Base64Encoding, PadsAndDecodesBackStrictly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""}, {"M", "TQ=="}, {"Ma", "TWE="}, {"Man", "TWFu"}, {"Hello world", "SGVsbG8gd29ybGQ="},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(encode(bytesOf(text)), encoded) << text;

  // Every byte value at every position of a group, and each length of the last group.
  std::vector<std::uint8_t> all;
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b + round));
  // 768, 767 and 766 bytes leave a last group of three, two and one bytes, which gives no, one and
  // two padding characters.
  for (std::size_t length : {all.size(), all.size() - 1, all.size() - 2}) {
    const std::vector<std::uint8_t> bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(length));
    const std::string text = encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos);
    EXPECT_EQ(decode(text, kStrict), bytes) << length;
  }
  // The 24 bits split into 63, 63, 59 and 61, so this pins '/' as the digit for 63; the URL-safe
  // alphabet would give "__79".
  EXPECT_EQ(encode(std::vector<std::uint8_t>{0xFF, 0xFE, 0xFD}), "//79");
}

}  // namespace
}  // namespace platform::base64
