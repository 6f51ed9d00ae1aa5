// /channel_self: listing, joining and reading the device's channel.
#include "ServerFixture.h"

namespace {

using namespace updateserver::tests;
using ChannelEndpointsTest = ServerFixture;

TEST_F(ChannelEndpointsTest, SetsGetsAndListsChannels) {
  json list = get("/channel_self");
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[1], json({{"id", 2}, {"name", "beta"}, {"public", false}, {"allow_self_set", true}}));

  // PUT reads the channel and changes nothing. This device has joined none, so it gets the public
  // one with status "default".
  EXPECT_EQ(post("/channel_self", device("0"), 200, "PUT"),
            json({{"channel", "production"}, {"status", "default"}, {"allowSet", true}}));

  struct Case {
    std::string channel;
    int status;
    json answer;
  } cases[] = {
      {"beta", 200, {{"status", "ok"}}},
      {"locked",
       403,
       {{"error", "channel_self_set_not_allowed"}, {"message", "This channel does not allow devices to join it"}}},
      {"nope", 400, {{"error", "channel_not_found"}, {"message", "Channel not found"}}},
      {"", 400, {{"error", "missing_channel"}, {"message", "No channel given"}}},
  };
  // The cases share one device and run in order: the join to beta comes first, so the check after
  // the loop can tell whether a refusal disturbed it.
  for (const auto& c : cases) {
    json body = device("0");
    body["channel"] = c.channel;
    EXPECT_EQ(post("/channel_self", body, c.status), c.answer) << c.channel;
  }
  // The refused requests left the device in beta.
  EXPECT_EQ(post("/channel_self", device("0"), 200, "PUT"),
            json({{"channel", "beta"}, {"status", "override"}, {"allowSet", true}}));

  // Joining the public channel drops the device's own choice instead of storing one, hence "unset"
  // and the return to "default".
  json backToPublic = device("0");
  backToPublic["channel"] = "production";
  EXPECT_EQ(post("/channel_self", backToPublic), json({{"status", "ok"}, {"unset", true}}));
  EXPECT_EQ(post("/channel_self", device("0"), 200, "PUT")["status"], "default");
}

TEST_F(ChannelEndpointsTest, AnswersChannelNotFoundWithoutAPublicChannel) {
  // The file is replaced while the server runs, so the answer must come from its new content,
  // where no channel is marked public.
  writeFile(root / "channels.json", R"([{"id": 2, "name": "beta", "allow_self_set": true}])");
  EXPECT_EQ(post("/channel_self", device("0"), 400, "PUT")["error"], "channel_not_found");
}

TEST_F(ChannelEndpointsTest, DerivesChannelsFromFoldersWithoutChannelsJson) {
  // The channels now come from the folders beta and production, numbered in name order. "locked"
  // has no folder and drops out.
  fs::remove(root / "channels.json");
  EXPECT_EQ(get("/channel_self"), json::array({
                                      {{"id", 1}, {"name", "beta"}, {"public", false}, {"allow_self_set", true}},
                                      {{"id", 2}, {"name", "production"}, {"public", true}, {"allow_self_set", true}},
                                  }));
}

}  // namespace
