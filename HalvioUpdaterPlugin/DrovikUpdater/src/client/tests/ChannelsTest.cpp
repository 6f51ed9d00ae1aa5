// Channel requests against the local update service: the answers, their mapping onto the result
// records, and what they keep in the core and the user defaults.
#include "updater/testing/ClientTestSupport.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>

using namespace updater;
using namespace updater::test;

namespace {
constexpr const char* kKey = "HalvioUpdater.defaultChannel";
constexpr const char* kPublicMessage =
    "Public channel requested, channel override removed. Device will use public channel automatically.";
}  // namespace

// Runs the channel calls against a local service whose answers each test can switch, with the core
// and the user defaults starting from known values.
class Channels : public ClientTest {
 protected:
  void SetUp() override {
    ClientTest::SetUp();
    core->setChannelUrl(service.url("/channel_self"));
  }
  // Seeds the core and the user defaults alike, so a test can see whether a call changed both, one
  // or neither.
  void startFrom(const std::string& channel) {
    core->setDefaultChannel(channel);
    box.defaults().set(kKey, channel);
  }
  // The marker tells a missing key apart from a stored empty string.
  std::string stored() { return box.defaults().string(kKey).value_or("<none>"); }
  // Takes the switch by value, so the added path and method do not show up in the caller's case
  // when it is printed on failure.
  void answer(const std::string& method, json sw) {
    sw["path"] = "/channel_self";
    sw["method"] = method;
    service.setSwitch(sw);
  }
};

TEST_F(Channels, SetChannelJoinsAndAPublicChannelRemovesTheOverride) {
  startFrom("production");
  const SetChannel joined = core->setChannel("beta", kKey, true, "production");
  EXPECT_EQ(joined.error, "");
  EXPECT_EQ(joined.status, "ok");
  EXPECT_EQ(joined.message, "");
  EXPECT_EQ(core->defaultChannel(), "beta");
  EXPECT_EQ(stored(), "beta");
  EXPECT_TRUE(loggedExactly("defaultChannel persisted locally: beta"));
  const json sent = json::parse(service.lastRequest("/channel_self")["body"].get<std::string>());
  EXPECT_EQ(sent["channel"], "beta");
  // The request names the default from before the join, not the newly requested channel.
  EXPECT_EQ(sent["defaultChannel"], "production");

  const GetChannel now = core->getChannel(kKey);
  EXPECT_EQ(now.channel, "beta");
  EXPECT_EQ(now.status, "override");

  // Passes a config value different from the one used above, which shows that leaving reverts the
  // core to this argument and not to the earlier default.
  const SetChannel left = core->setChannel("production", kKey, true, "config-default");
  EXPECT_EQ(left.error, "");
  EXPECT_EQ(left.status, "ok");
  EXPECT_EQ(left.message, kPublicMessage);
  EXPECT_EQ(core->defaultChannel(), "config-default");
  EXPECT_EQ(stored(), "<none>");
  EXPECT_TRUE(box.defaults().synchronize());
}

// Each row pairs one service answer with the result and with what must be kept afterwards. A 201
// with an empty object still stores the channel, so success does not depend on a status text. An
// error inside a 200 loses its message, while the same body under 403 keeps it. A 500 with an HTML
// body gives decode_error, but a 503 with an empty object gives response_error. A non-boolean
// "unset" is a decoding failure, not a removal.
TEST_F(Channels, SetChannelAnswersMapOntoTheResult) {
  const struct {
    json sw;
    std::string status, error, message;
    std::string storedAfter;  // "initial": nothing stored
  } cases[] = {
      {{{"mode", "status"}, {"status", 200}, {"body", {{"unset", true}}}}, "ok", "", kPublicMessage, "<none>"},
      {{{"mode", "status"}, {"status", 200}, {"body", {{"status", "queued"}}}}, "queued", "", "", "wanted"},
      {{{"mode", "status"}, {"status", 201}, {"body", json::object()}}, "", "", "", "wanted"},
      {{{"mode", "status"}, {"status", 200}, {"body", {{"error", "e"}, {"message", "m"}}}}, "", "e", "", "initial"},
      {{{"mode", "status"}, {"status", 403}, {"body", {{"error", "e"}, {"message", "m"}}}}, "", "e", "m", "initial"},
      {{{"mode", "status"}, {"status", 500}, {"body", "<html>oops</html>"}}, "", "decode_error", "", "initial"},
      {{{"mode", "status"}, {"status", 503}, {"body", json::object()}}, "", "response_error", "Server error: 503",
       "initial"},
      {{{"mode", "status"}, {"status", 200}, {"body", {{"unset", "yes"}}}}, "", "decode_error", "", "initial"},
      {{{"mode", "empty"}}, "", "Request failed: zero byte resource", "", "initial"},
      {{{"mode", "noContent"}}, "", "decode_error", "", "initial"},
      {{{"mode", "429"}}, "", "too_many_requests", "Too many requests", "initial"},
  };
  for (const auto& c : cases) {
    // The block window is static state: one left open by an earlier 429 would answer this row
    // without any request.
    ServiceClient::resetRemoteBlock();
    startFrom("initial");
    answer("POST", c.sw);
    const SetChannel r = core->setChannel("wanted", kKey, true, "<none>");
    EXPECT_EQ(r.status, c.status) << c.sw;
    EXPECT_EQ(r.error, c.error) << c.sw;
    EXPECT_EQ(r.message, c.message) << c.sw;
    EXPECT_EQ(stored(), c.storedAfter) << c.sw;
    EXPECT_EQ(core->defaultChannel(), c.storedAfter) << c.sw;
  }
}

