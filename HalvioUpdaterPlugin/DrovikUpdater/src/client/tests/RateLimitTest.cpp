// The process-wide block window of 429 answers, and the one-time report.
#include "updater/testing/ClientTestSupport.h"

using namespace updater;
using namespace updater::test;

namespace {

HttpResponse withRetryAfter(const std::string& value) { return HttpResponse{429, "", {{"retry-after", value}}}; }

}  // namespace

TEST(RetryAfterDeadline, TheFirstRuleThatGivesATimeWins) {
  const double now = 1'700'000'000'000.0;
  const struct {
    std::optional<std::string> header;
    std::optional<std::string> body;
    double expected;
  } cases[] = {
      {"120", std::nullopt, now + 120'000},
      {" 1.5\n", std::nullopt, now + 1'500},
      {"0", std::nullopt, now},
      {"-3", R"({"retryAfterSeconds": 30})", now + 30'000},
      {"Wed, 21 Oct 2015 07:28:00 GMT", R"({"retryAfterSeconds": 30})", now + 30'000},
      {"12abc", std::nullopt, 0},
      {std::nullopt, R"({"moreInfo": {"retryAfterSeconds": 5}, "retryAfterSeconds": 30})", now + 5'000},
      {std::nullopt, R"({"moreInfo": {"retryAfterSeconds": -1}, "retryAfterSeconds": 30})", 0},
      {std::nullopt, R"({"moreInfo": {"retryAfterSeconds": "5"}, "retryAfterSeconds": 30})", now + 30'000},
      {std::nullopt, R"({"moreInfo": {"rateLimitResetAt": 1700000360000}})", 1'700'000'360'000.0},
      {std::nullopt, R"({"rateLimitResetAt": 1600000000000})", 1'600'000'000'000.0},
      {std::nullopt, R"({"moreInfo": 7, "rateLimitResetAt": 42})", 42},
      {std::nullopt, "<html>slow down</html>", 0},
      {std::nullopt, "[1, 2]", 0},
      {std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    const std::optional<HttpResponse> response =
        c.header ? std::optional<HttpResponse>(withRetryAfter(*c.header)) : std::nullopt;
    EXPECT_DOUBLE_EQ(ServiceClient::retryAfterDeadline(c.body, response, now), c.expected)
        << c.header.value_or("-") << " / " << c.body.value_or("-");
  }
}

TEST(RemainingBlockSeconds, RoundsUpAndStaysWithinADay) {
  const std::pair<double, std::int64_t> cases[] = {{1'500, 2}, {120'000, 120}, {0, 0}, {-5'000, 0}, {1, 1},
                                                   {200'000'000, 86'400}, {INFINITY, 0}, {NAN, 0}};
  for (const auto& [ahead, seconds] : cases)
    EXPECT_EQ(ServiceClient::remainingBlockSeconds(1e12 + ahead, 1e12), seconds) << ahead;
}

class RateLimit : public ClientTest {
 protected:
  double windowSeconds() { return (ServiceClient::remoteBlockState().untilMs - nowMs()) / 1000; }
  static double nowMs() {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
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
      EXPECT_EQ(ServiceClient::remoteBlockState().untilMs, 0) << c.body;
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
  EXPECT_EQ(ServiceClient::remoteBlockState().untilMs, 0);
  EXPECT_FALSE(core->handleRateLimit(500, "{}", std::nullopt).rateLimited);
  EXPECT_FALSE(core->handleRateLimit(std::nullopt, std::nullopt, std::nullopt).rateLimited);
}

TEST_F(RateLimit, AShorterSecondWindowNeverShortensTheFirst) {
  core->handleRateLimit(429, R"({"error":"first","message":"long"})", withRetryAfter("300"));
  const double until = ServiceClient::remoteBlockState().untilMs;
  core->handleRateLimit(429, R"({"error":"second","message":"short"})", withRetryAfter("10"));
  auto state = ServiceClient::remoteBlockState();
  EXPECT_EQ(state.untilMs, until);
  EXPECT_EQ(state.error, "first");
  EXPECT_EQ(state.message, "long");
  core->handleRateLimit(429, R"({"error":"third"})", withRetryAfter("600"));
  state = ServiceClient::remoteBlockState();
  EXPECT_GT(state.untilMs, until);
  EXPECT_EQ(state.error, "third");
  EXPECT_EQ(state.message, "Too many requests");
  // A 429 without timing keeps the window but, with no window open, still takes its texts.
  ServiceClient::resetRemoteBlock();
  core->handleRateLimit(429, R"({"error":"untimed","message":"m"})", std::nullopt);
  state = ServiceClient::remoteBlockState();
  EXPECT_EQ(state.untilMs, 0);
  EXPECT_EQ(state.error, "untimed");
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
