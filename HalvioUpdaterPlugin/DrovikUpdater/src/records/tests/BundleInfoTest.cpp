/*
 * Checks the bundle record, its status texts, the date format and the bundle ids. Much of it turns
 * on the difference between the stored form, from encode and decode, which keeps what was given,
 * and the shown form, from the getters, toJSON and toString, which replaces some values. The
 * setters return changed copies, so the tests chain them and check that the other fields survive.
 * Tables of cases print their input on failure. One test changes the string table shared by the
 * whole process and has to empty it again.
 */
#include "updater/records/BundleId.h"
#include "updater/records/BundleInfo.h"
#include "updater/records/DecodingError.h"
#include "updater/records/IsoDateFormatter.h"
#include "updater/records/LocalizedString.h"

#include <gtest/gtest.h>

#include <set>

using namespace updater;
using nlohmann::ordered_json;

namespace {

// Builds a record in which a test names only the fields it cares about. The checksum is fixed and
// link and comment stay unset, which the tests for absent keys rely on.
BundleInfo record(std::string id, std::string version = "1.0.0", BundleStatus status = BundleStatus::PENDING,
                  std::string downloaded = "2024-05-01T08:30:00.123Z") {
  return BundleInfo(std::move(id), std::move(version), status, downloaded, "abc123");
}

}  // namespace

// The id alone decides this: ERROR, a real download time and a checksum are all given, yet the
// getters, toJSON and toString show success, an empty checksum and the epoch.
TEST(BundleInfo, BuiltinReadsAsTheShippedBundleWhateverIsStored) {
  const BundleInfo builtin("builtin", "3.0.0", BundleStatus::ERROR, "2024-05-01T08:30:00.123Z", "deadbeef");
  EXPECT_EQ(builtin.getStatus(), "success");
  EXPECT_EQ(builtin.getChecksum(), "");
  EXPECT_EQ(builtin.getDownloaded(), "1970-01-01T00:00:00.000Z");
  EXPECT_FALSE(builtin.isDownloaded());
  const auto json = builtin.toJSON();
  EXPECT_EQ(json["status"], "success");
  EXPECT_EQ(json["checksum"], "");
  EXPECT_EQ(json["downloaded"], "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(builtin.toString(),
            R"({ "id": "builtin", "version": "3.0.0", "downloaded": "1970-01-01T00:00:00.000Z", "checksum": "", )"
            R"("status": "success"})");
  // The stored form keeps what was given.
  EXPECT_EQ(builtin.encode()["status"], "error");
  EXPECT_EQ(builtin.encode()["checksum"], "deadbeef");
}

// An empty version is replaced when read and not when stored. The comparison of versions uses the
// value as read, so "" equals "builtin" even though the two ids differ, while equal ids with
// different versions do not match.
TEST(BundleInfo, EmptyVersionReadsAsBuiltinButIsStoredEmpty) {
  const BundleInfo bundle = record("abcdeABCDE", "");
  EXPECT_EQ(bundle.getVersion(), "builtin");
  EXPECT_EQ(bundle.toJSON()["version"], "builtin");
  EXPECT_NE(bundle.toString().find(R"("version": "builtin")"), std::string::npos);
  EXPECT_EQ(bundle.encode()["version"], "");
  EXPECT_TRUE(bundle.hasSameVersion(record("zzzzzZZZZZ", "builtin")));
  EXPECT_FALSE(bundle.hasSameVersion(record("abcdeABCDE", "1.0.0")));
}