TEST_F(Channels, DisabledByConfigComesBeforeTheBlockWindowAndTheWindowStopsEveryRequest) {
  // Opens a 60-second window directly, without a request, so the request count at the end can be
  // exactly zero.
  core->handleRateLimit(429, R"({"error":"too_many_requests","message":"Wait"})",
                        HttpResponse{429, "", {{"Retry-After", "60"}}});
  const SetChannel disabled = core->setChannel("beta", kKey, false, "");
  EXPECT_EQ(disabled.error, "disabled_by_config");
  EXPECT_EQ(disabled.message, "setChannel is disabled by configuration");
  EXPECT_TRUE(loggedExactly("setChannel is disabled by allowSetDefaultChannel config"));

  // The error code and the message "Wait" come from the body that opened the window, replayed by
  // the blocked calls.
  const SetChannel set = core->setChannel("beta", kKey, true, "");
  EXPECT_EQ(set.error, "too_many_requests");
  EXPECT_EQ(set.message, "Wait");
  EXPECT_TRUE(logged("Skipping setChannel due to remote block (too_many_requests)."));
  const GetChannel got = core->getChannel(kKey);
  EXPECT_EQ(got.error, "too_many_requests");
  EXPECT_EQ(got.message, "Wait");
  EXPECT_TRUE(logged("Skipping getChannel due to remote block (too_many_requests)."));
  const ListChannels list = core->listChannels();
  EXPECT_EQ(list.error, "too_many_requests");
  EXPECT_TRUE(logged("Skipping listChannels due to remote block (too_many_requests)."));
  EXPECT_EQ(service.requestCount("/channel_self"), 0);
}

// Covers an unset URL, a host containing a space, a foreign scheme, and an address without a
// scheme, where "localhost" stands in the scheme's place.
TEST_F(Channels, AMissingOrInvalidChannelUrlIsReportedWithoutARequest) {
  const struct {
    std::string url;
    std::string setError, setMessage, listError;
  } cases[] = {
      {"", "missing_config", "Channel URL is not set", "Channel URL is not set"},
      {"http://exa mple/channel", "invalid_config", "Channel URL is invalid", "Invalid channel URL"},
      // Not addresses the client asks (updater::isServiceAddress), so not asked at all.
      {"ftp://127.0.0.1/channel_self", "invalid_config", "Channel URL is invalid", "Invalid channel URL"},
      {"localhost:8765/channel_self", "invalid_config", "Channel URL is invalid", "Invalid channel URL"},
  };
  for (const auto& c : cases) {
    core->setChannelUrl(c.url);
    const SetChannel set = core->setChannel("beta", kKey, true, "");
    EXPECT_EQ(set.error, c.setError);
    EXPECT_EQ(set.message, c.setMessage);
    const GetChannel got = core->getChannel(kKey);
    EXPECT_EQ(got.error, c.setError);
    EXPECT_EQ(got.message, c.setMessage);
    // Unlike the other two calls, listChannels puts the readable sentence itself in the error
    // field, hence the separate column.
    EXPECT_EQ(core->listChannels().error, c.listError);
  }
}

