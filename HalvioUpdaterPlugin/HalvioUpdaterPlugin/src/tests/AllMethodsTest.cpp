// Every method of the plugin's table, called as the page calls it: each answers, with a result or
// the reject its options call for, so none is forgotten.
#include "updater/plugin/testing/PluginTestSupport.h"

namespace updater::plugin::test {
namespace {

// Adds nothing to PluginTest. It gives the two tests a suite name, and each test runs on a fixture
// object of its own.
class AllMethodsTest : public PluginTest {};

// The calls go one after another to the same plugin, so what one row sets is still there for the
// rows after it and for the two checks at the end.
TEST_F(AllMethodsTest, EveryMethodOfTheTableAnswers) {
  // The getAppUpdateInfo row needs this: the lookup fails while connecting, which gives the
  // "Couldn't connect to server" text that row expects, without reaching an outside network.
  lookupBase = "http://127.0.0.1:9";  // nothing listens there
  start();
  // A tail for the method's name, hence the leading space: "listPreviews" + previewsOff reads
  // "listPreviews not allowed. Set allowPreview to true...".
  const std::string previewsOff = " not allowed. Set allowPreview to true in your config to enable it.";
  // A whole sentence, because checkPreviewUpdate and updatePreview reject with the same text and
  // neither puts its own name in it.
  const std::string updatesOff = "Preview updates not allowed. Set allowPreview to true in your config to enable it.";
  const std::string urlOff = " called without allowModifyUrl set allowModifyUrl in your config to true to allow it";
  struct Case {
    const char* method;
    json options;
    // The full text of the reject, compared for equality, so a change of wording in the plugin has
    // to be made here too.
    std::optional<std::string> reject;  // none: resolves
  };
  // Row order matters twice: row i must name the plugin's method i, and later rows see what
  // earlier ones did. The rejects that ask for an allow option hold because this test configures
  // none of them.
  const Case cases[] = {
      {"download", json::object(), "Download called without url"},
      {"setUpdateUrl", {{"url", "http://127.0.0.1:1/updates"}}, std::string("setUpdateUrl") + urlOff},
      {"setStatsUrl", {{"url", "http://127.0.0.1:1/stats"}}, std::string("setStatsUrl") + urlOff},
      {"setChannelUrl", {{"url", "http://127.0.0.1:1/channel_self"}}, std::string("setChannelUrl") + urlOff},
      {"set", {{"id", "zzzzzZZZZZ"}}, "Update failed, id zzzzzZZZZZ doesn't exist"},
      {"startPreviewSession", json::object(), "startPreviewSession" + previewsOff},
      {"listPreviews", json::object(), "listPreviews" + previewsOff},
      {"setPreview", {{"id", "x"}}, "setPreview" + previewsOff},
      {"resetPreview", json::object(), std::nullopt},
      {"deletePreview", {{"id", "x"}}, "deletePreview" + previewsOff},
      {"checkPreviewUpdate", {{"id", "x"}}, updatesOff},
      {"updatePreview", {{"id", "x"}}, updatesOff},
      {"list", json::object(), std::nullopt},
      {"delete", {{"id", "yyyyyYYYYY"}},
       "Delete failed, id yyyyyYYYYY does not exist or it cannot be deleted (perhaps it is the 'next' bundle)"},
      {"setBundleError", {{"id", "zzzzzZZZZZ"}},
       "setBundleError not allowed. Set allowManualBundleError to true in your config to enable it."},
      {"reset", {{"usePendingBundle", true}}, "Reset failed"},
      {"current", json::object(), std::nullopt},
      {"reload", json::object(), std::nullopt},
      {"notifyAppReady", json::object(), std::nullopt},
      {"setMultiDelay", {{"delayConditions", json::array({{{"kind", "background"}}})}}, std::nullopt},
      {"cancelDelay", json::object(), std::nullopt},
      {"getLatest", json::object(), std::nullopt},
      {"getMissingBundleFiles", {{"manifest", json::array()}}, std::nullopt},
      {"getBundleDownloadSize", {{"manifest", json::array()}}, std::nullopt},
      {"triggerUpdateCheck", json::object(), std::nullopt},
      {"setChannel", {{"channel", "beta"}}, std::nullopt},
      {"unsetChannel", json::object(), std::nullopt},
      {"reportWebViewError", {{"type", "javascript_error"}, {"message", "boom"}}, std::nullopt},
      {"getChannel", json::object(), std::nullopt},
      {"listChannels", json::object(), std::nullopt},
      {"setCustomId", {{"customId", "c"}}, std::nullopt},
      {"getDeviceId", json::object(), std::nullopt},
      {"getPluginVersion", json::object(), std::nullopt},
      {"next", {{"id", "builtin"}}, std::nullopt},
      {"isAutoUpdateEnabled", json::object(), std::nullopt},
      {"getBuiltinVersion", json::object(), std::nullopt},
      {"isAutoUpdateAvailable", json::object(), std::nullopt},
      {"getNextBundle", json::object(), std::nullopt},
      {"getFailedUpdate", json::object(), std::nullopt},
      {"setShakeMenu", {{"enabled", false}}, std::nullopt},
      {"isShakeMenuEnabled", json::object(), std::nullopt},
      {"setShakeChannelSelector", {{"enabled", true}}, std::nullopt},
      {"isShakeChannelSelectorEnabled", json::object(), std::nullopt},
      {"getAppId", json::object(), std::nullopt},
      {"setAppId", {{"appId", "a"}},
       "setAppId called without allowModifyAppId set allowModifyAppId in your config to true to allow it"},
      {"getAppUpdateInfo", json::object(), "App Store lookup failed: Couldn't connect to server"},
      {"openAppStore", {{"appId", "123"}}, std::nullopt},
      {"performImmediateUpdate", json::object(),
       "In-app updates are not supported on iOS. Use openAppStore() to direct users to the App Store."},
      {"startFlexibleUpdate", json::object(),
       "Flexible updates are not supported on iOS. Use openAppStore() to direct users to the App Store."},
      {"completeFlexibleUpdate", json::object(), "Flexible updates are not supported on iOS."},
  };
  // The table above follows the plugin's own, entry by entry.
  auto methods = plugin->pluginMethods();
  // Has to stop the test on a mismatch: the next loop indexes cases by the plugin's count, so a
  // longer plugin table would read past the end of the array. A method added to the plugin fails
  // here until it has a row.
  ASSERT_EQ(methods.size(), std::size(cases));
  // Carries on after a mismatch and prints the index, so two swapped rows show up as two failures.
  for (std::size_t i = 0; i < methods.size(); ++i) EXPECT_EQ(methods[i].name, cases[i].method) << i;

  for (const auto& c : cases) {
    auto answer = call(c.method, c.options);
    // A timeout is neither a result nor a reject, so it is ruled out before either is examined.
    // The first one ends the test, and the rows after it are not called.
    ASSERT_FALSE(answer.timedOut) << c.method << " never answered";
    if (!c.reject) {
      EXPECT_TRUE(answer.success) << c.method << ": " << answer.errorMessage;
    } else {
      EXPECT_FALSE(answer.success) << c.method;
      EXPECT_EQ(answer.errorMessage, *c.reject) << c.method;
    }
  }
  // Reads back what the setShakeChannelSelector row stored. The whole object is compared, so an
  // extra key would fail as well.
  EXPECT_EQ(call("isShakeChannelSelectorEnabled").data, json({{"enabled", true}}));
  // The "next" row staged builtin, and none of the calls after it may have cleared that.
  EXPECT_EQ(call("getNextBundle").data["id"], "builtin");
}

// Values of the wrong type in any option never crash a method; each still answers.
TEST_F(AllMethodsTest, OptionsOfEveryWrongTypeStillGetAnAnswer) {
  start();
  // The empty object stands for options left out. The others mix null, numbers, strings, booleans,
  // arrays and objects, such as a manifest that is an object where the table above passes an
  // array.
  const json hostile[] = {json::object(), {{"id", nullptr}, {"url", 1.5}, {"version", json::array()}},
                          {{"manifest", {{"file_name", 3}}}, {"channel", false}, {"enabled", "true"}},
                          {{"delayConditions", "soon"}, {"appId", json::object()}, {"customId", -1}}};
  // Walks the plugin's own table, so a new method is covered without an edit here.
  for (const auto& method : plugin->pluginMethods()) {
    if (method.name == "reload" || method.name == "set" || method.name == "reset") continue;  // reload the page
    for (const auto& options : hostile) {
      auto answer = call(method.name, options);
      // Resolving and rejecting both pass, as only silence counts as a failure. The loop goes on
      // after one, so a single run lists each method and options pair that got no answer.
      EXPECT_FALSE(answer.timedOut) << method.name << " " << options;
    }
  }
}

}  // namespace
}  // namespace updater::plugin::test
