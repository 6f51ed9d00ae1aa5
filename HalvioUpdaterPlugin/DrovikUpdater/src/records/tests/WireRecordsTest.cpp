// The records exchanged with the update service: keys, decoding rules and dictionary forms.
#include "updater/records/AppVersion.h"
#include "updater/records/ChannelInfo.h"
#include "updater/CustomError.h"
#include "updater/records/DecodingError.h"
#include "updater/records/GetChannel.h"
#include "updater/records/GetChannelDec.h"
#include "updater/records/InfoObject.h"
#include "updater/records/ListChannelsDec.h"
#include "updater/records/LocalizedString.h"
#include "updater/records/SetChannel.h"
#include "updater/records/SetChannelDec.h"
#include "updater/records/StatsEvent.h"

#include "updater/testing/TestSupport.h"

#include <gtest/gtest.h>

using namespace updater;
using namespace updater::test;
using json = nlohmann::json;

// Runs the whole path from the core's setters through buildInfoObject to the dictionary sent to
// the service. Fields nobody set here, such as the platform and the version code, come from the
// test container.
TEST(InfoObject, TheCoreFillsTheDeviceRecordAndAbsentFieldsStayOffTheWire) {
  TestContainer box;
  auto core = box.makeCore();
  core->setDeviceID("dev");
  core->setAppId("com.example.app");
  core->setVersionBuild("3.0.0");
  core->setPluginVersion("8.51.14");
  core->setDefaultChannel("beta");
  const auto dictionary = infoObjectToDictionary(core->buildInfoObject());
  // Both sides are compared as text, so the order of the keys is checked along with their values.
  // An extra key fails the test too: key_id must be missing here because no key id has been cached
  // yet.
  EXPECT_EQ(dictionary.dump(),
            nlohmann::ordered_json({{"platform", "ios"},
                                    {"device_id", "dev"},
                                    {"app_id", "com.example.app"},
                                    {"custom_id", ""},
                                    {"version_build", "3.0.0"},
                                    {"version_code", "77"},
                                    {"version_os", core->versionOs()},
                                    {"version_name", "3.0.0"},  // the builtin bundle's version
                                    {"plugin_version", "8.51.14"},
                                    {"is_emulator", false},
                                    {"is_prod", true},
                                    {"defaultChannel", "beta"}})
                .dump());
  // The argument takes the place of the app id set above, "com.example.app", in the record being
  // built.
  EXPECT_EQ(core->buildInfoObject("other.app").app_id, "other.app");
  core->setCachedKeyId("k1");
  EXPECT_EQ(infoObjectToDictionary(core->buildInfoObject())["key_id"], "k1");

  // A record built directly has no field set, so one assignment must give exactly one key. An
  // unset field is left out, not written as null.
  InfoObject withSource;
  withSource.installSource = "app_store";
  EXPECT_EQ(infoObjectToDictionary(withSource).dump(), R"({"install_source":"app_store"})");
  // With both spellings in the body, the wire name install_source decides: the result is
  // "testflight", not "x".
  EXPECT_EQ(InfoObject::decode(json::parse(R"({"install_source":"testflight","installSource":"x"})")).installSource,
            "testflight");
}

TEST(StatsEvent, RoundTripsAndNeedsItsTimestamp) {
  StatsEvent event;
  event.action = "set";
  event.installSource = "app_store";
  // An empty string is a value and must reach the wire. Only an unset field is left out, as the
  // encoded text below shows.
  event.old_version_name = "";
  event.metadata = std::map<std::string, std::string>{{"k", "v"}};
  // Milliseconds of this size do not fit in 32 bits, so the round trip also shows that the
  // timestamp keeps its full width.
  event.timestamp = 1700000000123;
  const auto encoded = event.encode();
  // The key order comes from encode, not from the order of the assignments: old_version_name is
  // written first although action was set before it.
  EXPECT_EQ(encoded.dump(),
            R"({"old_version_name":"","install_source":"app_store","action":"set","metadata":{"k":"v"},"timestamp":1700000000123})");
  // The text is parsed into plain json, which sorts its keys, so decoding must find fields by name
  // and not by position.
  EXPECT_EQ(StatsEvent::decode(json::parse(encoded.dump())), event);

  // The timestamp is the one field this body lacks, and decoding has no default for it.
  EXPECT_THROW(StatsEvent::decode(json::parse(R"({"action":"set"})")), DecodingError);
  // A null counts as absent and an unknown key is skipped whatever its type, so only the timestamp
  // is left set.
  const auto bare = StatsEvent::decode(json::parse(R"({"timestamp":5,"metadata":null,"unknown":[1]})"));
  EXPECT_FALSE(bare.metadata);
  EXPECT_EQ(bare.timestamp, 5);
  // Each body breaks one rule: a number sent as text, a fraction where an integer is needed, a
  // metadata value that is no string, a boolean sent as text, and an array in place of the object.
  const char* broken[] = {R"({"timestamp":"5"})", R"({"timestamp":5.5})", R"({"timestamp":5,"metadata":{"k":1}})",
                          R"({"timestamp":5,"is_prod":"true"})", R"([{"timestamp":5}])"};
  for (const char* text : broken) EXPECT_THROW(StatsEvent::decode(json::parse(text)), DecodingError) << text;
}