// The first two rows differ only in the core's default: with "beta" set, channel_not_found is
// answered as that default without an error; with none set, the error comes through. The third
// returns the channel name as received, spaces and line break included, but stores it trimmed as
// "beta". The name "builtin" is reported yet never stored. When the answer lacks allowSet, the
// result is true.
TEST_F(Channels, GetChannelAnswersMapOntoTheResultAndSyncTheDefaultChannel) {
  const struct {
    std::string defaultChannel;
    json sw;
    std::string channel, status, error, message;
    bool allowSet;
    std::string storedAfter;  // "initial": nothing stored
  } cases[] = {
      {"beta", {{"status", 400}, {"body", {{"error", "channel_not_found"}}}}, "beta", "default", "", "", true, "initial"},
      {"", {{"status", 400}, {"body", {{"error", "channel_not_found"}}}}, "", "", "channel_not_found", "", true, "initial"},
      {"x", {{"status", 200}, {"body", {{"channel", "  beta \n"}, {"allowSet", false}}}}, "  beta \n", "", "", "", false,
       "beta"},
      {"x", {{"status", 200}, {"body", {{"channel", "builtin"}, {"status", "override"}}}}, "builtin", "override", "", "",
       true, "initial"},
      {"x", {{"status", 200}, {"body", json::object()}}, "", "", "", "", true, "initial"},
      {"x", {{"status", 404}, {"body", {{"error", "nf"}, {"message", "m"}}}}, "", "", "nf", "m", true, "initial"},
      {"x", {{"status", 200}, {"body", {{"error", "e"}}}}, "", "", "e", "", true, "initial"},
      {"x", {{"status", 500}, {"body", json::object()}}, "", "", "response_error", "Server error: 500", true, "initial"},
      {"x", {{"status", 502}, {"body", "bad gateway"}}, "", "", "decode_error", "", true, "initial"},
  };
  for (const auto& c : cases) {
    startFrom("initial");
    // Changes only the core, so the user defaults still hold "initial" and the stored value shows
    // whether a sync took place.
    core->setDefaultChannel(c.defaultChannel);
    json sw = c.sw;
    sw["mode"] = "status";
    answer("PUT", sw);
    const GetChannel r = core->getChannel(kKey);
    EXPECT_EQ(r.channel, c.channel) << sw;
    EXPECT_EQ(r.status, c.status) << sw;
    EXPECT_EQ(r.error, c.error) << sw;
    EXPECT_EQ(r.message, c.message) << sw;
    EXPECT_EQ(r.allowSet, c.allowSet) << sw;
    EXPECT_EQ(stored(), c.storedAfter) << sw;
    // Only a synced row has a known core value to compare: there "x" must have become "beta".
    if (c.storedAfter != "initial") {
      EXPECT_EQ(core->defaultChannel(), c.storedAfter);
    }
  }
  // Drops the switched answer of the last row, so the next call reaches the service's normal
  // behaviour.
  service.reset();
  startFrom("initial");
  const GetChannel real = core->getChannel(kKey);  // the service's own answer: the public channel
  EXPECT_EQ(real.channel, "production");
  EXPECT_EQ(real.status, "default");
  EXPECT_EQ(stored(), "production");
  EXPECT_TRUE(loggedExactly("defaultChannel synchronized from getChannel(): production"));
}

// Starts with the service's own list, then switches answers. An id alone makes a valid entry,
// while an entry without an id fails the whole list. A numeric "error" in a 200 is ignored and
// yields an empty list without an error. A body that is neither a list nor an object is a decoding
// failure, and a 429 passes on the code named in its body.
TEST_F(Channels, ListChannelsMapsTheListAndItsFailures) {
  const ListChannels real = core->listChannels();
  EXPECT_EQ(real.error, "");
  ASSERT_EQ(real.channels.size(), 2u);
  EXPECT_EQ(real.channels[0].dump(), R"({"id":1,"name":"beta","public":false,"allow_self_set":true})");
  EXPECT_EQ(real.channels[1]["name"], "production");

  const struct {
    json sw;
    std::size_t channels;
    std::string error;
  } cases[] = {
      {{{"mode", "status"}, {"status", 200}, {"body", json::array()}}, 0, ""},
      {{{"mode", "status"}, {"status", 200}, {"body", {{{"id", 3}}}}}, 1, ""},
      {{{"mode", "status"}, {"status", 200}, {"body", {{{"name", "no id"}}}}}, 0, "decode_error"},
      {{{"mode", "status"}, {"status", 200}, {"body", {{"error", 7}}}}, 0, ""},
      {{{"mode", "status"}, {"status", 404}, {"body", {{"error", "nf"}}}}, 0, "nf"},
      {{{"mode", "status"}, {"status", 500}, {"body", json::object()}}, 0, "response_error"},
      {{{"mode", "status"}, {"status", 200}, {"body", "42"}}, 0, "decode_error"},
      {{{"mode", "empty"}}, 0, "Request failed: zero byte resource"},
      {{{"mode", "429"}, {"error", "quota"}}, 0, "quota"},
  };
  for (const auto& c : cases) {
    ServiceClient::resetRemoteBlock();
    answer("GET", c.sw);
    const ListChannels r = core->listChannels();
    EXPECT_EQ(r.channels.size(), c.channels) << c.sw;
    EXPECT_EQ(r.error, c.error) << c.sw;
  }
  // Repeats the id-only answer to check what the absent fields become: an empty name and false for
  // both flags.
  const ListChannels one = [&] {
    answer("GET", {{"mode", "status"}, {"status", 200}, {"body", {{{"id", 3}}}}});
    return core->listChannels();
  }();
  EXPECT_EQ(one.channels[0].dump(), R"({"id":3,"name":"","public":false,"allow_self_set":false})");
}

