// POST /updates and the manifest size.
#include "ServerFixture.h"

namespace {

using namespace updateserver::tests;
using UpdateEndpointsTest = ServerFixture;

TEST_F(UpdateEndpointsTest, OffersTheChannelBundleWithItsChecksumAndUrl) {
  json offer = post("/updates", device("1.0.0"));
  EXPECT_EQ(offer["version"], "1.0.1");
  EXPECT_EQ(offer["checksum"], kAbcHash);
  EXPECT_EQ(offer["url"], server.baseUrl() + "/bundles/1.0.1.zip");
  EXPECT_EQ(offer["comment"], "stable");
  EXPECT_FALSE(offer.contains("bundle"));

  auto bundle = client().Get("/bundles/1.0.1.zip");
  ASSERT_TRUE(bundle);
  EXPECT_EQ(bundle->status, 200);
  EXPECT_EQ(bundle->body, "abc");
}

TEST_F(UpdateEndpointsTest, AnswersUpToDateWhenTheDeviceRunsTheOfferedVersion) {
  json answer = post("/updates", device("1.0.1"));
  EXPECT_EQ(
      answer,
      json({{"kind", "up_to_date"}, {"error", "no_new_version_available"}, {"message", "No new version available"}}));
}

TEST_F(UpdateEndpointsTest, OffersAManifestWithComputedHashesAndDownloadUrls) {
  json offer = post("/updates", device("1.0.1", "beta"));
  EXPECT_EQ(offer["version"], "2.0.0-beta");
  EXPECT_EQ(offer["session_key"], "key");
  EXPECT_EQ(offer["major"], true);
  EXPECT_EQ(offer["checksum"], "");  // no archive for this version
  ASSERT_EQ(offer["manifest"].size(), 2u);
  EXPECT_EQ(offer["manifest"][0], json({{"file_name", "index.html"},
                                        {"file_hash", kHelloHash},
                                        {"download_url", server.baseUrl() + "/files/beta/index.html"}}));
  EXPECT_EQ(offer["manifest"][1]["file_hash"], kHelloWorldHash);  // given, not computed
  EXPECT_EQ(offer["manifest"][1]["download_url"], server.baseUrl() + "/files/beta/app.js.br");

  auto file = client().Get("/files/beta/index.html");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->body, "hello");
}

TEST_F(UpdateEndpointsTest, PicksTheChannelFromTheRequestThenTheDevicesChoiceThenThePublicOne) {
  EXPECT_EQ(post("/updates", device("0"))["version"], "1.0.1");
  EXPECT_EQ(post("/updates", device("0", "beta"))["version"], "2.0.0-beta");
  json explicitChannel = device("0");
  explicitChannel["channel"] = "beta";
  EXPECT_EQ(post("/updates", explicitChannel)["version"], "2.0.0-beta");

  json join = device("0");
  join["channel"] = "beta";
  post("/channel_self", join);
  EXPECT_EQ(post("/updates", device("0"))["version"], "2.0.0-beta");
  EXPECT_EQ(post("/updates", device("0", "production"))["version"], "1.0.1");
}

TEST_F(UpdateEndpointsTest, RefusesUnknownAndUnsafeChannels) {
  EXPECT_EQ(post("/updates", device("0", "nope"), 404)["error"], "no_channel");
  EXPECT_EQ(post("/updates", device("0", "../channels"), 400)["error"], "invalid_channel");
  EXPECT_EQ(post("/updates", device("0", "/etc"), 400)["error"], "invalid_channel");
  auto notJson = client().Post("/updates", "{", "application/json");
  ASSERT_TRUE(notJson);
  EXPECT_EQ(notJson->status, 400);
}

TEST_F(UpdateEndpointsTest, SizesManifestFilesItKnowsByUrlOrHash) {
  writeFile(root / "files" / kAbcHash, "abc");
  json body = device("0");
  body["version"] = "2.0.0-beta";
  body["manifest"] = json::array({
      {{"file_name", "index.html"},
       {"file_hash", kHelloHash},
       {"download_url", server.baseUrl() + "/files/beta/index.html?x=1"}},
      {{"file_name", "a.js"}, {"file_hash", kAbcHash}, {"download_url", nullptr}},
      {{"file_name", "gone.js"}, {"file_hash", "0000"}, {"download_url", server.baseUrl() + "/files/missing.js"}},
      {{"file_name", "escape"},
       {"file_hash", nullptr},
       {"download_url", server.baseUrl() + "/files/..%2fchannels.json"}},
  });
  for (const char* path : {"/updates/manifest_size", "/manifest_size"}) {
    json sizes = post(path, body);
    EXPECT_EQ(sizes["totalSize"], 8);
    EXPECT_EQ(sizes["knownFiles"], 2);
    EXPECT_EQ(sizes["unknownFiles"], 2);
    ASSERT_EQ(sizes["files"].size(), 4u);
    EXPECT_EQ(sizes["files"][0],
              json({{"file_name", "index.html"}, {"file_hash", kHelloHash}, {"size", 5}, {"known", true}}));
    EXPECT_EQ(sizes["files"][3]["known"], false);
  }
  EXPECT_EQ(post("/manifest_size", device("0"), 400)["error"], "invalid_manifest");
}

}  // namespace
