/*
 * Checks percentEncode() against a table: unreserved ASCII stays, other bytes become '%' and two
 * upper-case hex digits, so a two-byte UTF-8 character gives two escapes.
 */
#include <platform/PercentEncoding.h>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(PercentEncoding, KeepsOnlyUnreservedCharacters) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c=d/e?f#g+h%", "a%20b%26c%3Dd%2Fe%3Ff%23g%2Bh%25"},
      {"dé", "d%C3%A9"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& [text, encoded] : cases) EXPECT_EQ(percentEncode(text), encoded) << text;
}

}  // namespace
}  // namespace platform
