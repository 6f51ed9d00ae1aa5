// The update queries: how the service's answer becomes a resolve or a reject, the breaking-update
// events, the missing files of a manifest, and the trigger of the automatic run.
#include "updater/plugin/testing/PluginTestSupport.h"

namespace updater::plugin::test {
namespace {

// Fixture for queries answered by the local test service. Its helper fixes the body returned for
// /updates with HTTP 200, so each test controls exactly what getLatest has to interpret, and a
// later call replaces the answer for the next query.
class UpdateQueriesTest : public PluginTest {
 protected:
  void answerUpdatesWith(const json& body) {
    service.setSwitch({{"path", "/updates"}, {"mode", "status"}, {"status", 200}, {"body", body}});
  }
};

TEST_F(UpdateQueriesTest, TheAnswerDecidesBetweenResolveAndReject) {
  start();
  struct Case {
    json body;
    std::optional<std::string> reject;
  };
  // Each row pairs a service body with the expected rejection text, where no text means the call
  // must resolve. The rows fix the order of choice: an error code is used when there is no
  // message, as "e1" is, a failed kind with neither gets the standard sentence, and a message
  // rejects even without a kind or error, as "hello" does.
  const Case cases[] = {
      {{{"version", "1.0.9"}}, std::nullopt},
      {{{"version", ""}, {"kind", "up_to_date"}, {"error", "no_new_version_available"}}, std::nullopt},
      {{{"version", "1.0.9"}, {"kind", "weird"}, {"error", "e1"}}, "e1"},
      {{{"version", "1.0.9"}, {"kind", "failed"}}, "server did not provide a message"},
      {{{"version", "1.0.9"}, {"kind", "failed"}, {"message", ""}}, ""},
      {{{"version", "1.0.9"}, {"message", "hello"}}, "hello"},
  };
  for (const auto& c : cases) {
    answerUpdatesWith(c.body);
    auto answer = call("getLatest");
    if (!c.reject) {
      EXPECT_TRUE(answer.success) << c.body << ": " << answer.errorMessage;
      EXPECT_FALSE(answer.data.value("version", "").empty()) << c.body << ": an empty version is filled in";
    } else {
      EXPECT_FALSE(answer.success) << c.body;
      EXPECT_EQ(answer.errorMessage, *c.reject) << c.body;
    }
  }
  // A server failure is checked for rejection only; its wording is left open.
  service.setSwitch({{"path", "/updates"}, {"mode", "status"}, {"status", 500}});
  EXPECT_FALSE(call("getLatest").success);
}

TEST_F(UpdateQueriesTest, ABreakingAnswerIsAnnouncedBeforeTheCallIsAnswered) {
  start();
  // Both listeners are attached before the query, so an event sent while the call is still being
  // answered is not missed.
  auto breaking = listen("breakingAvailable");
  auto major = listen("majorAvailable");
  // Although this body carries an error and a kind, the call must resolve, unlike the "e1" row in
  // the table above.
  answerUpdatesWith({{"version", "3.0.0"}, {"error", "disable_auto_update_to_major"}, {"kind", "blocked"}});
  auto answer = call("getLatest");
  EXPECT_TRUE(answer.success) << answer.errorMessage;
  // These are ASSERTs because the code below indexes the first event, which must exist.
  ASSERT_TRUE(breaking->waitForEvents(1));
  ASSERT_TRUE(major->waitForEvents(1));
  EXPECT_EQ(breaking->events()[0], json({{"version", "3.0.0"}}));
  answerUpdatesWith({{"version", "1.0.1"}});
  call("getLatest");
  // Waiting for idle gives a wrongly sent event time to arrive; the count of 1 is the event left
  // from the first answer.
  idle();
  EXPECT_EQ(breaking->events().size(), 1u) << "an ordinary answer announces nothing";
}

TEST_F(UpdateQueriesTest, PreviewAppIdsNeedAllowPreviewUnlessBlank) {
  start();
  EXPECT_EQ(call("getLatest", {{"appId", "org.other"}}).errorMessage,
            "getLatest preview override not allowed. Set allowPreview to true in your config to enable it.");
  // Spaces, and the words null and undefined in either case, count as no override, so they pass
  // without allowPreview.
  for (const char* blank : {"   ", "NULL", "undefined"}) EXPECT_TRUE(call("getLatest", {{"appId", blank}}).success) << blank;
}

TEST_F(UpdateQueriesTest, IncludeBundleSizeCountsTheMissingFiles) {
  start();
  // The index.html entry carries the hash of the file shipped with the app, so it can be reused.
  // The a.js and b.js entries are new, which gives 3 in total, 1 reusable and 2 missing.
  const std::string builtinHash = sha256OfFile(resources() / "public" / "index.html");
  writeFile(service.root() / "files" / "q" / "a.js", "a");
  writeFile(service.root() / "files" / "q" / "b.js", "bb");
  answerUpdatesWith({{"version", "5.0.0"},
                     {"manifest", json::array({{{"file_name", "index.html"}, {"file_hash", builtinHash},
                                                {"download_url", service.url("/files/q/index.html")}},
                                               {{"file_name", "a.js"}, {"file_hash", hexOf(sha256Of(bytesOf("a")))},
                                                {"download_url", service.url("/files/q/a.js")}},
                                               {{"file_name", "b.js"}, {"file_hash", hexOf(sha256Of(bytesOf("bb")))},
                                                {"download_url", service.url("/files/q/b.js")}}})}});
  auto answer = call("getLatest", {{"includeBundleSize", true}});
  ASSERT_TRUE(answer.success) << answer.errorMessage;
  EXPECT_EQ(answer.data["missing"]["total"], 3);
  EXPECT_EQ(answer.data["missing"]["missingCount"], 2);
  EXPECT_EQ(answer.data["missing"]["reusableCount"], 1);
  EXPECT_TRUE(answer.data["downloadSize"].is_object()) << answer.data["downloadSize"];
  // The manifest from the first answer is passed back in, so both queries must agree on 2 missing
  // files.
  auto summary = call("getMissingBundleFiles", {{"manifest", answer.data["manifest"]}});
  EXPECT_EQ(summary.data["missingCount"], 2);
}

TEST_F(UpdateQueriesTest, TriggersQueueOneRunAtATime) {
  // The delay of 1.5 seconds keeps the first check running while the second trigger arrives; with
  // a quick answer the second could be queued too.
  service.setSwitch({{"path", "/updates"}, {"mode", "slow"}, {"delayMs", 1500}});
  start();
  EXPECT_EQ(call("triggerUpdateCheck").data, json({{"status", "queued"}, {"queued", true}}));
  EXPECT_EQ(call("triggerUpdateCheck").data, json({{"status", "already_running"}, {"queued", false}}));
  stop();
  configure({{"updateUrl", ""}});
  start();
  EXPECT_EQ(call("triggerUpdateCheck").data, json({{"status", "unavailable"}, {"queued", false}}));
}

}  // namespace
}  // namespace updater::plugin::test
