/*
 * Checks two ways of reading JSON that differ in what a wrong type means. The lenient getters take
 * a pointer, which member() and atKeyPath() leave null when nothing is found, and answer nullopt
 * for a value of another type. The record readers answer nullopt only for an absent or null member
 * and throw DecodingError for a value they cannot convert. The last test covers parseBounded(),
 * which refuses text nested too deeply.
 */
#include <platform/JsonReader.h>

#include <gtest/gtest.h>

namespace platform::jsonread {
namespace {

using nlohmann::json;

TEST(JsonReaderLenient, AnotherTypeIsAbsent) {
  const json options = json::parse(R"({"s":"text","b":true,"i":-7,"u":18446744073709551615,"f":-2.9,
    "big":1e19,"o":{"k":1},"a":[1],"n":null})");
  // A missing key gives a null pointer that goes straight into the getters, so they have to accept
  // null.
  const auto at = [&](const char* key) { return member(options, key); };

  EXPECT_EQ(asString(at("s")), "text");
  EXPECT_EQ(asString(at("b")), std::nullopt);
  EXPECT_EQ(asString(at("missing")), std::nullopt);
  EXPECT_EQ(asBool(at("b")), true);
  EXPECT_EQ(asBool(at("i")), std::nullopt);
  EXPECT_EQ(asInt(at("i")), -7);
  EXPECT_EQ(asInt(at("f")), -2);  // truncated toward zero
  // Neither this value, 2^64 - 1, nor 1e19 below fits an int64; both are refused, not clamped to
  // the nearest limit.
  EXPECT_EQ(asInt(at("u")), std::nullopt);
  EXPECT_EQ(asInt(at("big")), std::nullopt);
  EXPECT_EQ(asInt(at("s")), std::nullopt);
  EXPECT_EQ(asDouble(at("i")), -7.0);
  EXPECT_EQ(asDouble(at("f")), -2.9);
  EXPECT_EQ(asDouble(at("b")), std::nullopt);
  EXPECT_EQ(asObject(at("o")), (json{{"k", 1}}));
  EXPECT_EQ(asObject(at("a")), std::nullopt);
  EXPECT_EQ(asArray(at("a")), json::array({1}));
  EXPECT_EQ(asArray(at("n")), std::nullopt);
  EXPECT_EQ(asInt(nullptr), std::nullopt);
  EXPECT_EQ(member(json::array({1}), "0"), nullptr);
}

TEST(JsonReaderLenient, KeyPathsPreferTheLiteralKey) {
  // "a.b" is here both a key of its own and a path through "a", so the first check shows which of
  // the two wins.
  const json config = json::parse(R"({"a.b":"literal","a":{"b":"nested","c":{"d":4}},"x":[{"y":1}]})");
  EXPECT_EQ(asString(atKeyPath(config, "a.b")), "literal");
  EXPECT_EQ(asInt(atKeyPath(config, "a.c.d")), 4);
  EXPECT_EQ(atKeyPath(config, "a.c.e"), nullptr);
  EXPECT_EQ(atKeyPath(config, "x.0.y"), nullptr);  // arrays are not walked
  EXPECT_EQ(atKeyPath(config, "a."), nullptr);
}

TEST(JsonReaderRecords, AbsentNullOrFailingTheRecord) {
  const json record = json::parse(R"({"s":"text","b":false,"i":12,"whole":3.0,"frac":3.5,"huge":1e300,
    "m":{"k":"v"},"badMap":{"k":1},"n":null})");
  EXPECT_EQ(optionalString(record, "s"), "text");
  EXPECT_EQ(optionalString(record, "n"), std::nullopt);
  EXPECT_EQ(optionalString(record, "missing"), std::nullopt);
  EXPECT_EQ(optionalBool(record, "b"), false);
  EXPECT_EQ(optionalInt64(record, "i"), 12);
  // 3.0 has no fraction and converts exactly; 3.5 and 1e300 below throw, unlike asInt(), which
  // cuts -2.9 to -2.
  EXPECT_EQ(optionalInt64(record, "whole"), 3);
  EXPECT_EQ(optionalStringMap(record, "m"), (std::map<std::string, std::string>{{"k", "v"}}));

  try {
    optionalString(record, "i");
    // Reached only when nothing was thrown. The try block stands in for EXPECT_THROW because the
    // path and message of the error are checked too.
    ADD_FAILURE() << "a number read as a string";
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.codingPath(), "i");
    EXPECT_STREQ(error.what(), "Expected to decode a string for key \"i\"");
  }
  EXPECT_THROW(optionalBool(record, "s"), DecodingError);
  EXPECT_THROW(optionalInt64(record, "frac"), DecodingError);
  EXPECT_THROW(optionalInt64(record, "huge"), DecodingError);
  EXPECT_THROW(optionalInt64(record, "s"), DecodingError);
  // Beyond the signed range a number is no int64, not a wrapped negative one.
  const json edges = json::parse(R"({"max":9223372036854775807,"min":-9223372036854775808,
    "over":9223372036854775808,"top":18446744073709551615})");
  EXPECT_EQ(optionalInt64(edges, "max"), INT64_MAX);
  EXPECT_EQ(optionalInt64(edges, "min"), INT64_MIN);
  // 9223372036854775808 is one more than INT64_MAX, the smallest number that has to fail.
  EXPECT_THROW(optionalInt64(edges, "over"), DecodingError);
  EXPECT_THROW(optionalInt64(edges, "top"), DecodingError);
  // One value that is not text makes the whole map fail; it is not skipped.
  EXPECT_THROW(optionalStringMap(record, "badMap"), DecodingError);
  EXPECT_THROW(optionalStringMap(record, "s"), DecodingError);

  EXPECT_NO_THROW(requireObject(record));
  try {
    requireObject(json::array(), "manifest");
    ADD_FAILURE() << "an array taken for an object";
  } catch (const DecodingError& error) {
    EXPECT_EQ(error.codingPath(), "manifest");
    EXPECT_STREQ(error.what(), "Expected to decode a dictionary");
  }
}

TEST(JsonReaderRecords, NestingBeyondTheLimitIsNotJson) {
  EXPECT_TRUE(parseBounded(std::string(200, '[') + std::string(200, ']')));
  EXPECT_FALSE(parseBounded(std::string(100000, '[') + std::string(100000, ']')));
  // The limit itself is still accepted and one level more is refused, which fixes the boundary
  // exactly.
  EXPECT_TRUE(parseBounded(std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')));
  EXPECT_FALSE(parseBounded(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')));
  EXPECT_TRUE(parseBounded(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"));
  // Text cut off in the middle and empty text give a false result, not an exception.
  EXPECT_FALSE(parseBounded("{\"a\":"));
  EXPECT_FALSE(parseBounded(""));
}

}  // namespace
}  // namespace platform::jsonread
