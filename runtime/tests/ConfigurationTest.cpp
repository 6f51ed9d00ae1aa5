/*
 * Drives InstanceConfiguration from a file on disk or from text handed to parse, and PluginConfig
 * from a section of a configuration or from JSON built by hand. The fixture's tests write the one
 * file the loader looks for into a temporary folder and then load that folder; the rest skip the
 * disk. A section taken from a configuration warns about wrongly typed values, while one built by
 * hand stays silent. Warnings are read back through a platform::log::Capture, which has to exist
 * before the calls that log. Messages are compared whole and in order, so a change of wording or
 * order in the runtime shows up here.
 */
#include <runtime/InstanceConfiguration.h>
#include <runtime/PluginConfig.h>

#include <platform/Log.h>
#include <platform/StartupError.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A resource folder of its own for each test.
class ResourceFolder : public ::testing::Test {
 protected:
  // The random number keeps test processes that share the system's temporary directory out of each
  // other's folders.
  ResourceFolder() {
    folder = fs::temp_directory_path() / ("runtime-config-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);
  }
  // Removes the whole tree, which also covers the test that puts a folder where the file belongs.
  ~ResourceFolder() override { fs::remove_all(folder); }

  // Saves the text under the name the loader looks for, replacing what an earlier call wrote, so a
  // loop can call it for case after case. Binary mode keeps each "\n" a single byte on every
  // platform. The stream is a temporary that closes at the end of its statement, so the text is on
  // disk before the path is returned.
  fs::path write(const std::string& text) {
    auto file = folder / InstanceConfiguration::kFileName;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

  fs::path folder;
};

// A missing file is a normal state and must not throw, unlike a malformed one. The JSON accessors
// then give an empty object rather than null, and the optional ones give no value.
TEST_F(ResourceFolder, MissingFileIsAnEmptyConfiguration) {
  auto config = InstanceConfiguration::fromResourceFolder(folder);
  EXPECT_EQ(config.legacyConfig(), json::object());
  EXPECT_EQ(config.serverURL(), std::nullopt);
  EXPECT_EQ(config.appId(), std::nullopt);
  EXPECT_EQ(config.pluginConfigurations(), json::object());
  // A plugin without a section still gets a section object, an empty one, so its code can read
  // defaults without first asking whether the section exists.
  EXPECT_TRUE(config.pluginConfiguration("HalvioUpdater").isEmpty());
}

TEST_F(ResourceFolder, ReadsServerAppIdAndPluginSections) {
  // "Share" holds a text on purpose, to show how a section of the wrong type is treated next to a
  // proper one.
  write(R"({
    "appId": "com.example.demo",
    "server": {"url": "http://127.0.0.1:3000"},
    "plugins": {
      "HalvioUpdater": {"autoUpdate": true, "appReadyTimeout": 5000, "Logger": {"level": "debug"}},
      "Share": "not an object"
    }
  })");
  auto config = InstanceConfiguration::fromResourceFolder(folder);
  EXPECT_EQ(config.appId(), "com.example.demo");
  EXPECT_EQ(config.serverURL(), "http://127.0.0.1:3000");
  // The raw object keeps both entries, "Share" included; only pluginConfiguration turns the text
  // into an empty section.
  EXPECT_EQ(config.pluginConfigurations().size(), 2u);
  // A dotted path goes down one object for each part, here plugins, HalvioUpdater, Logger and
  // level. A path that breaks off on the way gives null instead of throwing.
  EXPECT_EQ(config.value("plugins.HalvioUpdater.Logger.level"), "debug");
  EXPECT_TRUE(config.value("plugins.Nobody.x").is_null());

  auto updater = config.pluginConfiguration("HalvioUpdater");
  // The defaults passed here differ from the values in the file (false against true, 10000 against
  // 5000), so a getter that fell back to its default would be noticed.
  EXPECT_TRUE(updater.getBoolean("autoUpdate", false));
  EXPECT_EQ(updater.getInt("appReadyTimeout", 10000), 5000);
  EXPECT_EQ(updater.getString("Logger.level"), "debug");
  EXPECT_TRUE(config.pluginConfiguration("Share").isEmpty());
}

// A value of the wrong type counts as absent: 12 does not become "12", and the array is not
// unwrapped to its single text.
TEST_F(ResourceFolder, WrongTypedServerAndAppIdAreAbsent) {
  write(R"({"appId": 12, "server": {"url": ["x"]}})");
  auto config = InstanceConfiguration::fromResourceFolder(folder);
  EXPECT_EQ(config.appId(), std::nullopt);
  EXPECT_EQ(config.serverURL(), std::nullopt);
}

// Lines and columns count from 1, and the position is where reading could not go on, which is not
// always where the faulty value starts.
TEST_F(ResourceFolder, MalformedFileNamesThePathAndPosition) {
  struct Case {
    std::string text;
    std::string position;  // "line:column"
    std::string reason;    // part of the message after the position
  };
  // In {"a": tru } the literal starts at column 7, but the error is at column 10, the blank found
  // where the "e" was due. Text that stops right after its second line break is reported at the
  // start of the next line, 3:1. JSON that is valid but not an object is placed at its first
  // character: two empty lines and two blanks put the array at 3:3.
  const std::vector<Case> cases = {
      {"", "1:1", "unexpected end of input"},
      {"{\n  \"a\": 1,\n  x\n}", "3:3", "invalid literal"},
      {"{\n  \"a\": 1\n", "3:1", "unexpected end of input"},
      {"{\"a\": 1}}", "1:9", "unexpected '}'"},
      {"{\"a\": tru }", "1:10", "invalid literal"},
      {"\n\n  [1, 2]", "3:3", "the top level is not a JSON object"},
      {"\"text\"", "1:1", "the top level is not a JSON object"},
  };
  for (const auto& c : cases) {
    auto file = write(c.text);
    try {
      InstanceConfiguration::fromResourceFolder(folder);
      // Records the failure and lets the loop go on, so one accepted text does not hide the
      // results of the cases after it.
      ADD_FAILURE() << "no error for: " << c.text;
    } catch (const platform::StartupError& e) {
      std::string what = e.what();
      // A search backwards from index 0 can match only at index 0, so this asks whether the
      // message starts with path, line and column.
      EXPECT_EQ(what.rfind(file.string() + ":" + c.position + ": ", 0), 0u) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
      // The message has to stay on one line and be in the runtime's own words: "json.exception" is
      // how the JSON library's own messages begin.
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
      EXPECT_EQ(what.find("json.exception"), std::string::npos) << what;
    }
  }
}

// Something exists under the right name but cannot be read as a file. Taking it for a missing file
// would quietly give an empty configuration, so it has to throw. Nothing was parsed, so the
// message has the path and no line or column.
TEST_F(ResourceFolder, AFolderInPlaceOfTheFileIsAStartupError) {
  fs::create_directories(folder / InstanceConfiguration::kFileName);
  try {
    InstanceConfiguration::fromResourceFolder(folder);
    ADD_FAILURE() << "no error";
  } catch (const platform::StartupError& e) {
    EXPECT_EQ(std::string(e.what()).rfind((folder / InstanceConfiguration::kFileName).string() + ": ", 0), 0u);
  }
}

// The getters do not convert between types: 7 is neither a text nor true, and "on" is not true.
// Numbers are the exception, as an integer can be read as a double and a fraction as an integer,
// cut rather than rounded: 7.8 gives 7.
TEST(PluginConfigTest, WrongTypedValuesGiveTheDefault) {
  // With nlohmann's braces a list of pairs that each start with a text becomes an object, and
  // other lists become arrays, so {1} is an array while {{"key", "nested"}} is an object.
  // "dotted.key" can be reached in two ways, as a literal key and as a path into "dotted", to
  // settle which one wins.
  PluginConfig config(json{{"text", "on"},
                           {"flag", true},
                           {"number", 7},
                           {"fraction", 7.8},
                           {"zero", 0},
                           {"object", {{"inner", {{"deep", "yes"}}}}},
                           {"array", {1}},
                           {"dotted.key", "literal"},
                           {"dotted", {{"key", "nested"}}}});
  // One row holds what four getters give for the same key. The default -1 occurs nowhere in the
  // section, so a -1 in a row means that the default was used.
  struct Case {
    std::string key;
    std::optional<std::string> text;  // getString without default
    bool boolean;                     // getBoolean(key, false)
    std::int64_t integer;             // getInt(key, -1)
    double number;                    // getDouble(key, -1)
  };
  // "dotted.key" gives "literal": a key spelled with the dot comes before the path through
  // "dotted". "text.below" tries to go down into a text, which has nothing below it, and so
  // behaves like a missing key.
  const std::vector<Case> cases = {
      {"text", "on", false, -1, -1},
      {"flag", std::nullopt, true, -1, -1},
      {"number", std::nullopt, false, 7, 7},
      {"fraction", std::nullopt, false, 7, 7.8},
      {"zero", std::nullopt, false, 0, 0},
      {"object", std::nullopt, false, -1, -1},
      {"array", std::nullopt, false, -1, -1},
      {"missing", std::nullopt, false, -1, -1},
      {"object.inner.deep", "yes", false, -1, -1},
      {"object.inner.missing", std::nullopt, false, -1, -1},
      {"text.below", std::nullopt, false, -1, -1},
      {"dotted.key", "literal", false, -1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config.getString(c.key), c.text) << c.key;
    EXPECT_EQ(config.getBoolean(c.key, false), c.boolean) << c.key;
    EXPECT_EQ(config.getInt(c.key, -1), c.integer) << c.key;
    EXPECT_DOUBLE_EQ(config.getDouble(c.key, -1), c.number) << c.key;
  }
  EXPECT_EQ(config.getString("number", "fallback"), "fallback");
  // The table passes false, which looks the same as a value read as false. Passing true shows that
  // the default really comes back.
  EXPECT_EQ(config.getBoolean("text", true), true);
  EXPECT_EQ(config.getObject("object.inner"), json({{"deep", "yes"}}));
  EXPECT_EQ(config.getObject("array"), std::nullopt);
  EXPECT_EQ(config.getArray("array"), json({1}));
  // Only the nested object comes back; the literal "dotted.key" is a separate entry and is not
  // merged into it.
  EXPECT_EQ(config.value("dotted"), json({{"key", "nested"}}));
  EXPECT_TRUE(config.value("nothing").is_null());
}

// A section of the application's configuration warns about each wrongly typed value once, however
// often and through however many copies it is read, naming the key and the default used.
TEST(PluginConfigTest, AWrongTypedValueIsWarnedAboutOnceNamingTheKeyAndTheDefault) {
  // The second argument is the name the messages use for the file; the text itself comes from the
  // first. "fine" has the right type and "nothing" is null, so neither may cause a warning, while
  // the other keys each hold something their getter below cannot use.
  auto configuration = InstanceConfiguration::parse(R"({"plugins": {"Updater": {
      "appReadyTimeout": "ten", "autoDeleteFailed": 3, "updateUrl": false, "ratio": [1],
      "Logger": {"level": 2}, "huge": 1e300, "fine": 7, "nothing": null, "names": {}, "labels": "x"}}})",
                                                    "halvio.config.json");
  platform::log::Capture capture;
  // Each round asks for a new section object, so the note of what was already warned about cannot
  // live in one PluginConfig alone. If it did, the second round would repeat every line.
  for (int round = 0; round < 2; ++round) {
    PluginConfig config = configuration.pluginConfiguration("Updater");
    EXPECT_EQ(config.getInt("appReadyTimeout", 10000), 10000);
    EXPECT_TRUE(config.getBoolean("autoDeleteFailed", true));
    EXPECT_EQ(config.getString("updateUrl", "http://127.0.0.1/updates"), "http://127.0.0.1/updates");
    EXPECT_DOUBLE_EQ(config.getDouble("ratio", 0.5), 0.5);
    EXPECT_EQ(config.getString("Logger.level"), std::nullopt);
    EXPECT_EQ(config.getInt("huge", 5), 5);
    EXPECT_EQ(config.getInt("fine", 5), 7);
    // Null is treated like a missing key: both give the default without a warning, as neither is a
    // value of the wrong type.
    EXPECT_EQ(config.getInt("nothing", 5), 5);
    EXPECT_EQ(config.getInt("missing", 5), 5);
    EXPECT_EQ(config.getArray("names"), std::nullopt);
    EXPECT_EQ(config.getObject("labels"), std::nullopt);
    // Read again as another type: still one line for the key.
    EXPECT_EQ(config.getString("appReadyTimeout"), "ten");
    EXPECT_FALSE(config.getBoolean("appReadyTimeout", false));
  }
  // The key is given with its full path from the top of the file. The quote opened here is closed
  // after the key in each message.
  const std::string prefix = "halvio.config.json: \"plugins.Updater.";
  // The lines come in the order of the first reads. A default text is shown in quotes, other
  // defaults bare, and a getter called without one says "none". 1e300 has the right type but is
  // far beyond a 64-bit integer, hence "out of range" instead of a complaint about its type.
  EXPECT_EQ(capture.messages(), (std::vector<std::string>{
                                    prefix + "appReadyTimeout\" is a text, not a number; using the default, 10000",
                                    prefix + "autoDeleteFailed\" is a number, not true or false; using the default, true",
                                    prefix + "updateUrl\" is true or false, not a text; using the default, "
                                             "\"http://127.0.0.1/updates\"",
                                    prefix + "ratio\" is an array, not a number; using the default, 0.5",
                                    prefix + "Logger.level\" is a number, not a text; using the default, none",
                                    prefix + "huge\" is a number out of range; using the default, 5",
                                    prefix + "names\" is an object, not an array; using the default, none",
                                    prefix + "labels\" is a text, not an object; using the default, none",
                                }));
  for (const auto& record : capture.records()) EXPECT_EQ(record.priority, platform::log::Priority::Warning);
  // A section made by hand, as a test or a plugin builds one, warns about nothing.
  platform::log::Capture quiet;
  EXPECT_EQ(PluginConfig(json{{"appReadyTimeout", "ten"}}).getInt("appReadyTimeout", 1), 1);
  EXPECT_TRUE(quiet.messages().empty());
}

