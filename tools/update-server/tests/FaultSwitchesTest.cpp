// The switches that make chosen paths misbehave.
#include <chrono>
#include <future>

#include "ServerFixture.h"

namespace {

using namespace updateserver::tests;
using FaultSwitchesTest = ServerFixture;

// No reset happens between cases, so each new switch on /updates has to take over from the one
// before. A retryAfter value goes into the header as given, even as a date or a fraction, while
// retryAfterSeconds and rateLimitResetAt appear in the body under "moreInfo".
TEST_F(FaultSwitchesTest, RateLimitSwitchAnswers429WithItsTiming) {
  struct Case {
    json options;
    std::string retryAfterHeader;
    json body;
  } cases[] = {
      {{{"retryAfter", 5}}, "5", {{"error", "too_many_requests"}, {"message", "Too many requests"}}},
      {{{"retryAfter", "Wed, 21 Oct 2015 07:28:00 GMT"}, {"retryAfterSeconds", 30}},
       "Wed, 21 Oct 2015 07:28:00 GMT",
       {{"error", "too_many_requests"}, {"message", "Too many requests"}, {"moreInfo", {{"retryAfterSeconds", 30}}}}},
      {{{"rateLimitResetAt", 1700000000000}, {"error", "device_blocked"}, {"message", "Blocked"}},
       "",
       {{"error", "device_blocked"}, {"message", "Blocked"}, {"moreInfo", {{"rateLimitResetAt", 1700000000000}}}}},
      {{{"retryAfter", 1.5}, {"body", ""}}, "1.5", ""},
  };
  for (const auto& c : cases) {
    json sw = c.options;
    sw["path"] = "/updates";
    sw["mode"] = "429";
    setSwitch(sw);
    auto res = client().Post("/updates", device("0").dump(), "application/json");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 429);
    // get_header_value() gives an empty string for a missing header, so the third case expects no
    // Retry-After.
    EXPECT_EQ(res->get_header_value("Retry-After"), c.retryAfterHeader);
    // A string stands for a body sent as is; the empty one could not be parsed as JSON.
    if (c.body.is_string()) {
      EXPECT_EQ(res->body, c.body.get<std::string>());
    } else {
      EXPECT_EQ(json::parse(res->body), c.body);
    }
  }
}

TEST_F(FaultSwitchesTest, StatusSwitchAnswersTheGivenStatusAndBody) {
  setSwitch({{"path", "/stats"}, {"mode", "status"}, {"status", 503}});
  // With no "body" in the switch, the server makes up its own JSON error.
  EXPECT_EQ(post("/stats", json::array(), 503)["error"], "server_error");
  setSwitch({{"path", "/stats"},
             {"mode", "status"},
             {"status", 500},
             {"body", "<html>oops</html>"},
             {"contentType", "text/html"}});
  auto res = client().Post("/stats", "[]", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "<html>oops</html>");
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/html");
  // The switch answers before the request is routed, so the stats endpoint never sees these
  // batches. Paths under /_test/ are not switched, which keeps this read working.
  EXPECT_EQ(get("/_test/stats")["batches"], json::array());  // refused batches are not recorded
}

TEST_F(FaultSwitchesTest, EmptyAndNoContentSwitches) {
  setSwitch({{"path", "/updates"}, {"mode", "empty"}});
  // The raw exchange shows the header as sent: an empty 200 still declares a length of 0, so a
  // client need not wait for a body.
  RawAnswer empty = rawPost(port, "/updates", device("0").dump());
  EXPECT_EQ(empty.status(), 200);
  EXPECT_EQ(empty.header("Content-Length"), "0");
  EXPECT_TRUE(empty.body.empty());

  setSwitch({{"path", "/stats"}, {"mode", "noContent"}});
  auto res = client().Post("/stats", "[]", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 204);
  EXPECT_TRUE(res->body.empty());
}

