// The statistics queue end to end: batches to the local update service, retries, drops, the
// pending-statistics file, teardown and a restart of the process.
#include "updater/testing/ClientTestSupport.h"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <set>
#include <thread>

using namespace updater;
using namespace updater::test;

namespace {

std::vector<std::string> actionsOf(const std::vector<DrovikUpdater::QueuedStatsEvent>& events) {
  std::vector<std::string> actions;
  for (const auto& item : events) actions.push_back(item.event.action.value_or("?"));
  return actions;
}

std::vector<std::string> actionsOf(const json& events) {
  std::vector<std::string> actions;
  for (const auto& event : events)
    if (event.contains("timestamp")) actions.push_back(event.value("action", "?"));
  return actions;
}

std::vector<std::string> names(const std::string& prefix, int from, int to) {
  std::vector<std::string> list;
  for (int i = from; i < to; ++i) list.push_back(prefix + std::to_string(i));
  return list;
}

}  // namespace

class StatsQueue : public ClientTest {
 protected:
  std::atomic<int> sent{0};
  std::atomic<int> sentOffMain{0};

  void SetUp() override {
    ClientTest::SetUp();
    core->setStatsUrl(service.url("/stats"));
  }
  std::function<void()> counter() {
    return [this] {
      ++sent;
      if (!platform::dispatch::isMainThread()) ++sentOffMain;
    };
  }
  void flushNow() {
    platform::dispatch::mainQueue().sync([&] { core->flushStats(); });
  }
  // Holds every flush back, so the queue can be arranged without a batch leaving meanwhile.
  static void holdFlushes() { ServiceClient::storeRemoteBlock("test", "held", 60'000); }
  std::vector<std::string> waiting() {
    auto all = core->inFlightStats();
    auto queued = core->queuedStats();
    all.insert(all.end(), queued.begin(), queued.end());
    return actionsOf(all);
  }
  json pendingFile() { return json::parse(readFile(core->pendingStatsFile()), nullptr, false); }
};

TEST_F(StatsQueue, WithoutAStatsUrlNothingIsQueuedAndNoTimerIsMade) {
  core->setStatsUrl("");
  core->sendStats("app_moved_to_foreground");
  mainLoop.drain();
  EXPECT_TRUE(core->queuedStats().empty());
  EXPECT_FALSE(core->hasStatsFlushTimer());
}

TEST_F(StatsQueue, QueuedEventsGoOutAsOneBatchAndOnSentRunsOnMainAfterwards) {
  core->setVersionBuild("");  // the builtin bundle without a version reads as "builtin"
  for (const auto& action : names("e", 0, 5)) core->sendStats(action, std::nullopt, std::nullopt, std::nullopt, counter());
  ASSERT_TRUE(eventually([&] { return core->hasStatsFlushTimer(); }));
  ASSERT_TRUE(eventually([&] { return sent == 5; }));
  const json batches = service.batches();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(actionsOf(batches[0]), names("e", 0, 5));
  const json& first = batches[0][0];
  EXPECT_EQ(first["version_name"], "builtin");
  EXPECT_EQ(first["old_version_name"], "");
  EXPECT_FALSE(first.contains("metadata"));
  EXPECT_TRUE(first["timestamp"].is_number_integer());
  EXPECT_EQ(service.lastRequest("/stats")["headers"]["Content-Type"], "application/json");
  EXPECT_EQ(sentOffMain.load(), 0);
  EXPECT_TRUE(logged("Stats batch sent successfully"));
  EXPECT_TRUE(loggedExactly("Sent 5 events"));
  EXPECT_TRUE(eventually([&] { return !fs::exists(core->pendingStatsFile()); }));
}

TEST_F(StatsQueue, TemporaryFailuresPutTheBatchBackAndItIsSentLater) {
  const struct {
    std::string name;
    json sw;  // on /stats; null: the statistics URL refuses connections
    std::string log;
  } cases[] = {
      {"408", {{"mode", "status"}, {"status", 408}}, "Retrying later, response code: 408"},
      {"429", {{"mode", "429"}}, "Received 429 (too_many_requests)"},
      {"500", {{"mode", "status"}, {"status", 500}}, "Retrying later, response code: 500"},
      {"503", {{"mode", "status"}, {"status", 503}, {"body", "down"}}, "Retrying later, response code: 503"},
      {"refused", nullptr, "Error sending stats batch"},
      {"empty200", {{"mode", "empty"}}, "Error: zero byte resource"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.reset();
    capture.clear();
    sent = 0;
    if (c.sw.is_null()) {
      core->setStatsUrl("http://127.0.0.1:1/stats");
    } else {
      json sw = c.sw;
      sw["path"] = "/stats";
      service.setSwitch(sw);
    }
    core->sendStats(c.name, std::nullopt, std::nullopt, std::nullopt, counter());
    flushNow();
    ASSERT_TRUE(eventually([&] { return logged(c.log); }));
    ASSERT_TRUE(eventually([&] { return waiting() == std::vector<std::string>{c.name}; }));
    EXPECT_EQ(sent.load(), 0);
    const json kept = pendingFile();  // the returned batch is on disk too
    ASSERT_TRUE(kept.is_array());
    EXPECT_EQ(actionsOf(kept), std::vector<std::string>{c.name});

    service.reset();
    core->setStatsUrl(service.url("/stats"));
    ASSERT_TRUE(eventually([&] {
      flushNow();
      return sent == 1;
    }));
    EXPECT_EQ(actionsOf(service.events()), std::vector<std::string>{c.name});
    EXPECT_TRUE(waiting().empty());
  }
}

// While the service is down, each try waits a pause that doubles up to the longest, and each
// failed try is one error line (not one a second). A batch that goes out ends the pauses.
TEST_F(StatsQueue, ADeadServiceIsTriedAfterGrowingPausesWithOneLinePerTry) {
  using namespace std::chrono;
  core->settings().setStatsRetryPauses({seconds(1), seconds(2)});
  core->setStatsUrl("http://127.0.0.1:1/stats");  // nothing listens there
  const auto errorLines = [&] {
    const auto lines = capture.messages();
    return std::count_if(lines.begin(), lines.end(),
                         [](const std::string& line) { return line.ends_with("Error sending stats batch"); });
  };
  const auto pausesLogged = [&] {
    std::vector<std::string> pauses;
    const std::string lead = "Next stats try in ";
    for (const auto& line : capture.messages())
      if (const auto at = line.find(lead); at != std::string::npos) pauses.push_back(line.substr(at + lead.size()));
    return pauses;
  };
  core->sendStats("down");
  // When each error line appeared: a lower bound of each gap holds on any machine.
  std::vector<steady_clock::time_point> seen;
  const auto deadline = steady_clock::now() + minutes(1);
  while (seen.size() < 4 && steady_clock::now() < deadline) {
    while (static_cast<std::size_t>(errorLines()) > seen.size()) seen.push_back(steady_clock::now());
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(static_cast<std::size_t>(errorLines()), seen.size()) << "one line per try";
  // Each pause is drawn from half of its step to all of it: 1 s, then 2 s, then 2 s at the longest.
  const std::int64_t step[] = {1000, 2000, 2000};
  const auto pauses = pausesLogged();
  ASSERT_GE(pauses.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const std::int64_t pause = std::stoll(pauses[i]);
    EXPECT_GE(pause, step[i] / 2) << pauses[i];
    EXPECT_LE(pause, step[i]) << pauses[i];
    EXPECT_GE(duration_cast<milliseconds>(seen[i + 1] - seen[i]).count(), pause - 100) << "gap " << i;
  }

  core->setStatsUrl(service.url("/stats"));
  ASSERT_TRUE(eventually([&] { return actionsOf(service.events()) == std::vector<std::string>{"down"}; }));
  capture.clear();
  core->setStatsUrl("http://127.0.0.1:1/stats");
  core->sendStats("down again");
  ASSERT_TRUE(eventually([&] { return !pausesLogged().empty(); }));
  EXPECT_LE(std::stoll(pausesLogged().front()), 1000) << "the pauses start over after a batch went out";
}

// Devices that one outage failed together do not come back together: the pauses of one step differ.
TEST_F(StatsQueue, PausesOfOneStepAreSpreadOverItsLowerHalf) {
  core->settings().setStatsRetryPauses({std::chrono::milliseconds(200), std::chrono::milliseconds(200)});
  core->setStatsUrl("http://127.0.0.1:1/stats");  // nothing listens there
  core->sendStats("down");
  std::set<std::int64_t> pauses;
  const std::string lead = "Next stats try in ";
  ASSERT_TRUE(eventually([&] {
    flushNow();
    for (const auto& line : capture.messages())
      if (const auto at = line.find(lead); at != std::string::npos) pauses.insert(std::stoll(line.substr(at + lead.size())));
    return pauses.size() >= 3;
  })) << testing::PrintToString(pauses);
  EXPECT_GE(*pauses.begin(), 100);
  EXPECT_LE(*pauses.rbegin(), 200);
}

// A refusal that says when to come back is not tried before then: Retry-After in seconds or as an
// HTTP date in any of its forms, a day at most; one that does not read leaves the pause as it is.
TEST_F(StatsQueue, ARefusalsRetryAfterIsWaitedAtTheLeast) {
  using namespace std::chrono;
  core->settings().setStatsRetryPauses({milliseconds(200), milliseconds(200)});
  // An HTTP date `ahead` of the moment its case runs.
  const auto date = [](const char* format, seconds ahead) {
    return [format, ahead] {
      const std::time_t when = system_clock::to_time_t(system_clock::now() + ahead);
      std::tm fields{};
      gmtime_r(&when, &fields);
      char text[64];
      std::strftime(text, sizeof text, format, &fields);  // the C locale's names are the HTTP ones
      return std::string(text);
    };
  };
  const auto text = [](const char* value) { return [value] { return std::string(value); }; };
  struct Case {
    const char* name;
    int status;
    std::function<std::string()> retryAfter;
    std::int64_t least, most;  // the pause logged, in ms
  };
  const Case cases[] = {
      {"503, seconds", 503, text("3"), 3000, 3000},
      {"503, a date", 503, date("%a, %d %b %Y %H:%M:%S GMT", seconds(4)), 2900, 4000},
      {"429, a date", 429, date("%a, %d %b %Y %H:%M:%S GMT", seconds(4)), 2900, 4000},
      {"500, the obsolete date form", 500, date("%A, %d-%b-%y %H:%M:%S GMT", seconds(4)), 2900, 4000},
      {"503, the date form of C", 503, date("%a %b %e %H:%M:%S %Y", seconds(4)), 2900, 4000},
      {"503, a date gone by", 503, date("%a, %d %b %Y %H:%M:%S GMT", -seconds(60)), 100, 200},
      {"503, no date nor number", 503, text("soon"), 100, 200},
      {"503, longer than a day", 503, text("99999999999"), 86'400'000, 86'400'000},  // last: nothing is sent after it
  };
  std::mutex mutex;
  std::vector<steady_clock::time_point> requests;
  int status = 0;
  std::string retryAfter;
  CustomServer stats;
  stats.server.Post("/stats", [&](const httplib::Request&, httplib::Response& response) {
    std::lock_guard lock(mutex);
    requests.push_back(steady_clock::now());
    if (requests.size() == 1) {
      response.status = status;
      response.set_header("Retry-After", retryAfter);
      response.set_content("{}", "application/json");
    } else {
      response.set_content("{}", "application/json");
    }
  });
  stats.start();
  core->setStatsUrl(stats.url("/stats"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mutex);
      requests.clear();
      status = c.status;
      retryAfter = c.retryAfter();
    }
    ServiceClient::resetRemoteBlock();
    capture.clear();
    sent = 0;
    core->sendStats(c.name, std::nullopt, std::nullopt, std::nullopt, counter());
    flushNow();
    const std::string lead = "Next stats try in ";
    std::optional<std::int64_t> pause;
    ASSERT_TRUE(eventually([&] {
      for (const auto& line : capture.messages())
        if (const auto at = line.find(lead); at != std::string::npos) pause = std::stoll(line.substr(at + lead.size()));
      return pause.has_value();
    }));
    EXPECT_GE(*pause, c.least) << retryAfter;
    EXPECT_LE(*pause, c.most) << retryAfter;
    if (c.least >= 86'400'000) break;
    ASSERT_TRUE(eventually([&] { return sent == 1; }));
    std::lock_guard lock(mutex);
    ASSERT_GE(requests.size(), 2u);  // a first 429 also sends its one rate-limit statistic
    EXPECT_GE(duration_cast<milliseconds>(requests.back() - requests.front()).count(), *pause - 100)
        << "tried again too soon";
  }
}

TEST_F(StatsQueue, AReturnedBatchGoesInFrontOfNewerEvents) {
  service.setSwitch({{"path", "/stats"}, {"mode", "status"}, {"status", 503}, {"times", 1}});
  for (const auto& action : names("a", 0, 3)) core->sendStats(action);
  flushNow();
  holdFlushes();  // the batch is out; nothing else leaves until released
  ASSERT_TRUE(eventually([&] { return logged("Retrying later, response code: 503"); }));
  core->sendStats("b0");
  core->sendStats("b1");
  EXPECT_EQ(actionsOf(core->queuedStats()), (std::vector<std::string>{"a0", "a1", "a2", "b0", "b1"}));
  // The next tick, while the window is open, only defers.
  ASSERT_TRUE(eventually([&] { return logged("Deferring stats flush until Retry-After expires."); }));
  EXPECT_EQ(actionsOf(service.events()), (std::vector<std::string>{}));
  ServiceClient::resetRemoteBlock();
  flushNow();
  ASSERT_TRUE(eventually([&] { return actionsOf(service.events()).size() == 5; }));
  EXPECT_EQ(actionsOf(service.events()), (std::vector<std::string>{"a0", "a1", "a2", "b0", "b1"}));
}

TEST_F(StatsQueue, RequeueKeepsTheNewest200WithTheReturnedEventsFirst) {
  holdFlushes();
  for (const auto& action : names("new", 0, 100)) core->sendStats(action);
  std::vector<DrovikUpdater::QueuedStatsEvent> returned;
  for (const auto& action : names("old", 0, 150)) {
    DrovikUpdater::QueuedStatsEvent item;
    item.event.action = action;
    returned.push_back(item);
  }
  core->requeueInFlight(returned);
  const auto queued = actionsOf(core->queuedStats());
  ASSERT_EQ(queued.size(), 200u);
  EXPECT_EQ(queued.front(), "old50");
  EXPECT_EQ(queued[99], "old149");
  EXPECT_EQ(queued[100], "new0");
  EXPECT_EQ(queued.back(), "new99");
  EXPECT_EQ(actionsOf(pendingFile()).size(), 200u);
}

TEST_F(StatsQueue, PermanentFailuresDropTheBatchWithoutOnSent) {
  for (int status : {400, 401, 404}) {
    SCOPED_TRACE(status);
    capture.clear();
    service.setSwitch({{"path", "/stats"}, {"mode", "status"}, {"status", status}});
    core->sendStats("lost", std::nullopt, std::nullopt, std::nullopt, counter());
    flushNow();
    ASSERT_TRUE(eventually([&] { return logged("Dropping stats batch after permanent error"); }));
    EXPECT_TRUE(loggedExactly("Response code: " + std::to_string(status)));
    EXPECT_TRUE(eventually([&] { return waiting().empty() && !fs::exists(core->pendingStatsFile()); }));
    // The answer is handled on the main queue, its log line first: once the queue has run a task
    // after it, the handler is over.
    platform::dispatch::mainQueue().sync([] {});
    EXPECT_EQ(sent.load(), 0);
  }
}

TEST_F(StatsQueue, A204WithoutBodyIsSuccess) {
  service.setSwitch({{"path", "/stats"}, {"mode", "noContent"}});
  core->sendStats("quiet", std::nullopt, std::nullopt, std::nullopt, counter());
  flushNow();
  ASSERT_TRUE(eventually([&] { return sent == 1; }));
  EXPECT_TRUE(waiting().empty());
}

TEST_F(StatsQueue, ARateLimitedBatchWaitsForTheWindow) {
  service.setSwitch({{"path", "/stats"}, {"mode", "429"}, {"retryAfter", 1}, {"times", 1}});
  core->sendStats("patient", std::nullopt, std::nullopt, std::nullopt, counter());
  flushNow();
  ASSERT_TRUE(eventually([&] { return ServiceClient::isRemotelyBlocked(); }));
  EXPECT_EQ(waiting(), std::vector<std::string>{"patient"});
  flushNow();
  EXPECT_TRUE(logged("Deferring stats flush until Retry-After expires."));
  ASSERT_TRUE(eventually([&] { return sent == 1; }));  // the next tick after the window
  EXPECT_EQ(actionsOf(service.events()), std::vector<std::string>{"patient"});
}

TEST_F(StatsQueue, RestoringStopsAt200AndABadFileIsIgnoredUntilTheNextWrite) {
  holdFlushes();
  nlohmann::ordered_json file = nlohmann::ordered_json::array();
  for (int i = 0; i < 200; ++i) {
    StatsEvent event;
    event.action = "f" + std::to_string(i);
    event.timestamp = i;
    file.push_back(event.encode());
  }
  writeFile(core->pendingStatsFile(), file.dump());
  for (const auto& action : names("q", 0, 150)) core->sendStats(action);
  core->restorePendingStats();
  const auto queued = actionsOf(core->queuedStats());
  ASSERT_EQ(queued.size(), 200u);
  EXPECT_EQ(queued[149], "q149");
  EXPECT_EQ(queued[150], "f0");
  EXPECT_EQ(queued.back(), "f49");
  EXPECT_TRUE(loggedExactly("Restored 200 pending stats events"));
  EXPECT_FALSE(core->queuedStats()[150].onSent);

  for (const std::string& bad :
       std::vector<std::string>{"not json", R"([{"action":"x"}])", R"({"timestamp":1})", std::string(300, '[')}) {
    writeFile(core->pendingStatsFile(), bad);
    core->restorePendingStats();
    EXPECT_EQ(core->queuedStats().size(), 200u);
    EXPECT_EQ(readFile(core->pendingStatsFile()), bad);  // left alone
  }
  core->persistStatsQueue(false);
  EXPECT_EQ(actionsOf(pendingFile()).size(), 200u);
}

TEST_F(StatsQueue, AFailedWriteIsLoggedAndLeavesTheQueueAlone) {
  holdFlushes();
  core->sendStats("kept");
  fs::create_directories(core->pendingStatsFile());  // nothing can be renamed over a folder
  core->persistStatsQueue(false);
  EXPECT_TRUE(logged("Failed to persist stats queue"));
  EXPECT_EQ(actionsOf(core->queuedStats()), std::vector<std::string>{"kept"});
  EXPECT_FALSE(fs::exists(core->pendingStatsFile().string() + ".tmp"));
  fs::remove(core->pendingStatsFile());
}

TEST_F(StatsQueue, TeardownWritesTheUnansweredBatchThenTheQueueAndALateAnswerChangesNothing) {
  service.setSwitch({{"path", "/stats"}, {"mode", "stall"}});
  core->sendStats("out", std::nullopt, std::nullopt, std::nullopt, counter());
  flushNow();
  ASSERT_TRUE(eventually([&] { return service.requestCount("/stats") == 1; }));
  core->sendStats("behind");
  core->shutdown();
  EXPECT_FALSE(core->hasStatsFlushTimer());
  EXPECT_EQ(actionsOf(pendingFile()), (std::vector<std::string>{"out", "behind"}));
  EXPECT_FALSE(fs::exists(core->pendingStatsFile().string() + ".tmp"));
  core->sendStats("after");
  service.reset();  // the stalled batch is answered now, too late
  EXPECT_TRUE(holdsFor([&] { return sent == 0; }, 500ms));
  EXPECT_EQ(actionsOf(core->inFlightStats()), std::vector<std::string>{"out"});
  EXPECT_EQ(actionsOf(pendingFile()), (std::vector<std::string>{"out", "behind"}));
  core->shutdown();  // again: the same forced write
  EXPECT_EQ(actionsOf(pendingFile()), (std::vector<std::string>{"out", "behind"}));
}

// Run by EventsSurviveARestartThroughThePendingFile in a child process: queues events against a
// stalled service, tears the core down with one batch unanswered, and leaves without cleaning up.
TEST(StatsRestartChild, QueueAndStopWithABatchInFlight) {
  const char* base = std::getenv("DROVIK_STATS_CHILD_BASE");
  const char* url = std::getenv("DROVIK_STATS_CHILD_URL");
  if (!base || !url) GTEST_SKIP() << "run by the restart test";
  platform::log::Capture quiet;
  platform::dispatch::MainLoopThread mainLoop;
  auto box = std::make_unique<TestContainer>(fs::path(base));
  auto core = box->makeCore();
  core->setStatsUrl(url);
  for (const auto& action : names("first", 0, 3)) core->sendStats(action);
  platform::dispatch::mainQueue().sync([&] { core->flushStats(); });
  for (const auto& action : names("second", 0, 2)) core->sendStats(action);
  core->shutdown();
  box.reset();  // its own (empty) temporary folder; the files stay under `base`
  // The batch thread still waits for the stalled answer; the process ends as a killed app would.
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST_F(StatsQueue, EventsSurviveARestartThroughThePendingFile) {
  TempDir base;
  // The child's batch goes to a path of its own: released later, it must not count as received.
  service.setSwitch({{"path", "/stalled-stats"}, {"mode", "stall"}});
  const int status = runChildTest("StatsRestartChild.QueueAndStopWithABatchInFlight",
                                  {{"DROVIK_STATS_CHILD_BASE", base.path.string()},
                                   {"DROVIK_STATS_CHILD_URL", service.url("/stalled-stats")}});
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  service.reset();

  TestContainer restarted{base.path};
  auto next = restarted.makeCore();
  next->setStatsUrl(service.url("/stats"));
  const auto file = json::parse(readFile(next->pendingStatsFile()));
  EXPECT_EQ(actionsOf(file), (std::vector<std::string>{"first0", "first1", "first2", "second0", "second1"}));
  next->restorePendingStats();
  ASSERT_TRUE(eventually([&] { return actionsOf(service.events()).size() == 5; }));
  EXPECT_EQ(actionsOf(service.events()), (std::vector<std::string>{"first0", "first1", "first2", "second0", "second1"}));
  EXPECT_TRUE(eventually([&] { return !fs::exists(next->pendingStatsFile()); }));
  next->shutdown();
  EXPECT_TRUE(eventually([&] { return next.use_count() == 1; }));
}
