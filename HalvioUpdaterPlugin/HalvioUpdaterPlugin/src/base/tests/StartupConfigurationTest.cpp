// The configuration keys of the plugin: defaults, clamps and values of the wrong type.
#include "updater/plugin/base/Durations.h"
#include "updater/plugin/base/PluginHelpers.h"
#include "updater/plugin/base/SemanticVersion.h"
#include "updater/plugin/base/StartupConfiguration.h"
#include "updater/plugin/base/UpdateModes.h"

#include <gtest/gtest.h>

#include <functional>

namespace updater::plugin {
namespace {

using json = nlohmann::json;
using Read = std::function<json(const StartupConfiguration&)>;

// Parses a section on its own, without a file. The app version stands in for the one the installed
// app reports; pass std::nullopt to test an app without one.
StartupConfiguration readFrom(const json& section, std::optional<std::string> appVersion = "4.5.6") {
  return StartupConfiguration::read(runtime::PluginConfig(section), appVersion);
}

// Each key is read twice, from an empty section and from one holding only that key with a wrongly
// typed value, and both must give the same default. A new key needs just one more row. Keys whose
// values have limits get their edges checked in the clamp test below.
TEST(StartupConfigurationTest, EveryKeyHasItsDefaultAndAWrongTypeReadsAsTheDefault) {
  const std::string base = StartupConfiguration::kDefaultServiceBase;
  // The reader turns a field into json, so that booleans, numbers and texts share one table.
  // Optional fields are read as "none" when unset, which keeps an unset appId apart from an empty
  // text.
  struct Key {
    const char* name;
    json expectedDefault;
    json wrongType;
    Read read;
  };
  // Wrong types are not converted: 0 does not switch a boolean off, "false" leaves a true default
  // true, and the text "5" is not taken as 5 ms. The default of "version" is the app version given
  // to readFrom, so a 7 there reads as "4.5.6", not as "none".
  const Key keys[] = {
      {"disableJSLogging", false, "yes", [](auto& c) { return json(c.disableJSLogging); }},
      {"persistCustomId", false, 1, [](auto& c) { return json(c.persistCustomId); }},
      {"allowSetDefaultChannel", true, "no", [](auto& c) { return json(c.allowSetDefaultChannel); }},
      {"persistDefaultChannelOnReinstall", true, 0, [](auto& c) { return json(c.persistDefaultChannelOnReinstall); }},
      {"persistModifyUrl", false, "true", [](auto& c) { return json(c.persistModifyUrl); }},
      {"allowManualBundleError", false, json::array(), [](auto& c) { return json(c.allowManualBundleError); }},
      {"allowPreview", false, json::object(), [](auto& c) { return json(c.allowPreview); }},
      {"version", "4.5.6", 7, [](auto& c) { return json(c.version.value_or("none")); }},
      {"autoDeleteFailed", true, "false", [](auto& c) { return json(c.autoDeleteFailed); }},
      {"autoDeletePrevious", true, "false", [](auto& c) { return json(c.autoDeletePrevious); }},
      {"keepUrlPathAfterReload", false, 1, [](auto& c) { return json(c.keepUrlPathAfterReload); }},
      {"autoSplashscreen", false, "true", [](auto& c) { return json(c.autoSplashscreen); }},
      {"autoSplashscreenLoader", false, "true", [](auto& c) { return json(c.autoSplashscreenLoader); }},
      {"autoSplashscreenTimeout", 10000, "5", [](auto& c) { return json(c.autoSplashscreenTimeout); }},
      {"updateUrl", base + "/updates", 3, [](auto& c) { return json(c.updateUrl); }},
      {"appReadyTimeout", 10000, "2000", [](auto& c) { return json(c.appReadyTimeout); }},
      {"responseTimeout", 20.0, true, [](auto& c) { return json(c.responseTimeout); }},
      {"resetWhenUpdate", true, "false", [](auto& c) { return json(c.resetWhenUpdate); }},
      {"shakeMenu", false, 1, [](auto& c) { return json(c.shakeMenu); }},
      {"allowShakeChannelSelector", false, 1, [](auto& c) { return json(c.allowShakeChannelSelector); }},
      {"shakeMenuGesture", "shake", 2, [](auto& c) { return json(c.shakeMenuGesture); }},
      {"periodCheckDelay", 0, "900", [](auto& c) { return json(c.periodCheckDelay); }},
      {"publicKey", "", 5, [](auto& c) { return json(c.publicKey); }},
      {"appId", "none", 5, [](auto& c) { return json(c.appId.value_or("none")); }},
      {"statsUrl", base + "/stats", false, [](auto& c) { return json(c.statsUrl); }},
      {"channelUrl", base + "/channel_self", false, [](auto& c) { return json(c.channelUrl); }},
      {"defaultChannel", "", 9, [](auto& c) { return json(c.defaultChannel); }},
      {"osLogging", true, "false", [](auto& c) { return json(c.osLogging); }},
  };
  // Parsed once for all rows, since a missing key must not depend on which other key is being
  // looked at.
  const auto empty = readFrom(json::object());
  for (const auto& key : keys) {
    EXPECT_EQ(key.read(empty), key.expectedDefault) << key.name << " missing";
    EXPECT_EQ(key.read(readFrom({{key.name, key.wrongType}})), key.expectedDefault) << key.name << " of the wrong type";
  }
  // With neither the key nor an app version the field stays unset, rather than becoming an empty
  // text.
  EXPECT_EQ(readFrom(json::object(), std::nullopt).version, std::nullopt) << "no version anywhere";
}

// A value raised to its least says so, once, naming the key, the value and the least.
TEST(StartupConfigurationTest, NumbersAreClampedAtTheirEdges) {
  // A row without a warning expects no warnings whatsoever, so a silent clamp is tested as silent.
  struct Case {
    const char* key;
    json value;
    std::int64_t expected;
    const char* warning = nullptr;  // the one line, after the key
  };
  // Only a raise to a positive least warns. For periodCheckDelay, -5 becomes 0 silently, 0 stays
  // as "off", and 1 to 599 become 600 with a warning. Fractions are cut, so 2.9 gives 2. The value
  // 2^32 + 5 would turn into 5 if it were cut to 32 bits, hence those rows. 1e300 fits no 64-bit
  // integer and reads as the default, 10000, not as the longest wait.
  const Case cases[] = {
      {"appReadyTimeout", 500, 1000, " is 500, below the least, 1000 ms; using 1000"},
      {"appReadyTimeout", 1000, 1000},
      {"appReadyTimeout", 1001, 1001},
      {"appReadyTimeout", -3, 1000, " is -3, below the least, 1000 ms; using 1000"},
      {"periodCheckDelay", -5, 0},
      {"periodCheckDelay", 0, 0},
      {"periodCheckDelay", 1, 600, " is 1, below the least, 600 s (0 turns the periodic check off); using 600"},
      {"periodCheckDelay", 599, 600, " is 599, below the least, 600 s (0 turns the periodic check off); using 600"},
      {"periodCheckDelay", 600, 600},
      {"periodCheckDelay", 601, 601},
      {"autoSplashscreenTimeout", -1, 0}, {"autoSplashscreenTimeout", 0, 0}, {"autoSplashscreenTimeout", 2.9, 2},
      // Huge values are held at the longest wait a timer takes; none wraps to a short one.
      {"appReadyTimeout", (std::int64_t(1) << 32) + 5, kLongestWaitMs},
      {"appReadyTimeout", INT64_MAX, kLongestWaitMs},
      {"autoSplashscreenTimeout", (std::int64_t(1) << 32) + 5, kLongestWaitMs},
      {"periodCheckDelay", (std::int64_t(1) << 32) + 5, kLongestWaitSeconds},
      {"periodCheckDelay", INT64_MAX, kLongestWaitSeconds},
      {"appReadyTimeout", 1e300, 10000},
  };
  for (const auto& c : cases) {
    auto read = readFrom({{c.key, c.value}});
    // Picks the field that belongs to the key. Anything but the first two names falls through to
    // autoSplashscreenTimeout, so a row for another key needs its own branch here, or it would be
    // compared with the wrong field.
    std::int64_t got = std::string(c.key) == "appReadyTimeout"    ? read.appReadyTimeout
                       : std::string(c.key) == "periodCheckDelay" ? read.periodCheckDelay
                                                                  : read.autoSplashscreenTimeout;
    EXPECT_EQ(got, c.expected) << c.key << " = " << c.value;
    // The whole list is compared, so a second line for the same value, or a line about some other
    // key, fails the test as well.
    const std::vector<std::string> warned =
        c.warning ? std::vector<std::string>{"halvio.config.json: \"plugins.HalvioUpdater." + std::string(c.key) + "\"" +
                                             c.warning}
                  : std::vector<std::string>{};
    EXPECT_EQ(read.warnings, warned) << c.key << " = " << c.value;
  }
  // Blanks, tabs and newlines around the gesture are dropped before it is matched, but its case
  // counts: "ThreeFingerPinch" is an unknown gesture and gives the default, "shake".
  EXPECT_EQ(readFrom({{"shakeMenuGesture", " \tthreeFingerPinch\n"}}).shakeMenuGesture, "threeFingerPinch");
  EXPECT_EQ(readFrom({{"shakeMenuGesture", "ThreeFingerPinch"}}).shakeMenuGesture, "shake");
}

// A service address the engine's client cannot ask is named once, with its value and what it
// stops; an empty one (the use turned off) and any http or https address with a host are not.
TEST(StartupConfigurationTest, AServiceAddressTheEngineCannotAskIsNamed) {
  struct Case {
    const char* value;
    bool warned;
  };
  const Case cases[] = {
      {"localhost:8080/updates", true}, {"127.0.0.1:8765/updates", true}, {"/updates", true},
      {"ftp://127.0.0.1/updates", true}, {"http:///updates", true},       {"127.0.0.1", true},
      {"HTTPS://Example.org/u?x=1", true}, {"", false},                  {"http://127.0.0.1:8765/updates", false},
      {"https://Example.org/u?x=1", false},
  };
  // Each key goes with the end of its warning, which tells what stops working while the address
  // stays as it is.
  const std::pair<const char*, const char*> keys[] = {{"updateUrl", "no update check can reach the service"},
                                                      {"statsUrl", "no statistics can be sent"},
                                                      {"channelUrl", "no channel can be set or read"}};
  for (const auto& [key, consequence] : keys)
    for (const auto& c : cases) {
      // The other two addresses are absent from the section and keep their defaults, which warn of
      // nothing, so at most the one line about the tested key may appear.
      const std::vector<std::string> expected =
          c.warned ? std::vector<std::string>{"halvio.config.json: \"plugins.HalvioUpdater." + std::string(key) +
                                              "\" is \"" + c.value +
                                              "\", not an address with http:// or https:// and a host; " + consequence}
                   : std::vector<std::string>{};
      EXPECT_EQ(readFrom({{key, c.value}}).warnings, expected) << key << " = " << c.value;
    }
  EXPECT_EQ(readFrom(json::object()).warnings, std::vector<std::string>{}) << "the default addresses";
}

// Two keys settle two modes together. autoUpdate decides first, and directUpdate counts only where
// the first gives "atBackground": there "onLaunch" or true moves the mode on to "onLaunch" or
// "always". Under "off" and "onlyDownload" the direct mode is "false" whatever directUpdate holds.
TEST(StartupConfigurationTest, UpdateModesFromBooleansAndTexts) {
  struct Case {
    json autoUpdate;  // null: absent
    json directUpdate;
    const char* mode;
    const char* direct;
    bool logsError;
  };
  // Booleans may also come as texts: "true" with directUpdate true gives "always" for both modes,
  // and "false" or an empty text gives "off". Mode names match by exact case, so "AtInstall" is an
  // error and falls back to "atBackground". An unknown directUpdate such as "soon" is an error too
  // and counts as "false".
  const Case cases[] = {
      {nullptr, nullptr, "atBackground", "false", false},
      {true, nullptr, "atBackground", "false", false},
      {false, true, "off", "false", false},
      {"", nullptr, "off", "false", false},
      {"false", "always", "off", "false", false},
      {"true", true, "always", "always", false},
      {nullptr, "onLaunch", "onLaunch", "onLaunch", false},
      {"onlyDownload", true, "onlyDownload", "false", false},
      {"always", nullptr, "always", "always", false},
      {"off", nullptr, "off", "false", false},
      {"AtInstall", nullptr, "atBackground", "false", true},
      {true, "soon", "atBackground", "false", true},
  };
  for (const auto& c : cases) {
    json section = json::object();
    // A null in the table leaves the key out altogether, so the section tests a missing key and
    // not one that holds null.
    if (!c.autoUpdate.is_null()) section["autoUpdate"] = c.autoUpdate;
    if (!c.directUpdate.is_null()) section["directUpdate"] = c.directUpdate;
    auto modes = UpdateModes::parse(runtime::PluginConfig(section));
    EXPECT_EQ(modes.autoUpdateMode, c.mode) << section;
    EXPECT_EQ(modes.directUpdateMode, c.direct) << section;
    // The boolean follows from the mode: "off" is the one mode that makes it false, and
    // "onlyDownload" still counts as updating.
    EXPECT_EQ(modes.autoUpdate, std::string(c.mode) != "off") << section;
    EXPECT_EQ(!modes.errors.empty(), c.logsError) << section;
  }
}

// --update-now applies at once in the first run of every mode that applies updates, and in no
// other mode; what the configuration says otherwise stays.
TEST(StartupConfigurationTest, UpdateNowAppliesAtOnceOnlyWhereTheModeApplies) {
  struct Case {
    json autoUpdate;     // null: absent
    const char* direct;  // the direct mode with --update-now
  };
  // "always" keeps its own direct mode, since it applies at once in the first run anyway. "Always"
  // is not a known name, so it reads as "atBackground" and gets "onLaunch" like the other modes
  // that apply updates. "onlyDownload" and "off" stay at "false".
  const Case cases[] = {
      {nullptr, "onLaunch"},    {true, "onLaunch"},   {"atBackground", "onLaunch"}, {"atInstall", "onLaunch"},
      {"onLaunch", "onLaunch"}, {"always", "always"}, {"onlyDownload", "false"},    {false, "false"},
      {"off", "false"},         {"Always", "onLaunch"},
  };
  for (const auto& c : cases) {
    json section = json::object();
    if (!c.autoUpdate.is_null()) section["autoUpdate"] = c.autoUpdate;
    // The untouched copy is what the fields that must not change are compared with after
    // applyUpdateNow.
    const auto plain = readFrom(section);
    auto now = plain;
    now.applyUpdateNow();
    EXPECT_EQ(now.directUpdateMode, c.direct) << section;
    EXPECT_EQ(now.directUpdate, std::string(c.direct) != "false") << section;
    EXPECT_EQ(now.autoUpdateMode, plain.autoUpdateMode) << section;
    EXPECT_EQ(now.autoUpdate, plain.autoUpdate) << section;
    EXPECT_EQ(now.errors, plain.errors) << section;
  }
}

TEST(PluginHelpersTest, NormalisersManifestsAndBreakingAnswers) {
  // An unknown text falls back to the default mode, not to "off": "Off" with a capital leaves
  // updates on.
  EXPECT_EQ(normalizeAutoUpdateMode("Off"), "atBackground");
  EXPECT_EQ(normalizeAutoUpdateMode("onlyDownload"), "onlyDownload");
  EXPECT_EQ(normalizeAutoUpdateMode(std::nullopt), "atBackground");

  // Elements that are not objects are skipped, so the 1 and the "s" vanish and one entry of three
  // is left. A missing file_hash stays unset and does not drop the entry.
  auto entries = manifestEntriesFromJS(json::array({1, {{"file_name", "a.js"}, {"download_url", "http://x/a"}}, "s"}));
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].file_name, "a.js");
  EXPECT_EQ((*entries)[0].file_hash, std::nullopt);
  // Something other than an array gives no list, while an empty array gives an empty one; callers
  // can tell a malformed manifest from one without files.
  EXPECT_EQ(manifestEntriesFromJS(json::object()), std::nullopt);
  EXPECT_EQ(manifestEntriesFromJS(json::array())->size(), 0u);