TEST(AppVersionDec, AWrongTypeFailsTheWholeAnswerAndNullOrUnknownKeysDoNot) {
  // The wrong types sit at different depths: a top-level field, a value inside data, the manifest
  // itself, one entry of it, and the answer as a whole. Any of them must throw instead of giving a
  // half-filled answer.
  const char* failing[] = {
      R"({"major": "yes"})",          R"({"version": 3})",
      R"({"data": {"a": 1}})",        R"({"manifest": {"file_name": "a"}})",
      R"({"manifest": [3]})",         R"({"manifest": [{"file_hash": false}]})",
      R"(["version"])",               R"("text")",
  };
  for (const char* text : failing) EXPECT_THROW(AppVersionDec::decode(json::parse(text)), DecodingError) << text;

  const auto answer = AppVersionDec::decode(json::parse(
      R"({"version":"1.2","message":null,"surprise":{"x":1},"major":true,
          "manifest":[{"file_name":"a.js","file_hash":"h","download_url":null}],"data":{"k":"v"}})"));
  EXPECT_EQ(answer.version, "1.2");
  EXPECT_FALSE(answer.message);
  EXPECT_EQ(answer.major, true);
  // ASSERT and not EXPECT, because the next line dereferences the manifest and the test has to
  // stop if there is none.
  ASSERT_TRUE(answer.manifest);
  EXPECT_EQ((*answer.manifest)[0], (ManifestEntry{"a.js", "h", std::nullopt}));
  EXPECT_EQ(answer.data->at("k"), "v");
}

TEST(AppVersion, FillCopiesOnlyWhatTheAnswerHasAndTheDictionaryHasSixteenEntries) {
  AppVersion fresh;
  const auto dict = fresh.toDict();
  // Unlike the device record, this dictionary always carries its full set of keys: unset fields
  // appear as an empty string, zero or null, so a reader can count on every key being there.
  EXPECT_EQ(dict.size(), 16u);
  EXPECT_EQ(dict["statusCode"], 0);
  EXPECT_TRUE(dict["manifest"].is_null());
  EXPECT_EQ(dict["version"], "");

  // Values set before the fill show what it leaves alone. The answer holds just error and
  // session_key, so message stays "kept" and the status code stays 500.
  AppVersion target;
  target.statusCode = 500;
  target.message = "kept";
  fillAppVersion(AppVersionDec::decode(json::parse(R"({"error":"boom","session_key":"iv:key"})")), target);
  EXPECT_EQ(target.version, "");
  EXPECT_EQ(target.checksum, "");
  EXPECT_EQ(target.url, "");
  EXPECT_EQ(target.error, "boom");
  EXPECT_EQ(target.message, "kept");
  EXPECT_EQ(target.sessionKey, "iv:key");
  EXPECT_EQ(target.statusCode, 500);
  // Inside a manifest entry a missing value is written as null and its key stays. The session key
  // is read as session_key but handed out as sessionKey.
  target.manifest = std::vector<ManifestEntry>{{"a", std::nullopt, "u"}};
  EXPECT_EQ(target.toDict()["sessionKey"], "iv:key");
  EXPECT_EQ(target.toDict()["manifest"].dump(), R"([{"file_name":"a","file_hash":null,"download_url":"u"}])");
}

