// The process-wide block window of 429 answers, and the one-time report.
#include "updater/testing/ClientTestSupport.h"

using namespace updater;
using namespace updater::test;

namespace {

HttpResponse withRetryAfter(const std::string& value) { return HttpResponse{429, "", {{"retry-after", value}}}; }

}  // namespace

TEST(RetryAfterWait, TheFirstRuleThatGivesATimeWins) {
  const double now = 1'700'000'000'000.0;
  const struct {
    std::optional<std::string> header;
    std::optional<std::string> body;
    double expected;  // milliseconds from now
  } cases[] = {
      {"120", std::nullopt, 120'000},
      {" 1.5\n", std::nullopt, 1'500},
      {"0", std::nullopt, 0},
      {"-3", R"({"retryAfterSeconds": 30})", 30'000},
      {"Wed, 21 Oct 2015 07:28:00 GMT", R"({"retryAfterSeconds": 30})", 30'000},
      {"12abc", std::nullopt, 0},
      {std::nullopt, R"({"moreInfo": {"retryAfterSeconds": 5}, "retryAfterSeconds": 30})", 5'000},
      {std::nullopt, R"({"moreInfo": {"retryAfterSeconds": -1}, "retryAfterSeconds": 30})", 0},
      {std::nullopt, R"({"moreInfo": {"retryAfterSeconds": "5"}, "retryAfterSeconds": 30})", 30'000},
      {std::nullopt, R"({"moreInfo": {"rateLimitResetAt": 1700000360000}})", 360'000},
      {std::nullopt, R"({"rateLimitResetAt": 1600000000000})", -100'000'000'000.0},
      {std::nullopt, R"({"moreInfo": 7, "rateLimitResetAt": 1700000000042})", 42},
      {std::nullopt, "<html>slow down</html>", 0},
      {std::nullopt, "[1, 2]", 0},
      {std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const std::optional<HttpResponse> response =
        c.header ? std::optional<HttpResponse>(withRetryAfter(*c.header)) : std::nullopt;
    EXPECT_DOUBLE_EQ(ServiceClient::retryAfterWait(c.body, response, now), c.expected)
        << c.header.value_or("-") << " / " << c.body.value_or("-");
  }
}

TEST(RemainingBlockSeconds, RoundsUpAndStaysWithinADay) {
  const std::pair<double, std::int64_t> cases[] = {{1'500, 2}, {120'000, 120}, {0, 0}, {-5'000, 0}, {1, 1},
                                                   {200'000'000, 86'400}, {INFINITY, 0}, {NAN, 0}};
  for (const auto& [ahead, seconds] : cases)
    EXPECT_EQ(ServiceClient::remainingBlockSeconds(ahead), seconds) << ahead;
}

class RateLimit : public ClientTest {
 protected:
  double windowSeconds() {
    const auto until = ServiceClient::remoteBlockState().until;
    return until ? std::chrono::duration<double>(*until - std::chrono::steady_clock::now()).count() : 0;
  }
  json rateLimitReports() {
    json reports = json::array();
    for (const auto& event : service.events())
      if (event.value("action", "") == "rate_limit_reached") reports.push_back(event);
    return reports;
  }
};

TEST_F(RateLimit, RetryAfterOpensTheWindowWarnsAndReportsOncePerProcess) {
  core->setStatsUrl(service.url("/stats"));
  service.setSwitch({{"path", "/updates"}, {"mode", "429"}, {"retryAfter", 120}, {"times", 1}});
  const AppVersion limited = core->getLatest(service.url("/updates"));
  EXPECT_EQ(limited.error, "too_many_requests");
  EXPECT_EQ(limited.message, "Too many requests");
  EXPECT_EQ(limited.kind, "failed");
  EXPECT_EQ(limited.statusCode, 429);
  EXPECT_NEAR(windowSeconds(), 120, 2);
  EXPECT_TRUE(loggedExactly("Received 429 (too_many_requests). Honouring Retry-After: 120s."));
  ASSERT_TRUE(eventually([&] { return logged("Rate limit statistic sent"); }));
  const json reports = rateLimitReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0]["old_version_name"], "");
  EXPECT_EQ(reports[0]["version_name"], "1.0.0");
  EXPECT_TRUE(service.batches()[0].is_object());  // one object, not a batch

  // While the window is open nothing is sent.
  const int sent = service.requestCount("/updates");
  const AppVersion skipped = core->getLatest(service.url("/updates"));
  EXPECT_EQ(skipped.error, "too_many_requests");
  EXPECT_EQ(skipped.kind, "failed");
  EXPECT_EQ(service.requestCount("/updates"), sent);
  EXPECT_TRUE(logged("Skipping getLatest due to remote block (too_many_requests)."));

  // A second rate limit in the same process is not reported again.
  EXPECT_TRUE(ServiceClient::remoteBlockState().rateLimitStatSent);
  core->handleRateLimit(429, R"({"retryAfterSeconds": 1})", std::nullopt);
  EXPECT_TRUE(holdsFor([&] { return rateLimitReports().size() == 1; }, 500ms));
}

TEST_F(RateLimit, TheBodyNamesTheWindowWhenTheHeaderCannot) {
  service.setSwitch({{"path", "/updates"},
                     {"mode", "429"},
                     {"retryAfter", "Wed, 21 Oct 2015 07:28:00 GMT"},
                     {"retryAfterSeconds", 30},
                     {"error", "quota"},
                     {"message", "Slow down"}});
  const AppVersion r = core->getLatest(service.url("/updates"));
  EXPECT_EQ(r.error, "quota");
  EXPECT_EQ(r.message, "Slow down");
  EXPECT_NEAR(windowSeconds(), 30, 2);
  EXPECT_EQ(ServiceClient::remoteBlockState().error, "quota");
  EXPECT_TRUE(loggedExactly("Received 429 (quota). Honouring Retry-After: 30s."));
}

TEST_F(RateLimit, TheWindowIsCappedAtADayAndAnExpiredWindowCloses) {
  const struct {
    std::string body;
    std::optional<std::string> header;
    double seconds;  // expected window; 0: none
    std::string warning;
  } cases[] = {
      {"{}", "200000", 86'400, "Honouring Retry-After: 86400s."},
      {"{}", "0", 0, "Honouring Retry-After: 0s."},
      {"{}", "1.5", 1.5, "Honouring Retry-After: 2s."},
      {R"({"moreInfo": {"rateLimitResetAt": 1}})", std::nullopt, 0, "Honouring Retry-After: 0s."},
      {"not json", std::nullopt, 0, "Honouring Retry-After: 0s."},
  };
  for (const auto& c : cases) {
    ServiceClient::resetRemoteBlock();
    capture.clear();
    const std::optional<HttpResponse> response =
        c.header ? std::optional<HttpResponse>(withRetryAfter(*c.header)) : std::nullopt;
    const auto r = core->handleRateLimit(429, c.body, response);
    EXPECT_TRUE(r.rateLimited);
    EXPECT_EQ(r.error, "too_many_requests");
    if (c.seconds > 0) {
      EXPECT_NEAR(windowSeconds(), c.seconds, 1) << c.body;
      EXPECT_TRUE(ServiceClient::isRemotelyBlocked());
    } else {
      EXPECT_FALSE(ServiceClient::remoteBlockState().until) << c.body;
      EXPECT_FALSE(ServiceClient::isRemotelyBlocked());
    }
    EXPECT_TRUE(logged(c.warning)) << c.body;
  }
  // The 1.5 s window has passed by now: the first look closes it.
  ServiceClient::resetRemoteBlock();
  core->handleRateLimit(429, "{}", withRetryAfter("0.2"));
  const auto blockedAt = std::chrono::steady_clock::now();
  EXPECT_TRUE(ServiceClient::isRemotelyBlocked());
  // The window closes on its own once its 0.2 s are over, and not before.
  ASSERT_TRUE(eventually([] { return !ServiceClient::isRemotelyBlocked(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - blockedAt, 190ms);
  EXPECT_FALSE(ServiceClient::remoteBlockState().until);
  EXPECT_FALSE(core->handleRateLimit(500, "{}", std::nullopt).rateLimited);
  EXPECT_FALSE(core->handleRateLimit(std::nullopt, std::nullopt, std::nullopt).rateLimited);
}

TEST_F(RateLimit, AShorterSecondWindowNeverShortensTheFirst) {
  core->handleRateLimit(429, R"({"error":"first","message":"long"})", withRetryAfter("300"));
  const auto until = ServiceClient::remoteBlockState().until;
  ASSERT_TRUE(until);
  core->handleRateLimit(429, R"({"error":"second","message":"short"})", withRetryAfter("10"));
  auto state = ServiceClient::remoteBlockState();
  EXPECT_EQ(state.until, until);
  EXPECT_EQ(state.error, "first");
  EXPECT_EQ(state.message, "long");
  core->handleRateLimit(429, R"({"error":"third"})", withRetryAfter("600"));
  state = ServiceClient::remoteBlockState();
  ASSERT_TRUE(state.until);
  EXPECT_GT(*state.until, *until);
  EXPECT_EQ(state.error, "third");
  EXPECT_EQ(state.message, "Too many requests");
  // A 429 without timing keeps the window but, with no window open, still takes its texts.
  ServiceClient::resetRemoteBlock();
  core->handleRateLimit(429, R"({"error":"untimed","message":"m"})", std::nullopt);
  state = ServiceClient::remoteBlockState();
  EXPECT_FALSE(state.until);
  EXPECT_EQ(state.error, "untimed");
}

// The window is a span of time from the answer on: a wall clock set back an hour does not stretch
// it to an hour and more (no request at all meanwhile), and one set forward a day does not end it
// at once. The service's "reset at", a date, is read once, when it arrives.
TEST_F(RateLimit, TheWindowIsTimedOnTheMonotonicClockWhateverTheWallClockDoes) {
  const auto clock = std::make_shared<FakeClock>();
  core->settings().setClock(clock);
  const auto wallMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->wallNow().time_since_epoch()).count();
  };
  const struct {
    const char* name;
    std::function<json()> limit;  // the service's switch: a 429 with a 5 s window
    std::chrono::hours step;      // of the wall clock, just after the 429
  } cases[] = {
      {"Retry-After, wall clock set back", [] { return json{{"retryAfter", 5}}; }, -1h},
      {"Retry-After, wall clock set forward", [] { return json{{"retryAfter", 5}}; }, 24h},
      {"reset at a date, wall clock set back", [&] { return json{{"rateLimitResetAt", wallMs() + 5'000}}; }, -1h},
      {"reset at a date, wall clock set forward", [&] { return json{{"rateLimitResetAt", wallMs() + 5'000}}; }, 24h},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceClient::resetRemoteBlock();
    service.reset();
    json limit = {{"path", "/updates"}, {"mode", "429"}, {"times", 1}};
    limit.update(c.limit());
    service.setSwitch(limit);
    EXPECT_EQ(core->getLatest(service.url("/updates")).error, "too_many_requests");
    clock->stepWall(c.step);

    clock->advance(4s);
    EXPECT_EQ(core->getLatest(service.url("/updates")).error, "too_many_requests") << "still inside the window";
    EXPECT_EQ(service.requestCount("/updates"), 1);
    clock->advance(2s);
    const AppVersion answered = core->getLatest(service.url("/updates"));
    EXPECT_EQ(service.requestCount("/updates"), 2) << "the window is over";
    EXPECT_NE(answered.error, "too_many_requests");
  }
}

TEST_F(RateLimit, NoReportDuringAPreviewWithoutAStatsUrlOrForAnotherCode) {
  const struct {
    bool preview;
    bool statsUrl;
    std::string body;
  } cases[] = {{true, true, "{}"}, {false, false, "{}"}, {false, true, R"({"error":"quota"})"}};
  for (const auto& c : cases) {
    ServiceClient::resetRemoteBlock();
    core->setPreviewSession(c.preview);
    core->setStatsUrl(c.statsUrl ? service.url("/stats") : "");
    EXPECT_TRUE(core->handleRateLimit(429, c.body, withRetryAfter("5")).rateLimited);
    EXPECT_TRUE(ServiceClient::isRemotelyBlocked());
    EXPECT_FALSE(ServiceClient::remoteBlockState().rateLimitStatSent);
  }
  EXPECT_TRUE(holdsFor([&] { return service.requestCount("/stats") == 0; }, 500ms));
}

TEST_F(RateLimit, AFailedReportIsLoggedAndNotRetried) {
  core->setStatsUrl(service.url("/stats"));
  service.setSwitch({{"path", "/stats"}, {"mode", "status"}, {"status", 503}});
  core->handleRateLimit(429, "{}", std::nullopt);
  ASSERT_TRUE(eventually([&] { return logged("Error sending rate limit statistic"); }));
  EXPECT_TRUE(loggedExactly("Response code: 503"));
  EXPECT_TRUE(ServiceClient::remoteBlockState().rateLimitStatSent);
  core->handleRateLimit(429, "{}", std::nullopt);
  EXPECT_TRUE(holdsFor([&] { return service.requestCount("/stats") == 1; }, 500ms));
}