  AppVersion answer;
  // The error text must match to the letter: one trailing space and the answer no longer counts as
  // breaking. The message of an answer can mark it as breaking too, without any error.
  answer.error = "disable_auto_update_to_major ";
  EXPECT_FALSE(isBreakingUpdate(answer));
  answer.error = "disable_auto_update_to_major";
  EXPECT_TRUE(isBreakingUpdate(answer));
  AppVersion store;
  store.message = "store_update_required";
  EXPECT_TRUE(isBreakingUpdate(store));

  // Text that is valid JSON but not an array gives an empty list instead of throwing.
  EXPECT_TRUE(fromJsonArr(R"({"a": 1})").empty());
  EXPECT_EQ(fromJsonArr("[1, 2]").size(), 2u);
  EXPECT_EQ(toJson(json::binary({1, 2})), toJson(json::binary({1, 2})));
}

// Only whole paths inside the container change; a path that merely begins with the same letters,
// or holds the container's path inside it, stays as it is.
TEST(PluginHelpersTest, ContainerPathsAreNamedRelativeToTheContainer) {
  const std::filesystem::path root = "/srv/app/root";
  const std::pair<const char*, const char*> cases[] = {
      {"cannot create directories: Not a directory [/srv/app/root/Library/NoCloud/x/AB]",
       "cannot create directories: Not a directory [Library/NoCloud/x/AB]"},
      {"Downloaded file is missing at /srv/app/root/Documents/p.tmp", "Downloaded file is missing at Documents/p.tmp"},
      {"from /srv/app/root/a to /srv/app/root/b", "from a to b"},
      {"the container /srv/app/root, whole", "the container ., whole"},
      {"[/srv/app/root]", "[.]"},
      {"/srv/app/root2/Library and /srv/app/rooted", "/srv/app/root2/Library and /srv/app/rooted"},
      {"/mnt/srv/app/root/Library", "/mnt/srv/app/root/Library"},
      {"file:///srv/app/root/Library/a", "file:///srv/app/root/Library/a"},
      {"no path at all", "no path at all"},
  };
  for (const auto& [text, told] : cases) EXPECT_EQ(relativeToContainer(text, root), told) << text;
  // A container given with a trailing slash works like one without it, and an empty container
  // changes nothing.
  EXPECT_EQ(relativeToContainer("[/srv/app/root/Library]", "/srv/app/root/"), "[Library]");
  EXPECT_EQ(relativeToContainer("[/srv/app/root/Library]", ""), "[/srv/app/root/Library]");
}

TEST(SemanticVersionTest, PrecedenceNotTextOrder) {
  // Dereferences the parse result unchecked, so it may be given only texts that parse; the
  // malformed ones go through parse directly below.
  auto v = [](const char* t) { return *SemanticVersion::parse(t); };
  // Parts compare as numbers: 2 is less than 10, although as text "1.2.0" sorts after "1.10.0".
  // The same holds for the numbers in a pre-release, and a pre-release comes before its release.
  EXPECT_LT(v("1.2.0"), v("1.10.0"));
  EXPECT_LT(v("1.0.0-beta.2"), v("1.0.0-beta.11"));
  EXPECT_LT(v("1.0.0-alpha"), v("1.0.0"));
  // A leading "v" is dropped and missing parts count as 0, so "v2" is 2.0.0. Build metadata after
  // the plus is kept when the version is written out again.
  EXPECT_EQ(v("v2"), v("2.0.0"));
  EXPECT_EQ(v("1.2.3+7").toString(), "1.2.3+7");
  for (const char* bad : {"", "1..2", "a.b.c", "1.2.3.4", "1.2.x", "-1"}) EXPECT_FALSE(SemanticVersion::parse(bad)) << bad;
}

}  // namespace
}  // namespace updater::plugin
