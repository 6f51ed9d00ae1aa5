#include <runtime/InstanceConfiguration.h>
#include <runtime/PluginConfig.h>

#include <platform/StartupError.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

namespace runtime {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A resource folder of its own for each test.
class ResourceFolder : public ::testing::Test {
 protected:
  ResourceFolder() {
    folder = fs::temp_directory_path() / ("runtime-config-" + std::to_string(std::random_device{}()));
    fs::create_directories(folder);
  }
  ~ResourceFolder() override { fs::remove_all(folder); }

  fs::path write(const std::string& text) {
    auto file = folder / InstanceConfiguration::kFileName;
    std::ofstream(file, std::ios::binary) << text;
    return file;
  }

  fs::path folder;
};

TEST_F(ResourceFolder, MissingFileIsAnEmptyConfiguration) {
  auto config = InstanceConfiguration::fromResourceFolder(folder);
  EXPECT_EQ(config.legacyConfig(), json::object());
  EXPECT_EQ(config.serverURL(), std::nullopt);
  EXPECT_EQ(config.appId(), std::nullopt);
  EXPECT_EQ(config.pluginConfigurations(), json::object());
  EXPECT_TRUE(config.pluginConfiguration("HalvioUpdater").isEmpty());
}

TEST_F(ResourceFolder, ReadsServerAppIdAndPluginSections) {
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
  EXPECT_EQ(config.pluginConfigurations().size(), 2u);
  EXPECT_EQ(config.value("plugins.HalvioUpdater.Logger.level"), "debug");
  EXPECT_TRUE(config.value("plugins.Nobody.x").is_null());

  auto updater = config.pluginConfiguration("HalvioUpdater");
  EXPECT_TRUE(updater.getBoolean("autoUpdate", false));
  EXPECT_EQ(updater.getInt("appReadyTimeout", 10000), 5000);
  EXPECT_EQ(updater.getString("Logger.level"), "debug");
  EXPECT_TRUE(config.pluginConfiguration("Share").isEmpty());
}

TEST_F(ResourceFolder, WrongTypedServerAndAppIdAreAbsent) {
  write(R"({"appId": 12, "server": {"url": ["x"]}})");
  auto config = InstanceConfiguration::fromResourceFolder(folder);
  EXPECT_EQ(config.appId(), std::nullopt);
  EXPECT_EQ(config.serverURL(), std::nullopt);
}

TEST_F(ResourceFolder, MalformedFileNamesThePathAndPosition) {
  struct Case {
    std::string text;
    std::string position;  // "line:column"
    std::string reason;    // part of the message after the position
  };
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
      ADD_FAILURE() << "no error for: " << c.text;
    } catch (const platform::StartupError& e) {
      std::string what = e.what();
      EXPECT_EQ(what.rfind(file.string() + ":" + c.position + ": ", 0), 0u) << what;
      EXPECT_NE(what.find(c.reason), std::string::npos) << what;
      EXPECT_EQ(what.find('\n'), std::string::npos) << what;
      EXPECT_EQ(what.find("json.exception"), std::string::npos) << what;
    }
  }
}

TEST_F(ResourceFolder, AFolderInPlaceOfTheFileIsAStartupError) {
  fs::create_directories(folder / InstanceConfiguration::kFileName);
  try {
    InstanceConfiguration::fromResourceFolder(folder);
    ADD_FAILURE() << "no error";
  } catch (const platform::StartupError& e) {
    EXPECT_EQ(std::string(e.what()).rfind((folder / InstanceConfiguration::kFileName).string() + ": ", 0), 0u);
  }
}

TEST(PluginConfigTest, WrongTypedValuesGiveTheDefault) {
  PluginConfig config(json{{"text", "on"},
                           {"flag", true},
                           {"number", 7},
                           {"fraction", 7.8},
                           {"zero", 0},
                           {"object", {{"inner", {{"deep", "yes"}}}}},
                           {"array", {1}},
                           {"dotted.key", "literal"},
                           {"dotted", {{"key", "nested"}}}});
  struct Case {
    std::string key;
    std::optional<std::string> text;  // getString without default
    bool boolean;                     // getBoolean(key, false)
    std::int64_t integer;             // getInt(key, -1)
    double number;                    // getDouble(key, -1)
  };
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
  EXPECT_EQ(config.getBoolean("text", true), true);
  EXPECT_EQ(config.getObject("object.inner"), json({{"deep", "yes"}}));
  EXPECT_EQ(config.getObject("array"), std::nullopt);
  EXPECT_EQ(config.getArray("array"), json({1}));
  EXPECT_EQ(config.value("dotted"), json({{"key", "nested"}}));
  EXPECT_TRUE(config.value("nothing").is_null());
}

TEST(PluginConfigTest, ASectionThatIsNotAnObjectReadsAsEmpty) {
  PluginConfig config(json::array({1, 2}));
  EXPECT_TRUE(config.isEmpty());
  EXPECT_EQ(config.getInt("0", 5), 5);
}

}  // namespace
}  // namespace runtime