TEST_F(FaultSwitchesTest, TruncateSwitchDeclaresTheWholeLengthAndSendsLess) {
  setSwitch({{"path", "/files/"}, {"mode", "truncate"}});
  // Raw, because a client library reports a cut transfer as an error and hides what arrived.
  // Without "bytes" the cut falls at half: 1572872 of 3145745.
  RawAnswer file = rawGet(port, "/files/big.bin");
  EXPECT_EQ(file.status(), 200);
  EXPECT_EQ(file.header("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(file.body.size(), big.size() / 2);
  EXPECT_TRUE(file.body == big.substr(0, big.size() / 2));

  setSwitch({{"path", "/updates"}, {"mode", "truncate"}, {"bytes", 10}});
  RawAnswer offer = rawPost(port, "/updates", device("0").dump());
  EXPECT_EQ(offer.status(), 200);
  EXPECT_GT(std::stoul(offer.header("Content-Length")), 10u);
  // nlohmann::json writes keys in sorted order, so "checksum" leads the offer, and ten bytes reach
  // exactly to its final m.
  EXPECT_EQ(offer.body, R"({"checksu)" + std::string("m"));

  auto viaClient = client().Post("/updates", device("0").dump(), "application/json");
  EXPECT_FALSE(viaClient);  // a client sees a broken transfer, not a short success
}

TEST_F(FaultSwitchesTest, TruncateSwitchCutsARangedAnswerToo) {
  // The cut counts from the start of the range, not of the file: bytes 1000 to 1099 arrive, while
  // the declared length is 3144745.
  setSwitch({{"path", "/files/big.bin"}, {"mode", "truncate"}, {"bytes", 100}});
  RawAnswer answer =
      rawExchange(port, "GET /files/big.bin HTTP/1.1\r\nHost: x\r\nRange: bytes=1000-\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(answer.status(), 206);
  EXPECT_EQ(answer.header("Content-Length"), std::to_string(big.size() - 1000));
  EXPECT_TRUE(answer.body == big.substr(1000, 100));
}

TEST_F(FaultSwitchesTest, WrongChecksumSwitchOffersChecksumsThatDoNotMatch) {
  setSwitch({{"path", "/updates"}, {"mode", "wrongChecksum"}});
  json offer = post("/updates", device("0"));
  EXPECT_EQ(offer["version"], "1.0.1");
  // The wrong value keeps the length of a SHA-256 in hex, so only comparing it with the file's
  // hash gives it away.
  EXPECT_EQ(offer["checksum"].get<std::string>().size(), 64u);
  EXPECT_NE(offer["checksum"], kAbcHash);
  // The two entries take different paths through completeOffer(): the first has no hash in
  // latest.json and gets a computed one, the second brings its own. Both must come out changed.
  json manifest = post("/updates", device("0", "beta"))["manifest"];
  EXPECT_NE(manifest[0]["file_hash"], kHelloHash);
  EXPECT_NE(manifest[1]["file_hash"], kHelloWorldHash);
}

TEST_F(FaultSwitchesTest, SlowSwitchDelaysTheNormalAnswer) {
  setSwitch({{"path", "/updates"}, {"mode", "slow"}, {"delayMs", 300}});
  auto started = Clock::now();
  json offer = post("/updates", device("0"));
  // Only a lower bound is checked, since a loaded machine may add any delay of its own.
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(300));
  EXPECT_EQ(offer["version"], "1.0.1");
}

// A paced download arrives whole, spread over the time its rate gives, for whole files and ranges.
TEST_F(FaultSwitchesTest, PaceSwitchSpreadsADownloadOverTheTimeItsRateGives) {
  const uint64_t rate = big.size() * 2;  // half a second for the whole file
  setSwitch({{"path", "/files/"}, {"mode", "pace"}, {"bytesPerSecond", rate}});
  struct Case {
    std::string range;
    size_t start, length;
  };
  // At this rate the whole file should take 500 ms and its second half, fetched as a range, 250
  // ms.
  for (const Case& c : {Case{"", 0, big.size()}, Case{"bytes=" + std::to_string(big.size() / 2) + "-", big.size() / 2,
                                                     big.size() - big.size() / 2}}) {
    httplib::Headers headers;
    if (!c.range.empty()) headers.emplace("Range", c.range);
    std::string body;
    std::vector<Clock::duration> arrivals;
    auto started = Clock::now();
    // The receiver notes when each piece arrives. Returning true lets the transfer go on; false
    // would cancel it.
    auto res = client().Get("/files/big.bin", headers, [&](const char* data, size_t length) {
      body.append(data, length);
      arrivals.push_back(Clock::now() - started);
      return true;
    });
    auto elapsed = Clock::now() - started;
    ASSERT_TRUE(res) << c.range;
    EXPECT_TRUE(body == big.substr(c.start, c.length)) << c.range << " got " << body.size() << " bytes";
    const auto expected = std::chrono::microseconds(c.length * 1'000'000 / rate);
    // A tenth is allowed for timing slack, so the whole file must take at least 450 ms. The two
    // seconds above the target leave room for a slow machine.
    EXPECT_GE(elapsed, expected * 9 / 10) << c.range;
    EXPECT_LT(elapsed, expected + std::chrono::seconds(2)) << c.range;
    // The total time alone would also fit a server that waits and then sends everything at once;
    // the number of pieces rules that out.
    EXPECT_GE(arrivals.size(), 8u) << c.range << ": the body came in a few pieces, not spread out";
  }
  // Other paths are not paced.
  auto started = Clock::now();
  json offer = post("/updates", device("0"));
  EXPECT_LT(Clock::now() - started, std::chrono::milliseconds(200));
  EXPECT_EQ(offer["version"], "1.0.1");
}

TEST_F(FaultSwitchesTest, StallSwitchHoldsTheAnswerUntilReset) {
  setSwitch({{"path", "/updates"}, {"mode", "stall"}});
  // The client gives up after 300 ms, and a request without an answer converts to false.
  EXPECT_FALSE(client(300).Post("/updates", device("0").dump(), "application/json"));

  // The second request waits on its own thread so that this one can send the reset. Its 5000 ms
  // time-out is well above the 200 ms checked next, so it is still being held then.
  auto pending = std::async(std::launch::async,
                            [&] { return client(5000).Post("/updates", device("0").dump(), "application/json"); });
  // A time-out here is the wanted result: the answer has not come yet.
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  post("/_test/reset", json::object());
  auto res = pending.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(json::parse(res->body)["version"], "1.0.1");  // released as if never switched
}

TEST_F(FaultSwitchesTest, SwitchesMatchByPathPrefixMethodAndCount) {
  // "times" counts matching requests only. The POSTs before and after the GET use up the two, and
  // the third POST reaches the real endpoint.
  setSwitch({{"path", "/channel_self"}, {"method", "POST"}, {"mode", "status"}, {"status", 500}, {"times", 2}});
  json join = device("0");
  join["channel"] = "beta";
  post("/channel_self", join, 500);
  EXPECT_EQ(get("/channel_self").size(), 3u);  // GET is not switched, nor counted
  post("/channel_self", join, 500);
  post("/channel_self", join, 200);  // spent after two

  // The path is a prefix, so this covers /files/beta/index.html and leaves /bundles/ alone.
  setSwitch({{"path", "/files/"}, {"mode", "noContent"}});
  EXPECT_EQ(client().Get("/files/beta/index.html")->status, 204);
  EXPECT_EQ(client().Get("/bundles/1.0.1.zip")->status, 200);
  // Mode "off" on the same path lifts the switch without a full reset.
  setSwitch({{"path", "/files/"}, {"mode", "off"}});
  EXPECT_EQ(client().Get("/files/beta/index.html")->status, 200);

  // In turn: no path, an unknown mode, a status given as text and a negative delay. post() is
  // called directly because setSwitch() expects 200.
  for (json bad : {json{{"mode", "429"}}, json{{"path", "/x"}, {"mode", "explode"}},
                   json{{"path", "/x"}, {"mode", "status"}, {"status", "500"}},
                   json{{"path", "/x"}, {"mode", "slow"}, {"delayMs", -1}}}) {
    EXPECT_EQ(post("/_test/switch", bad, 400)["error"], "invalid_switch") << bad.dump();
  }
}

}  // namespace