TEST(CustomError, EachKindHasItsMessageAndTheTableCanTranslateIt) {
  const std::pair<CustomError::Kind, const char*> cases[] = {
      {CustomError::Kind::unexpected, "An unexpected error occurred."},
      {CustomError::Kind::cannotUnzip, "The file cannot be unzip"},
      {CustomError::Kind::cannotWrite, "Cannot write to the destination"},
      {CustomError::Kind::cannotDecode, "Decoding the zip failed with this key"},
      {CustomError::Kind::cannotUnflat, "The file cannot be unflat"},
      {CustomError::Kind::cannotCreateDirectory, "The folder cannot be created"},
      {CustomError::Kind::cannotDeleteDirectory, "The folder cannot be deleted"},
      {CustomError::Kind::cannotDecryptSessionKey, "Decrypting the session key failed"},
      {CustomError::Kind::invalidBase64, "Decrypting the base64 failed"},
      {CustomError::Kind::insufficientDiskSpace, "Insufficient disk space for download"},
  };
  for (const auto& [kind, message] : cases) EXPECT_STREQ(CustomError(kind).what(), message);
  // The code travels beside the message and does not change its text.
  const auto unexpected = CustomError::unexpected(42);
  EXPECT_EQ(unexpected.code(), 42);
  EXPECT_STREQ(unexpected.what(), "An unexpected error occurred.");
  EXPECT_EQ(CustomError::comment(CustomError::Kind::insufficientDiskSpace), "Not enough storage");
  // The table is keyed by the English message itself, so rewording a message in the code would
  // also detach its translation.
  LocalizedString::setStringTable({{"The file cannot be unzip", "Die Datei ist kaputt"}});
  EXPECT_STREQ(CustomError(CustomError::Kind::cannotUnzip).what(), "Die Datei ist kaputt");
  // The table is shared by the whole process. Without emptying it, later tests would read the
  // German text.
  LocalizedString::setStringTable({});
}

TEST(ChannelRecords, DecodeStrictlyAndGiveTheirDictionaries) {
  // The channel answers follow the same rules as the others: unknown keys and nulls pass, a wrong
  // type or a body that is no object throws.
  EXPECT_EQ(SetChannelDec::decode(json::parse(R"({"unset":true,"x":1})")).unset, true);
  EXPECT_THROW(SetChannelDec::decode(json::parse(R"({"unset":"true"})")), DecodingError);
  EXPECT_THROW(SetChannelDec::decode(json::parse(R"([])")), DecodingError);
  EXPECT_EQ(GetChannelDec::decode(json::parse(R"({"allowSet":false,"channel":null})")).allowSet, false);
  EXPECT_THROW(GetChannelDec::decode(json::parse(R"({"channel":7})")), DecodingError);

  // The list answer has two shapes, an array of channels or an object with an error. An entry
  // needs a numeric id, and 3.0 is accepted as one. An error of the wrong type is dropped without
  // throwing, so {"error":7} decodes to no channels and no error.
  const struct {
    const char* body;
    bool decodes;
    std::size_t channels;  // for array answers
    std::optional<std::string> error;
  } lists[] = {
      {"[]", true, 0, std::nullopt},
      {R"([{"id":3}])", true, 1, std::nullopt},
      {R"([{"id":3.0,"name":"a"}])", true, 1, std::nullopt},
      {R"([{"name":"no id"}])", false, 0, std::nullopt},
      {R"([{"id":"3"}])", false, 0, std::nullopt},
      {R"({"error":"channel_not_found"})", true, 0, "channel_not_found"},
      {R"({"error":7})", true, 0, std::nullopt},
      {"42", false, 0, std::nullopt},
      {R"("text")", false, 0, std::nullopt},
  };
  for (const auto& c : lists) {
    if (!c.decodes) {
      EXPECT_THROW(ListChannelsDec::decode(json::parse(c.body)), DecodingError) << c.body;
      continue;
    }
    const auto answer = ListChannelsDec::decode(json::parse(c.body));
    // A missing list counts as 0 here, so this check does not tell an empty list from an absent
    // one.
    EXPECT_EQ(answer.channels ? answer.channels->size() : 0u, c.channels) << c.body;
    EXPECT_EQ(answer.error, c.error) << c.body;
  }
  // Only the id was sent; the dictionary fills in the rest with an empty name and false for both
  // flags.
  EXPECT_EQ(ChannelInfo::decode(json::parse(R"({"id":3})")).toDict().dump(),
            R"({"id":3,"name":"","public":false,"allow_self_set":false})");
  EXPECT_EQ((SetChannel{"ok", "", "m"}).toDict().dump(), R"({"status":"ok","error":"","message":"m"})");
  // allowSet starts out true, unlike the flags of a channel, which start out false.
  EXPECT_EQ(GetChannel{}.toDict().dump(), R"({"channel":"","status":"","error":"","message":"","allowSet":true})");
}