TEST(BundleInfo, IsDownloaded) {
  struct Case {
    const char* id;
    BundleStatus status;
    const char* downloaded;
    bool expected;
  };
  // The first four rows show that the status may be anything but DELETED or DELETING, even ERROR.
  // The rest change one thing at a time: no download time, the epoch as download time, and the
  // builtin id.
  const Case cases[] = {
      {"abcdeABCDE", BundleStatus::DOWNLOADING, "2024-05-01T08:30:00.123Z", true},
      {"abcdeABCDE", BundleStatus::PENDING, "2024-05-01T08:30:00.123Z", true},
      {"abcdeABCDE", BundleStatus::SUCCESS, "2024-05-01T08:30:00.123Z", true},
      {"abcdeABCDE", BundleStatus::ERROR, "2024-05-01T08:30:00.123Z", true},
      {"abcdeABCDE", BundleStatus::DELETED, "2024-05-01T08:30:00.123Z", false},
      {"abcdeABCDE", BundleStatus::DELETING, "2024-05-01T08:30:00.123Z", false},
      {"abcdeABCDE", BundleStatus::SUCCESS, "", false},
      {"abcdeABCDE", BundleStatus::SUCCESS, "1970-01-01T00:00:00.000Z", false},
      {"builtin", BundleStatus::SUCCESS, "2024-05-01T08:30:00.123Z", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BundleInfo(c.id, "1", c.status, c.downloaded, "").isDownloaded(), c.expected)
        << c.id << " " << plainText(c.status) << " '" << c.downloaded << "'";
}

TEST(BundleInfo, DownloadTimeIsTrimmedByTheInitialiserAndEveryCopyButNotByDecoding) {
  const BundleInfo made = record("abcdeABCDE", "1", BundleStatus::PENDING, " 2024-05-01T08:30:00.123Z\n");
  EXPECT_EQ(made.getDownloaded(), "2024-05-01T08:30:00.123Z");

  ordered_json stored = made.encode();
  // Put into the JSON by hand, because a record made by the constructor is already trimmed and
  // could not show what decoding does.
  stored["downloaded"] = "2024-05-01T08:30:00.123Z\n";
  const BundleInfo decoded = BundleInfo::decode(stored);
  EXPECT_EQ(decoded.getDownloaded(), "2024-05-01T08:30:00.123Z\n");
  // Changing an unrelated field is enough to trim the time, so a decoded record and its copy can
  // differ in more than the field that was set.
  EXPECT_EQ(decoded.setVersion("2").getDownloaded(), "2024-05-01T08:30:00.123Z");
  EXPECT_EQ(decoded.setStatus("error").getDownloaded(), "2024-05-01T08:30:00.123Z");
}

TEST(BundleInfo, CopiesReplaceOneFieldAndKeepTheOthers) {
  const BundleInfo base = BundleInfo("abcdeABCDE", "1", BundleStatus::PENDING, "2024-05-01T08:30:00.123Z", "sum",
                                     "https://link", "note");
  // The chain covers both replacing a value and clearing an optional one with nullopt; the checks
  // below then look at the fields it did not touch as well.
  const BundleInfo copy = base.setId("zzzzzZZZZZ").setChecksum("other").setLink(std::nullopt);
  EXPECT_EQ(copy.getId(), "zzzzzZZZZZ");
  EXPECT_EQ(copy.getChecksum(), "other");
  EXPECT_FALSE(copy.getLink());
  EXPECT_EQ(copy.getComment(), "note");
  EXPECT_EQ(copy.getVersion(), "1");
  EXPECT_EQ(base.getId(), "abcdeABCDE");  // the original is untouched
  // This count of milliseconds since 1970 is 2024-05-01T08:30:00.123Z, so setting a time point
  // must give back the very text the record began with.
  const auto date = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714552200123));
  EXPECT_EQ(base.setDownloaded(date).getDownloaded(), "2024-05-01T08:30:00.123Z");
}

// What counts is whether the optional is set, not whether it has text: an empty link is still
// written as "", while an unset one leaves no key.
TEST(BundleInfo, ToJsonHasLinkAndCommentOnlyWhenSet) {
  const BundleInfo withEmptyLink("abcdeABCDE", "1", BundleStatus::PENDING, "2024-05-01T08:30:00.123Z", "", "");
  EXPECT_TRUE(withEmptyLink.toJSON().contains("link"));
  EXPECT_EQ(withEmptyLink.toJSON()["link"], "");
  EXPECT_FALSE(withEmptyLink.toJSON().contains("comment"));
  EXPECT_FALSE(record("abcdeABCDE").toJSON().contains("link"));
}