// Every key nothing reads is named once, at the top level, among the plugins and in each plugin's
// section, with the known key it is a slip of (a letter, a swap, the case) when there is one.
TEST(PluginConfigTest, AKeyNothingReadsIsNamedOnceWithTheKeyMeant) {
  auto configuration = InstanceConfiguration::parse(R"({
      "appId": "org.example.app", "appname": "Notes", "server": {"url": "x"}, "colour": "red",
      "plugin": {}, "plugins": {
        "Updater": {"updateURL": "http://a", "autoUpdat": false, "upadteUrl": 1, "publicKey": "",
                    "channel": "beta", "appReadyTimout": 1000, "x": 1},
        "Updatr": {}, "Splash": {"launchAutoHide": true}, "Files": {"x": 1}, "Unrelated": {}}})",
                                                    "halvio.config.json");
  // For each plugin of the application, the keys it reads. "Files" is listed with none, so
  // whatever its section holds is unknown, whereas "Unrelated" is not listed and is reported as a
  // section, without a look at its keys.
  const std::map<std::string, std::vector<std::string>> plugins{
      {"Updater", {"updateUrl", "autoUpdate", "publicKey", "appReadyTimeout", "defaultChannel"}},
      {"Splash", {"launchAutoHide"}},
      {"Files", {}}};
  platform::log::Capture capture;
  // The same check runs twice, and the exact list below leaves no room for a repeated line.
  configuration.warnAboutUnknownKeys(plugins);
  configuration.warnAboutUnknownKeys(plugins);
  const std::string file = "halvio.config.json: ";
  const std::string updater = " is not a key the Updater plugin reads, so it is ignored";
  const std::string top = " is not a key the application reads, so it is ignored";
  // Top-level keys come first, then sections without a plugin, then keys inside known plugins,
  // each group in sorted order whatever the order in the file. "autoUpdat" lacks a letter,
  // "upadteUrl" swaps two and "updateURL" differs in case, so each gets a suggestion. "channel" is
  // too far from "defaultChannel" to get one.
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{
                file + "\"appname\"" + top + "; did you mean \"appName\"?",
                file + "\"colour\"" + top,
                file + "\"plugin\"" + top + "; did you mean \"plugins\"?",
                file + "\"plugins.Unrelated\" is not a plugin of this application, so it is ignored",
                file + "\"plugins.Updatr\" is not a plugin of this application, so it is ignored; did you mean "
                       "\"Updater\"?",
                file + "\"plugins.Files.x\" is not a key the Files plugin reads, so it is ignored",
                file + "\"plugins.Updater.appReadyTimout\"" + updater + "; did you mean \"appReadyTimeout\"?",
                file + "\"plugins.Updater.autoUpdat\"" + updater + "; did you mean \"autoUpdate\"?",
                file + "\"plugins.Updater.channel\"" + updater,
                file + "\"plugins.Updater.upadteUrl\"" + updater + "; did you mean \"updateUrl\"?",
                file + "\"plugins.Updater.updateURL\"" + updater + "; did you mean \"updateUrl\"?",
                file + "\"plugins.Updater.x\"" + updater,
            }));
  for (const auto& record : capture.records()) EXPECT_EQ(record.priority, platform::log::Priority::Warning);

  // A configuration that holds only what is read says nothing; nor does one without "plugins".
  platform::log::Capture quiet;
  InstanceConfiguration::parse(R"({"appId": "a", "appName": "b", "server": {}, "plugins": {"Files": {}}})", "c")
      .warnAboutUnknownKeys(plugins);
  InstanceConfiguration::parse(R"({"appId": "a"})", "c").warnAboutUnknownKeys(plugins);
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // list.
  EXPECT_TRUE(quiet.messages().empty()) << quiet.messages().front();
}

// An array has no keys, and "0" is not taken as an index into it: the answer is the default 5, not
// the element 1.
TEST(PluginConfigTest, ASectionThatIsNotAnObjectReadsAsEmpty) {
  PluginConfig config(json::array({1, 2}));
  EXPECT_TRUE(config.isEmpty());
  EXPECT_EQ(config.getInt("0", 5), 5);
}

}  // namespace
}  // namespace runtime