TEST_F(Channels, ListQueryKeepsTheUrlsOwnItemsFirstAndEncodesEveryValue) {
  CustomServer peer;
  // The handler runs on the server's thread, so the captured target is shared under a lock.
  std::mutex heard;
  std::string seen;  // the target as the peer's thread saw it
  peer.server.Get("/list", [&](const httplib::Request& req, httplib::Response& res) {
    {
      std::lock_guard lock(heard);
      seen = req.target;
    }
    res.set_content("[]", "application/json");
  });
  peer.start();
  // The URL brings its own query, one value already encoded; it must stay in front and its %20
  // must not be encoded a second time.
  core->setChannelUrl(peer.url("/list?team=a%20b&x=1"));
  // Holds the characters that would end a value or start a fragment. Left unencoded, it would add
  // a "channel" item of its own and cut off the rest of the query at the hash.
  core->setCustomId("me&channel=evil=1 #2");
  core->setDefaultChannel("beta/é");
  EXPECT_EQ(core->listChannels().error, "");
  std::string target;
  {
    std::lock_guard lock(heard);
    target = seen;
  }
  // Percent-encodings compare without case (libcurl writes them in lower case).
  std::transform(target.begin(), target.end(), target.begin(), [](unsigned char c) { return std::tolower(c); });
  // The target is in lower case by now, so keys are compared that way too, such as
  // "defaultchannel" below.
  EXPECT_TRUE(target.starts_with("/list?team=a%20b&x=1&platform=ios&device_id=device-1&")) << target;
  EXPECT_NE(target.find("&custom_id=me%26channel%3devil%3d1%20%232&"), std::string::npos) << target;
  EXPECT_NE(target.find("&is_emulator=false&is_prod=true&"), std::string::npos) << target;
  // The slash becomes %2f, and "é" is encoded as its two UTF-8 bytes, C3 and A9.
  EXPECT_NE(target.find("&defaultchannel=beta%2f%c3%a9"), std::string::npos) << target;
  EXPECT_EQ(target.find("&channel="), std::string::npos) << target;
  EXPECT_EQ(target.find('#'), std::string::npos) << target;
}

// The revert needs no service: the stored key is removed, the core takes the given config value,
// and the count of zero shows that nothing was sent.
TEST_F(Channels, UnsetChannelAlwaysSucceedsLocally) {
  startFrom("beta");
  const SetChannel r = core->unsetChannel(kKey, "production");
  EXPECT_EQ(r.status, "ok");
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.message, "Channel override removed");
  EXPECT_EQ(stored(), "<none>");
  EXPECT_EQ(core->defaultChannel(), "production");
  EXPECT_TRUE(loggedExactly("Persisted defaultChannel cleared, reverted to config value: production"));
  EXPECT_EQ(service.requestCount("/channel_self"), 0);
}

TEST_F(Channels, AStalledServiceTimesOutEveryChannelRequest) {
  // Set without a method, unlike answer(), so the one switch covers the POST, PUT and GET of the
  // three calls.
  service.setSwitch({{"path", "/channel_self"}, {"mode", "stall"}});
  // Shortens the wait, so three stalled calls in a row do not hold up the run.
  core->settings().setBlockingWaitOverride(0.2);
  startFrom("initial");
  EXPECT_EQ(core->setChannel("beta", kKey, true, "").error, "Request timed out");
  EXPECT_EQ(core->getChannel(kKey).error, "Request timed out");
  EXPECT_EQ(core->listChannels().error, "Request timed out");
  // A join that timed out must not be stored, since the service never confirmed it.
  EXPECT_EQ(stored(), "initial");
}