// The quotes inside the version come out as they are, so this text cannot be parsed as JSON in
// general; toJSON is the form for that. The link is left out too.
TEST(BundleInfo, ToStringIsOneUnescapedLine) {
  const BundleInfo bundle("abcdeABCDE", "1.0 \"beta\"", BundleStatus::DOWNLOADING, "2024-05-01T08:30:00.123Z", "ff",
                          "link not shown");
  EXPECT_EQ(bundle.toString(), R"({ "id": "abcdeABCDE", "version": "1.0 "beta"", )"
                               R"("downloaded": "2024-05-01T08:30:00.123Z", "checksum": "ff", "status": "downloading"})");
}

TEST(BundleInfo, StoredFormHasItsKeysInOrderAndRoundTrips) {
  const BundleInfo bundle("abcdeABCDE", "", BundleStatus::SUCCESS, "2024-05-01T08:30:00.123Z", "ff", "l", "c");
  const ordered_json json = bundle.encode();
  // The keys are collected by iterating because ordered_json keeps insertion order; looking them
  // up one by one would not notice a changed order.
  std::vector<std::string> keys;
  for (auto& [key, value] : json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"downloaded", "id", "version", "status", "checksum", "link", "comment"}));
  const BundleInfo back = BundleInfo::decode(json);
  // The empty version makes this stricter: had decoding stored the shown "builtin" instead, the
  // two forms would differ.
  EXPECT_EQ(back.encode(), json);
  EXPECT_FALSE(BundleInfo::decode(record("abcdeABCDE").encode()).getLink());
}

// The place in the order of installs is stored beside the page's fields, never shown to the page,
// kept by every copy, and read as "before the order was kept" when absent or not a count.
TEST(BundleInfo, ThePlaceInTheOrderOfInstallsIsStoredAndKeptByEveryCopy) {
  const BundleInfo placed = record("abcdeABCDE").setInstallSequence(7);
  EXPECT_EQ(placed.encode()["installSequence"], 7);
  EXPECT_FALSE(placed.toJSON().contains("installSequence"));
  EXPECT_EQ(placed.toString(), record("abcdeABCDE").toString());
  EXPECT_EQ(BundleInfo::decode(placed.encode()).installSequence(), 7u);
  EXPECT_EQ(placed.setStatus("success").setChecksum("x").setUnshownAutoDownload(true).installSequence(), 7u);
  EXPECT_FALSE(record("abcdeABCDE").encode().contains("installSequence"));
  // A negative number, a fraction, a text and null each read as 0, the value for no known place,
  // and do not make the record unreadable.
  for (const ordered_json& odd : {ordered_json(-3), ordered_json(2.5), ordered_json("7"), ordered_json(nullptr)}) {
    ordered_json stored = placed.encode();
    stored["installSequence"] = odd;
    EXPECT_EQ(BundleInfo::decode(stored).installSequence(), 0u) << odd;
  }
}

// Which key verified the bundle: absent in a record from before records said, the empty text for
// none, a fingerprint otherwise; kept by every copy, never shown to the page, and a value of the
// wrong type claims no key.
TEST(BundleInfo, TheVerifyingKeyIsStoredKeptByEveryCopyAndNeverClaimedByAWrongType) {
  EXPECT_FALSE(record("abcdeABCDE").verifiedKey());
  EXPECT_FALSE(BundleInfo::decode(record("abcdeABCDE").encode()).verifiedKey());
  for (const std::string key : {"", "ab12"}) {
    const BundleInfo verified = record("abcdeABCDE").setVerifiedKey(key);
    // The getter gives an optional, and an unset one does not equal "". The empty key therefore
    // also proves that "no key" survives storing as a value of its own, apart from "not recorded".
    EXPECT_EQ(BundleInfo::decode(verified.encode()).verifiedKey(), key);
    EXPECT_EQ(verified.setStatus("success").setVersion("2").verifiedKey(), key);
    EXPECT_FALSE(verified.toJSON().contains("verifiedKey"));
  }
  for (const ordered_json& odd : {ordered_json(5), ordered_json(true), ordered_json(nullptr), ordered_json::array()}) {
    ordered_json stored = record("abcdeABCDE").setVerifiedKey("ab12").encode();
    stored["verifiedKey"] = odd;
    // A wrong type, null included, reads as the empty text and not as unset, so the old key "ab12"
    // does not linger and the record still decodes.
    EXPECT_EQ(BundleInfo::decode(stored).verifiedKey(), "") << odd;
  }
}

