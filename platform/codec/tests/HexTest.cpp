/*
 * Checks that a character converts to its hex digit value or -1, and that bytes written as
 * lower-case hex read back through the same conversion.
 */
#include <platform/Hex.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

TEST(Hex, DigitsOfEitherCaseAndNothingElse) {
  // The refused characters sit right beside the accepted ranges: '/' and ':' around the digits,
  // '@' and 'G' around A to F, '`' and 'g' around a to f.
  const struct {
    char c;
    int value;
  } cases[] = {{'0', 0}, {'9', 9}, {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},
               {'g', -1}, {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'\0', -1}, {'\xff', -1}};
  for (const auto& c : cases) EXPECT_EQ(platform::hexDigitValue(c.c), c.value) << static_cast<int>(c.c);
}

TEST(Hex, EveryByteBecomesTwoLowerCaseDigitsThatReadBack) {
  std::vector<std::uint8_t> all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<std::uint8_t>(b));
  const std::string hex = platform::lowerHex(all.data(), all.size());
  ASSERT_EQ(hex.size(), 512u);
  EXPECT_EQ(hex.substr(0, 6), "000102");
  EXPECT_EQ(hex.substr(506), "fdfeff");
  for (std::size_t i = 0; i < all.size(); ++i)
    EXPECT_EQ(platform::hexDigitValue(hex[2 * i]) * 16 + platform::hexDigitValue(hex[2 * i + 1]), all[i]);
  EXPECT_EQ(platform::lowerHex(nullptr, 0), "");
}
