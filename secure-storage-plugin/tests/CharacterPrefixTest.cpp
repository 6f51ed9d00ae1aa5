#include "securestorage/CharacterPrefix.h"

#include <gtest/gtest.h>

namespace securestorage {
namespace {

TEST(CharacterPrefix, ComparesWholeUserPerceivedCharactersUpToCanonicalEquivalence) {
  struct Case {
    const char* text;
    const char* prefix;
    bool expected;
  };
  const Case cases[] = {
      {"session_token", "session_", true},
      {"session_token", "", true},
      {"", "", true},
      {"ab", "abc", false},
      {"abc", "abd", false},
      {"e\u0301clair", "e", false},            // the accent belongs to the first character
      {"e\u0301clair", "\u00e9", true},        // precomposed and decomposed are the same text
      {"\u00e9clair", "e\u0301cl", true},
      {"\U0001F44D\U0001F3FDx", "\U0001F44D", false},  // a thumb with its skin tone is one character
      {"\U0001F468\u200D\U0001F469 family", "\U0001F468", false},
      {"\uD55C\uAE00", "\uD558", false},       // a syllable with a final consonant is not its open form
      {"\u1112\u1161\u11AB", "\u1112\u1161", false},  // nor when written as jamo
      {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", "\U0001F1EB\U0001F1F7", true},  // two flags
      {"\U0001F1EB\U0001F1F7", "\U0001F1EB", false},
      {"a\r\nb", "a\r", false},
      {"\xff\xfe-raw", "\xff", true},          // not UTF-8: bytes
  };
  for (const auto& c : cases)
    EXPECT_EQ(hasCharacterPrefix(c.text, c.prefix), c.expected) << "\"" << c.text << "\" / \"" << c.prefix << "\"";
}

TEST(CharacterPrefix, SplitsTextIntoClusters) {
  auto clusters = graphemeClusters("a\u0301b\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA\r\n");
  ASSERT_EQ(clusters.size(), 5u);
  EXPECT_EQ(clusters[0], "a\u0301");
  EXPECT_EQ(clusters[2], "\U0001F1EB\U0001F1F7");
  EXPECT_EQ(clusters[4], "\r\n");
  EXPECT_TRUE(graphemeClusters("").empty());
}

}  // namespace
}  // namespace securestorage