// Sequence 0 means that no place was recorded. Such a record comes before any numbered one,
// whatever its time, and the times decide only when both are 0. Equal records are not before each
// other, as a strict order for sorting requires.
TEST(BundleInfo, TheOrderOfInstallsDecidesWhichCameFirstAndTheDownloadTimeOnlyWithoutIt) {
  const struct {
    std::uint64_t firstSequence;
    const char* firstDownloaded;
    std::uint64_t secondSequence;
    const char* secondDownloaded;
    bool before;  // the first was installed before the second
  } cases[] = {
      {1, "2024-06-01T00:00:00.000Z", 2, "2024-05-01T00:00:00.000Z", true},   // a clock set back between
      {2, "2024-05-01T00:00:00.000Z", 1, "2024-06-01T00:00:00.000Z", false},
      {0, "2099-01-01T00:00:00.000Z", 1, "2024-05-01T00:00:00.000Z", true},   // stored before the order
      {1, "2024-05-01T00:00:00.000Z", 0, "2099-01-01T00:00:00.000Z", false},
      {0, "2024-05-01T00:00:00.000Z", 0, "2024-06-01T00:00:00.000Z", true},   // both: by their times
      {0, "2024-06-01T00:00:00.000Z", 0, "2024-05-01T00:00:00.000Z", false},
      {3, "2024-05-01T00:00:00.000Z", 3, "2024-05-01T00:00:00.000Z", false},  // the same record
  };
  for (const auto& c : cases) {
    // The ids differ in every row, including the last, so the result there comes from the equal
    // sequence and not from equal ids.
    const BundleInfo first = record("aaaaaAAAAA", "1", BundleStatus::PENDING, c.firstDownloaded).setInstallSequence(c.firstSequence);
    const BundleInfo second =
        record("bbbbbBBBBB", "1", BundleStatus::PENDING, c.secondDownloaded).setInstallSequence(c.secondSequence);
    EXPECT_EQ(first.isInstalledBefore(second), c.before) << c.firstSequence << " " << c.secondSequence;
  }
}

TEST(BundleInfo, DecodingFailsWithoutARequiredText) {
  // Each key is tried twice, once erased and once as a number, starting from a fresh record so
  // that one fault cannot hide another. For status, the number 5 is neither text nor object and
  // reaches the final throw of decodeBundleStatus.
  for (const char* key : {"downloaded", "id", "version", "checksum", "status"}) {
    ordered_json missing = record("abcdeABCDE").encode();
    missing.erase(key);
    EXPECT_THROW(BundleInfo::decode(missing), DecodingError) << key;
    ordered_json mistyped = record("abcdeABCDE").encode();
    mistyped[key] = 5;
    EXPECT_THROW(BundleInfo::decode(mistyped), DecodingError) << key;
  }
  // An array has no keys to look up, and it must fail with the same exception type as a bad field.
  EXPECT_THROW(BundleInfo::decode(ordered_json::array()), DecodingError);
}

// Case and outer white space are forgiven, but not a space inside the word, an empty text or an
// unknown word; those give nullopt and do not throw.
TEST(BundleStatus, TextIsReadTolerantly) {
  const std::pair<const char*, std::optional<BundleStatus>> cases[] = {
      {"ERROR", BundleStatus::ERROR},         {" Error  ", BundleStatus::ERROR},
      {"Success", BundleStatus::SUCCESS},     {"PENDING\n", BundleStatus::PENDING},
      {"deleted", BundleStatus::DELETED},     {"\tDeleting", BundleStatus::DELETING},
      {"downloading", BundleStatus::DOWNLOADING}, {"failed", std::nullopt},
      {"", std::nullopt},                     {"pend ing", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(bundleStatusFromText(text), expected) << "'" << text << "'";
}

TEST(BundleStatus, StoredStatusDecodesFromATextOrAnObjectKey) {
  const std::pair<const char*, BundleStatus> readable[] = {
      {R"("pending")", BundleStatus::PENDING},
      {R"(" Success ")", BundleStatus::SUCCESS},
      {R"({"PENDING": {}})", BundleStatus::PENDING},
      {R"({"deleting": 1, "success": 2})", BundleStatus::DELETING},
  };
  for (const auto& [text, expected] : readable) EXPECT_EQ(decodeBundleStatus(ordered_json::parse(text)), expected) << text;

  // An array is refused even when it holds a readable status, and so is an object whose first key
  // is unknown. The empty object matters because taking its first key would read past the end.
  for (const char* text : {R"({"other": 1})", "3", R"("failed")", "{}", "[]", "null", R"(["pending"])"}) {
    try {
      decodeBundleStatus(ordered_json::parse(text));
      ADD_FAILURE() << text << " decoded";
    } catch (const DecodingError& failure) {
      // The text of the exception is the bare message, without the coding path.
      EXPECT_STREQ(failure.what(), "Invalid bundle status") << text;
    }
  }
}

// The setter that takes text must not fall back to some status when the word is unknown; it fails
// with the same message as decoding.
TEST(BundleStatus, SetStatusWithAnUnknownTextFails) {
  try {
    (void)record("abcdeABCDE").setStatus("failed");
    ADD_FAILURE() << "no failure";
  } catch (const DecodingError& failure) {
    EXPECT_STREQ(failure.what(), "Invalid bundle status");
  }
}

TEST(BundleStatus, TranslatedNamesAreReadBesideThePlainTexts) {
  // The table belongs to the process, not to this test, so from here on each raw value made
  // anywhere sees the translation.
  LocalizedString::setStringTable({{"pending", "en attente"}});
  EXPECT_EQ(rawValue(BundleStatus::PENDING).value, "en attente");
  EXPECT_EQ(bundleStatusFromRawValue("en attente"), BundleStatus::PENDING);
  EXPECT_EQ(bundleStatusFromText(" en attente "), BundleStatus::PENDING);
  // The raw value is now "en attente", so this match comes from the second pass over the plain
  // texts. Without that pass, records stored in English could not be read under a translation.
  EXPECT_EQ(bundleStatusFromText("pending"), BundleStatus::PENDING);
  EXPECT_EQ(plainText(BundleStatus::PENDING), "pending");  // the stored form never changes
  // Emptied so that later tests in the same process see the plain texts again; the next line
  // checks that it took effect.
  LocalizedString::setStringTable({});
  EXPECT_EQ(rawValue(BundleStatus::PENDING).value, "pending");
}

TEST(IsoDateFormatter, WritesUtcWithMilliseconds) {
  using std::chrono::milliseconds;
  using TimePoint = std::chrono::system_clock::time_point;
  // The negative case guards the flooring: truncating toward zero would put -1 ms in second 0 with
  // a negative millisecond part.
  const std::pair<long long, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {1714552200123, "2024-05-01T08:30:00.123Z"},
      {-1, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& [ms, expected] : cases) EXPECT_EQ(isoDateFormatter().string(TimePoint(milliseconds(ms))), expected);
}

TEST(BundleId, RandomIdsAreTenLettersAndDigits) {
  EXPECT_EQ(randomBundleId(0), "");
  std::set<std::string> seen;
  std::set<char> characters;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = randomBundleId();
    ASSERT_TRUE(isValidBundleId(id)) << id;
    seen.insert(id);
    characters.insert(id.begin(), id.end());
  }
  // Ten characters out of 62 give about 8.4e17 ids, so a repeat among 2000 points to a broken
  // generator and not to chance.
  EXPECT_EQ(seen.size(), 2000u);
  EXPECT_EQ(characters.size(), 62u);  // 20000 draws reach every one of the 62 characters
}

TEST(BundleId, OnlyTenAsciiLettersAndDigitsNameAFolder) {
  // Several refused texts are exactly ten bytes long, so the length check alone would let them
  // through: "../abcdefg", "abcde/BCDE", "/etc/passw" and the one with é, which takes two bytes.
  // That literal is split because the hex escape would otherwise take in the A that follows.
  const std::pair<const char*, bool> cases[] = {
      {"abcdeABCDE", true}, {"0123456789", true}, {"abcdeABCD", false}, {"abcdeABCDEF", false},
      {"", false},          {"..", false},        {"../abcdefg", false}, {"abcde/BCDE", false},
      {"builtin", false},   {"unknown", false},   {"abcd\xC3\xA9" "ABCD", false}, {"/etc/passw", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(isValidBundleId(id), valid) << id;
}
