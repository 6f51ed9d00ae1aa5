// The blocking transport and the session under it, against real HTTP on 127.0.0.1.
#include "updater/testing/ClientTestSupport.h"
#include "updater/client/UserAgent.h"

#include <platform/Log.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <stdexcept>

using namespace updater;
using namespace updater::test;

namespace {

// A request whose own time-out only a test of time-outs reaches.
HttpRequest get(const std::string& url, double timeout = 60) {
  HttpRequest request;
  request.url = url;
  // Method, headers and body stay at the defaults of HttpRequest, so a request made here carries
  // no User-Agent of its own. Tests that need a header, a POST or a body set them on the returned
  // value.
  request.timeoutSeconds = timeout;
  return request;
}

}  // namespace

// Each part is cleaned on its own and then joined. The arguments come as app, version, system,
// while the text puts the version first: product/version (app) ios/system.
TEST(UserAgent, PartsAreCleanedToHeaderOctetsAndNeverEmpty) {
  EXPECT_EQ(buildUserAgent("com.example.app", "8.51.14", "17.5"), "HalvioUpdater/8.51.14 (com.example.app) ios/17.5");
  // Inputs are raw UTF-8 bytes. The literal for U+0085 is split before its "b" because a hex
  // escape takes every hex digit that follows: "\x85b" would be read as one escape and not as a
  // byte and a letter.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unknown"},
      {"   ", "unknown"},
      {"\t\n", "unknown"},
      {"app\xF0\x9F\x98\x80", "app"},         // U+1F600 dropped
      {"caf\xC3\xA9", "caf\xC3\xA9"},         // U+00E9 stays
      {"a\tb", "ab"},                          // a tab is dropped, not replaced
      {"a\xC2\x85" "b", "ab"},                 // U+0085 (a C1 control) dropped
      {"\xC2\xA0 x \xC2\xA0", "x"},            // no-break spaces trimmed like spaces
      {"x\x7F" "y", "xy"},                     // DEL dropped
      {"\xFF\xFEok", "ok"},                    // bytes that are not UTF-8 dropped
      {"\xE2\x80\x8B", "unknown"},             // only a zero-width space: nothing left
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(sanitizeUserAgentPart(input), expected) << input;
  // Blank and empty parts both become "unknown". CR and LF are dropped without a space in their
  // place, so what followed them stays inside the same header value instead of starting a new
  // line.
  EXPECT_EQ(buildUserAgent(" ", "", "6.1\r\nX-Injected: 1"), "HalvioUpdater/unknown (unknown) ios/6.1X-Injected: 1");
}

// The wait is max(time-out + 5, 10): 20 gives 25, 5.5 gives 10.5, and 3 would give 8, so the floor
// of 10 applies. Zero, negative and NaN time-outs end at the floor too. NaN needs care because
// comparisons with it are false. The message shows whole seconds, so 10.5 reads as "10s".
TEST(RequestDeadline, IsTheTimeOutPlusFiveSecondsButAtLeastTen) {
  const struct {
    double timeout;
    double wait;
    const char* message;
  } cases[] = {
      {20, 25, "getLatest timed out after 25s"}, {3, 10, "getLatest timed out after 10s"},
      {5, 10, "getLatest timed out after 10s"},  {0, 10, "getLatest timed out after 10s"},
      {5.5, 10.5, "getLatest timed out after 10s"}, {-40, 10, "getLatest timed out after 10s"},
      {NAN, 10, "getLatest timed out after 10s"},  {1e300, 1e300, nullptr},
  };
  for (const auto& c : cases) {
    const double wait = ServiceClient::requestWaitSeconds(c.timeout);
    EXPECT_DOUBLE_EQ(wait, c.wait) << c.timeout;
    // The 1e300 case has no expected text, since its number would run to 301 digits. At that size
    // adding 5 does not change a double, so the expected wait equals the time-out.
    if (c.message) {
      EXPECT_EQ(ServiceClient::timedOutMessage("getLatest", wait), c.message) << c.timeout;
    }
  }
  // 1e19 is above the largest signed 64-bit integer, about 9.22e18, so converting the wait to such
  // an integer would be undefined. The text has to come out with all its digits.
  EXPECT_EQ(ServiceClient::timedOutMessage("x", 1e19), "x timed out after 10000000000000000000s");
}

class Transport : public ClientTest {};

TEST_F(Transport, BuildRequestSetsHeadersAndRefusesBodiesThatAreNotJsonObjects) {
  core->setTimeout(7.5);
  const auto plain = core->buildRequest("http://h/x", "GET", std::nullopt);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->timeoutSeconds, 7.5);
  // The header was not set by the test, so it comes from buildRequest. The lower-case name checks
  // that the lookup ignores case, as HTTP header names do.
  EXPECT_EQ(plain->header("user-agent"), "HalvioUpdater/8.51.14 (com.example.app) ios/" + core->versionOs());
  EXPECT_FALSE(plain->header("Accept"));
  EXPECT_FALSE(plain->body);

  // An ordered_json keeps the order of insertion, so "b" stays before "a" in the body. A plain
  // json object would sort its keys and send "a" first.
  const auto posted = core->buildRequest("http://h/x", "POST", nlohmann::ordered_json{{"b", 1}, {"a", "t"}});
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->body, R"({"b":1,"a":"t"})");
  EXPECT_EQ(posted->header("Content-Type"), "application/json");
  EXPECT_EQ(posted->header("Accept"), "application/json");

  // The JSON library writes NaN as null, which would change the value silently, so the body is
  // refused instead, even with the NaN nested inside an array.
  EXPECT_FALSE(core->buildRequest("http://h/x", "POST", nlohmann::ordered_json{{"n", {1.0, NAN}}}));
  EXPECT_TRUE(loggedExactly("Invalid JSON body for POST http://h/x"));
  // An empty array is valid JSON, but the body has to be an object at the top.
  EXPECT_FALSE(core->buildRequest("http://h/y", "PUT", nlohmann::ordered_json::array()));
  EXPECT_TRUE(loggedExactly("Invalid JSON body for PUT http://h/y"));
  // This body is an object, so it passes the shape check and fails at the encoding step: 0xFF is
  // not valid UTF-8 and the library throws when it dumps it. Hence the different log text.
  EXPECT_FALSE(core->buildRequest("http://h/z", "POST", nlohmann::ordered_json{{"t", "\xFF"}}));
  EXPECT_TRUE(loggedExactly("Error encoding request body for POST http://h/z"));
}

TEST_F(Transport, EveryStatusArrivesWithItsBodyAndOnlyAnEmptyNon204BodyIsAnError) {
  const struct {
    json sw;
    int status;
    bool error;
    std::string bodyPart;
  } cases[] = {
      {{{"mode", "429"}, {"retryAfter", 0}}, 429, false, "too_many_requests"},
      {{{"mode", "status"}, {"status", 500}}, 500, false, "server_error"},
      {{{"mode", "status"}, {"status", 404}, {"body", "<html>gone</html>"}}, 404, false, "gone"},
      {{{"mode", "empty"}}, 200, true, ""},
      {{{"mode", "noContent"}}, 204, false, ""},
  };
  for (const auto& c : cases) {
    // The table is const, so the switch is copied before the path is added to it.
    json sw = c.sw;
    sw["path"] = "/stats";
    service.setSwitch(sw);
    const auto request = core->buildRequest(service.url("/stats"), "POST", nlohmann::ordered_json::object());
    const auto r = core->performRequestBlocking(*request, "test");
    ASSERT_TRUE(r.response) << sw;
    EXPECT_EQ(r.response->statusCode, c.status);
    EXPECT_FALSE(r.timedOut);
    ASSERT_TRUE(r.data);
    // Data is present even when the body is empty. Searching for an empty bodyPart finds position
    // 0 in any string, so for the two cases without a body this line checks nothing more.
    EXPECT_NE(r.data->find(c.bodyPart), std::string::npos);
    // Statuses such as 429, 404 and 500 are answers, not transport errors: judging them is left to
    // the caller. An empty 200 is an error, while an empty 204 is not, as that status has no body
    // by definition.
    EXPECT_EQ(r.error.has_value(), c.error) << sw;
    if (c.error) {
      EXPECT_EQ(r.error->code, HttpError::zeroByteResource);
    }
  }
}

TEST_F(Transport, AServerThatNeverAnswersTimesOutAtTheDeadlineAndTheLateAnswerChangesNothing) {
  service.setSwitch({{"path", "/updates"}, {"mode", "stall"}});
  // Replaces the wait worked out from the time-out, which is never below 10 s, so the deadline
  // passes after 0.4 s. The log shows whole seconds, which is why it reads "after 0s" further
  // down.
  core->settings().setBlockingWaitOverride(0.4);
  const auto request = core->buildRequest(service.url("/updates"), "POST", nlohmann::ordered_json::object());
  const auto started = std::chrono::steady_clock::now();
  const auto r = core->performRequestBlocking(*request, "getLatest");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.response);
  EXPECT_GE(took, 400ms);
  EXPECT_LT(took, 30s);  // the stall itself lasts until the service is reset
  EXPECT_TRUE(loggedExactly("getLatest timed out after 0s"));
  // The stalled request now gets its answer, to nobody: the next request on the session gets its
  // own answer, and the abandoned one is neither handed on nor logged.
  service.reset();
  // A long wait again, so that the second request cannot run out of time on a slow machine and add
  // a "timed out" line of its own. The count below expects exactly the one from the first request.
  core->settings().setBlockingWaitOverride(60);
  const auto next = core->performRequestBlocking(*request, "getLatest");
  EXPECT_FALSE(next.timedOut);
  ASSERT_TRUE(next.response);
  // The first result is still held here: the late answer must not fill it in after the call has
  // returned.
  EXPECT_FALSE(r.response);
  const auto lines = capture.messages();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("timed out") != std::string::npos; }),
            1);
}

TEST_F(Transport, TheRequestsOwnIdleTimeOutEndsItWithErrorMinus1001) {
  service.setSwitch({{"path", "/updates"}, {"mode", "stall"}});
  // Two clocks run: the transfer's own 0.3 s and the caller's wait, max(0.3 + 5, 10) = 10 s. The
  // shorter one ends the request, and the bound of 2 s below shows that it was not the wait.
  core->setTimeout(0.3);
  const auto request = core->buildRequest(service.url("/updates"), "POST", nlohmann::ordered_json::object());
  const auto started = std::chrono::steady_clock::now();
  const auto r = core->performRequestBlocking(*request, "getLatest");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE(r.timedOut);  // the wait did not run out: the transfer reported its own time-out
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, -1001);
  EXPECT_TRUE(r.error->isTimedOut());
}

TEST_F(Transport, MalformedAnswersEndAsErrorsNeverAsCrashes) {
  // Three ways for an answer to break: text without a status line, no bytes at all, and a body
  // that stops early. The last promises 100 bytes and holds 11, so its status 200 has already
  // arrived and is reported together with the error.
  RawPeer noStatusLine("this is not http\r\n\r\n{}");
  RawPeer nothing("");
  RawPeer cutShort("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"version\":");
  const struct {
    std::string url;
    int code;
    int status;  // 0: no response
  } cases[] = {
      {noStatusLine.url(), HttpError::badServerResponse, 0},
      {nothing.url(), HttpError::networkConnectionLost, 0},
      {cutShort.url(), HttpError::networkConnectionLost, 200},
      {"http://127.0.0.1:1/", HttpError::cannotConnectToHost, 0},
      {"file:///etc/hostname", HttpError::unsupportedURL, 0},
      {"ftp://127.0.0.1/x", HttpError::unsupportedURL, 0},
      {"not a url", HttpError::badURL, 0},
  };
  // All cases share the core's session, so a broken answer must not disturb the requests after it.
  // The last four need no peer: a port that refuses, two schemes that are not supported and a text
  // that is no URL.
  for (const auto& c : cases) {
    const auto r = core->performRequestBlocking(get(c.url), "test");
    ASSERT_TRUE(r.error) << c.url;
    EXPECT_EQ(r.error->code, c.code) << c.url << ": " << r.error->description;
    EXPECT_EQ(r.response ? r.response->statusCode : 0, c.status) << c.url;
    EXPECT_FALSE(r.timedOut);
  }
}

TEST_F(Transport, RedirectsAreFollowedOnlyToHttpAndHttps) {
  CustomServer peer;
  // Following this redirect would let a server make the client read a local file, so the scheme
  // has to be checked on redirect targets as well as on the first URL.
  peer.server.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/hostname");
  });
  peer.server.Get("/to-service", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(service.url("/channel_self"));
  });
  peer.start();
  const auto refused = core->performRequestBlocking(get(peer.url("/to-file")), "test");
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->code, HttpError::unsupportedURL);
  const auto followed = core->performRequestBlocking(get(peer.url("/to-service")), "test");
  EXPECT_FALSE(followed.error);
  ASSERT_TRUE(followed.response);
  EXPECT_EQ(followed.response->statusCode, 200);
  // The response carries the URL that finally answered, not the one asked for. Here the redirect
  // also leads to another server.
  EXPECT_EQ(followed.response->url, service.url("/channel_self"));
}

TEST_F(Transport, AHugeBodyFailsWithoutBeingKept) {
  CustomServer peer;
  peer.server.Get("/huge", [](const httplib::Request&, httplib::Response& res) {
    // The content provider runs after this handler has returned, so the lambda holds the block
    // through a shared pointer. A local string would be gone by then.
    auto chunk = std::make_shared<std::string>(1 << 20, ' ');
    res.set_chunked_content_provider("application/json", [chunk](size_t offset, httplib::DataSink& sink) {
      // The test is "greater than", so a block still goes out at offset 64 MiB exactly: 65 blocks
      // of 1 MiB, 65 MiB in all. The client has to give up before the end of that.
      if (offset > (64u << 20)) {
        sink.done();
        return true;
      }
      return sink.write(chunk->data(), chunk->size());
    });
  });
  peer.start();
  const auto r = core->performRequestBlocking(get(peer.url("/huge")), "test");
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, HttpError::dataLengthExceedsMaximum);
  // The status was received before the body grew too large, so the response stays available, but
  // the part of the body already read is not handed over.
  EXPECT_FALSE(r.data);
  EXPECT_EQ(r.response->statusCode, 200);
}

TEST_F(Transport, TheSessionSendsItsUserAgentAndNoCookies) {
  CustomServer peer;
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // User-Agent, Cookie
  peer.server.Get("/c", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    seen.emplace_back(req.get_header_value("User-Agent"), req.get_header_value("Cookie"));
    res.set_header("Set-Cookie", "session=abc; Path=/");
    res.set_content("{}", "application/json");
  });
  peer.start();
  core->setPluginVersion("9.0.0");  // after the session exists, only built requests carry it
  // Called for its effect: the session is made now and takes its User-Agent from version 9.0.0.
  // The version set next no longer reaches it.
  core->httpSession();
  core->setPluginVersion("9.9.9");
  // This request has no User-Agent header, so the session's own is sent. The one from buildRequest
  // below carries a header with 9.9.9, which takes precedence.
  core->performRequestBlocking(get(peer.url("/c")), "test");
  auto built = core->buildRequest(peer.url("/c"), "GET", std::nullopt);
  core->performRequestBlocking(*built, "test");
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first, "HalvioUpdater/9.0.0 (com.example.app) ios/" + core->versionOs());
  EXPECT_EQ(seen[1].first, "HalvioUpdater/9.9.9 (com.example.app) ios/" + core->versionOs());
  EXPECT_EQ(seen[0].second, "");
  // The first answer set a cookie for the whole host with Path=/, so a session that kept cookies
  // would send it with this second request.
  EXPECT_EQ(seen[1].second, "");
}

TEST_F(Transport, HeaderValuesCannotStartHeadersOfTheirOwn) {
  CustomServer peer;
  std::mutex mutex;
  // A missing header reads as an empty string on the server, the very result expected below.
  // Starting from "unset" makes the test fail if the handler never ran.
  std::string injected = "unset";
  std::string agent;
  peer.server.Get("/h", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    injected = req.get_header_value("X-Injected");
    agent = req.get_header_value("X-Agent");
    res.set_content("{}", "application/json");
  });
  peer.start();
  auto request = get(peer.url("/h"));
  request.setHeader("X-Agent", "a\r\nX-Injected: 1");
  core->performRequestBlocking(request, "test");
  std::lock_guard lock(mutex);
  EXPECT_EQ(injected, "");
  EXPECT_EQ(agent, "aX-Injected: 1");
}

TEST(HttpSessionLimits, NoMoreThanTheLimitOfConnectionsGoToOneHost) {
  CustomServer peer;
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  // Sixteen server threads can take all six requests at once, so the highest count measured is
  // held down by the session's limit of 2 and not by the server.
  peer.server.new_task_queue = [] { return new httplib::ThreadPool(16); };
  peer.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    const int now = ++running;
    int seen = most.load();
    // Raises the maximum without a lock. When another thread changed it first, the failed exchange
    // loads the new value into `seen`, and the loop ends once that value is at least `now`.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(150ms);
    --running;
    res.set_content("{}", "application/json");
  });
  peer.start();
  HttpSession session({"test-agent", 2});
  auto queue = platform::dispatch::makeSerialQueue("test.answers");
  platform::dispatch::Semaphore done;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i)
    session.data(get(peer.url("/slow")), *queue, [&](HttpSession::DataResult r) {
      if (!r.error && r.response && r.response->statusCode == 200) ++ok;
      done.signal();
    });
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(done.waitFor(10s));
  EXPECT_EQ(ok.load(), 6);
  EXPECT_LE(most.load(), 2);
  EXPECT_GE(most.load(), 1);
}

// The threads of this process that carry the session's thread's name.
int sessionThreads() {
  int count = 0;
  // Linux lists one folder per thread here, with the thread's name in "comm". The kernel keeps at
  // most 15 characters of a name, so kWorkerName must fit in them to be found. A thread that ends
  // during the listing reads as an empty name and is not counted.
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name == HttpSession::kWorkerName ? 1 : 0;
  }
  return count;
}

// A session makes its own thread with its first data request: downloads run on their callers'
// threads and never need it.
TEST_F(Transport, ASessionThatOnlyDownloadsMakesNoThreadOfItsOwn) {
  // Counts are compared with this start value, since the fixture may have sessions of its own.
  const int before = sessionThreads();
  {
    HttpSession session({"test-agent", 2});
    TempDir dir;
    const auto result = session.download(get(service.url("/files/index.html")), dir.path / "body", 10s);
    ASSERT_TRUE(result.file);
    EXPECT_EQ(sessionThreads(), before);
    auto queue = platform::dispatch::makeSerialQueue("test.answers");
    platform::dispatch::Semaphore done;
    session.data(get(service.url("/files/index.html")), *queue, [&](HttpSession::DataResult) { done.signal(); });
    ASSERT_TRUE(done.waitFor(10s));
    EXPECT_EQ(sessionThreads(), before + 1);
  }
  // Checked at once, without polling: the session's destructor must not return before its thread
  // has ended.
  EXPECT_EQ(sessionThreads(), before);
}

TEST(HttpSessionLimits, WaitingForAConnectionIsNeitherIdlenessNorAnObstacleToCancelling) {
  CustomServer peer;
  // Half a second per answer, never quiet for long.
  peer.server.Get("/slow", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/json", [](size_t offset, httplib::DataSink& sink) {
      // The offset counts bytes, and each write sends one after 100 ms: five writes, 0.5 s in all.
      if (offset >= 5) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(100ms);
      return sink.write(" ", 1);
    });
  });
  peer.start();
  // With one connection the requests run one after another. The second waits about 0.5 s for its
  // turn, longer than its idle time-out of 0.4 s, so it would fail if waiting counted as idleness.
  // Once running, its gaps of 100 ms are well inside the limit.
  HttpSession session({"test-agent", 1});
  auto queue = platform::dispatch::makeSerialQueue("test.answers");
  platform::dispatch::Semaphore done;
  // Sized beforehand, so each callback writes its own slot and nothing is moved. The semaphore is
  // waited on three times before the slots are read.
  std::vector<std::optional<HttpError>> errors(3);
  for (int i = 0; i < 3; ++i) {
    auto request = get(peer.url("/slow"), 0.4);
    request.setHeader("Accept-Encoding", "identity");  // a compressed answer would arrive all at the end
    auto task = session.data(request, *queue, [&, i](HttpSession::DataResult r) {
      errors[i] = r.error;
      done.signal();
    });
    if (i == 2) task->cancel();  // still waiting behind the others
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(done.waitFor(10s));
  EXPECT_FALSE(errors[0]) << errors[0]->description;
  EXPECT_FALSE(errors[1]) << errors[1]->description;  // waited 0.5 s for its turn: not timed out
  ASSERT_TRUE(errors[2]);
  EXPECT_EQ(errors[2]->code, HttpError::cancelled);
}

TEST(HttpSessionLimits, ACancelledTransferStopsAndStillCompletesOnce) {
  LocalService service;
  service.setSwitch({{"path", "/updates"}, {"mode", "stall"}});
  // The queue, the semaphore and the results are declared outside the block because the second
  // completion may arrive after the session is gone. They have to outlive it.
  auto queue = platform::dispatch::makeSerialQueue("test.answers");
  std::atomic<int> completions{0};
  std::optional<HttpError> error;
  platform::dispatch::Semaphore done;
  {
    HttpSession session({"test-agent", 8});
    HttpRequest request = get(service.url("/updates"), 0);
    request.method = "POST";
    request.body = "{}";
    auto task = session.data(request, *queue, [&](HttpSession::DataResult r) {
      error = r.error;
      ++completions;
      done.signal();
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(task->isStopped());
    task->cancel();
    // The transfer having stopped and its answer having been delivered are two events: the answer
    // still has to pass through the queue, so the semaphore is waited on separately.
    task->waitUntilStopped();
    EXPECT_TRUE(task->isStopped());
    ASSERT_TRUE(done.waitFor(5s));
    // A transfer still running when the session goes is cancelled too.
    session.data(request, *queue, [&](HttpSession::DataResult r) {
      ++completions;
      done.signal();
    });
  }
  // Leaving the block destroyed the session with the second transfer still stalled. Its completion
  // must come all the same. That callback does not set `error`, so the code checked below belongs
  // to the first transfer.
  ASSERT_TRUE(done.waitFor(5s));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code, HttpError::cancelled);
  // Leaves time for a completion delivered twice to show up. Two transfers, one completion each,
  // make 2.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(completions.load(), 2);
}

namespace {

// A queue that cannot take work any more.
class RefusingQueue : public platform::dispatch::Queue {
 public:
  // All three ways of handing over work throw alike, so the test does not depend on which one the
  // session uses.
  void async(platform::dispatch::Task) override { throw std::runtime_error("the queue is gone"); }
  void sync(const platform::dispatch::Task&) override { throw std::runtime_error("the queue is gone"); }
  void asyncAfter(platform::dispatch::Duration, platform::dispatch::Task) override {
    throw std::runtime_error("the queue is gone");
  }
  const std::string& label() const override { return label_; }

 private:
  std::string label_ = "refusing";
};

}  // namespace

// What throws on the session's own thread (here the queue an answer goes to) loses that answer
// alone: the thread goes on and answers the next transfer.
TEST(HttpSessionBoundaries, AQueueThatThrowsLosesItsAnswerAndTheSessionGoesOn) {
  LocalService service;
  HttpSession session({"test-agent", 2});
  RefusingQueue refusing;
  auto queue = platform::dispatch::makeSerialQueue("test.answers");
  platform::log::Capture capture;
  auto lost = session.data(get(service.url("/files/big.bin")), refusing, [](HttpSession::DataResult) {});
  // The callback of this transfer never runs, so there is nothing to signal a semaphore. The task
  // itself must still count as stopped, or this wait would hang.
  lost->waitUntilStopped();
  platform::dispatch::Semaphore done;
  std::optional<int> status;
  session.data(get(service.url("/files/big.bin")), *queue, [&](HttpSession::DataResult r) {
    // On an error there may be no response to look into, so -1 stands in for the status.
    status = r.error ? -1 : r.response->statusCode;
    done.signal();
  });
  ASSERT_TRUE(done.waitFor(10s));
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(capture.contains("handing an HTTP answer to its queue threw: the queue is gone"));
}

// The body is written to a file here, so this fixture adds a server that can send slowly or stall,
// and a temporary folder of its own. TMPDIR is process-wide and is put back after each test.
class Downloads : public ClientTest {
 protected:
  CustomServer peer;
  // Sends `chunks` blocks of 1000 bytes, `gap` apart; after `stallAfter` blocks it stops sending
  // (and holds the connection) until released.
  std::atomic<bool> release{false};
  void serveTrickle(int chunks, std::chrono::milliseconds gap, int stallAfter = -1) {
    peer.server.Get("/trickle", [this, chunks, gap, stallAfter](const httplib::Request&, httplib::Response& res) {
      // The full length is announced at the start, so a body that stops early is recognisably
      // incomplete.
      res.set_content_provider(
          static_cast<size_t>(chunks) * 1000, "application/octet-stream",
          [this, gap, stallAfter](size_t offset, size_t, httplib::DataSink& sink) {
            // The offset gives the block: at offset 3000 the index is 3. With stallAfter = 3,
            // blocks 0 to 2 have gone out, 3000 bytes, before the stall. The default of -1 matches
            // no index, so nothing stalls.
            const int index = static_cast<int>(offset / 1000);
            if (index == stallAfter) {
              while (!release) std::this_thread::sleep_for(10ms);
              return false;
            }
            // No pause before the first block, so n blocks have n - 1 gaps.
            if (index > 0) std::this_thread::sleep_for(gap);
            std::string block(1000, static_cast<char>('a' + index % 26));
            return sink.write(block.data(), block.size());
          });
    });
    peer.start();
  }
  // Downloads go to the system's temporary folder: the test's own one stands for it.
  TempDir temporary;
  std::optional<std::string> earlierTmpdir;
  void SetUp() override {
    // Kept as an optional so that a variable that was not set is removed again afterwards rather
    // than left behind as an empty one.
    if (const char* value = std::getenv("TMPDIR")) earlierTmpdir = value;
    ::setenv("TMPDIR", temporary.path.c_str(), 1);
    ClientTest::SetUp();
  }
  void TearDown() override {
    // Must come first: a handler in a stall loops until this is true, and the server could not
    // finish its work while it does.
    release = true;
    ClientTest::TearDown();
    if (earlierTmpdir) ::setenv("TMPDIR", earlierTmpdir->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
};

TEST_F(Downloads, TheBodyOfAnyStatusIsStreamedToAFreshFileWithRangesAndProgress) {
  HttpRequest request = get(service.url("/files/big.bin"));
  request.setHeader("User-Agent", core->userAgent());
  std::atomic<std::uint64_t> lastProgress{0};
  std::optional<std::uint64_t> expected;
  const auto whole = core->performDownloadBlocking(request, "download 1", [&](std::uint64_t written, auto total) {
    lastProgress = written;
    expected = total;
  });
  ASSERT_TRUE(whole.fileURL);
  EXPECT_EQ(whole.fileURL->parent_path(), temporary.path);
  EXPECT_EQ(readFile(*whole.fileURL), std::string(300000, 'b'));
  EXPECT_EQ(whole.bytesWritten, 300000u);
  EXPECT_EQ(lastProgress.load(), 300000u);
  EXPECT_EQ(expected, 300000u);
  EXPECT_EQ(whole.response->statusCode, 200);
  // Without a destination the file gets a fresh name and belongs to the caller, who has to remove
  // it.
  fs::remove(*whole.fileURL);

  // The file has 300000 bytes, numbered 0 to 299999, so this asks for the last 10. The next range
  // starts at 300000, one past the end, and gets a 416, which again is an answer and not an error.
  request.setHeader("Range", "bytes=299990-");
  const auto tail = core->performDownloadBlocking(request, "download 2");
  ASSERT_TRUE(tail.fileURL);
  EXPECT_EQ(tail.response->statusCode, 206);
  EXPECT_EQ(readFile(*tail.fileURL), std::string(10, 'b'));
  EXPECT_EQ(tail.response->header("content-range"), "bytes 299990-299999/300000");
  fs::remove(*tail.fileURL);

  request.setHeader("Range", "bytes=300000-");
  const auto past = core->performDownloadBlocking(request, "download 3");
  EXPECT_EQ(past.response->statusCode, 416);
  EXPECT_FALSE(past.error);
  if (past.fileURL) fs::remove(*past.fileURL);

  const auto missing = core->performDownloadBlocking(get(service.url("/files/nope")), "download 4");
  EXPECT_EQ(missing.response->statusCode, 404);
  ASSERT_TRUE(missing.fileURL);  // the 404 body is kept as well; the caller judges the status
  EXPECT_NE(readFile(*missing.fileURL).find("not_found"), std::string::npos);
  fs::remove(*missing.fileURL);
}

TEST_F(Downloads, TheDeadlineCountsFromTheLastByteSoASlowBodyStillArrives) {
  // 3 s in all, never more than 150 ms quiet: longer than the deadline, with each quiet spell far
  // inside it, however slow the machine is to start the answer.
  serveTrickle(21, 150ms);
  // The 21 blocks have 20 gaps of 150 ms, 3 s in all. A deadline counted from the start would end
  // this at 2 s with about 14 blocks written. Counted from the last byte, it allows all 21000
  // bytes.
  core->settings().setBlockingWaitOverride(2);
  const auto r = core->performDownloadBlocking(get(peer.url("/trickle")), "download slow");
  EXPECT_FALSE(r.timedOut);
  EXPECT_FALSE(r.error);
  ASSERT_TRUE(r.fileURL);
  EXPECT_EQ(fs::file_size(*r.fileURL), 21000u);
  fs::remove(*r.fileURL);
}

// A body that keeps trickling is never quiet: the least speed ends it, and so does the request's
// deadline, each with a time-out error that says which (not the quiet spell's), keeping what
// arrived for resumption.
TEST_F(Downloads, ATrickleEndsAtTheLeastSpeedOrTheDeadlineSayingWhich) {
  serveTrickle(1000, 200ms);  // 5 kB/s for 200 s
  const struct {
    const char* name;
    // The first case asks for 8000 bytes in a second while the server sends about 5000. The second
    // uses {0, 0} so that the speed does not end the transfer and the deadline is what does.
    Settings::LowSpeedLimit lowSpeed;
    bool deadline;
    const char* says;
  } cases[] = {
      {"the least speed", {8000, 1}, false, "slower than 8000 bytes/s for 1 s"},
      {"the deadline", {0, 0}, true, "its time limit passed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    core->settings().setLowSpeedLimit(c.lowSpeed);
    HttpRequest request = get(peer.url("/trickle"));
    // The deadline is a point in time, not a duration, so it is set just before its download
    // starts.
    if (c.deadline) request.deadline = std::chrono::steady_clock::now() + 1s;
    const auto began = std::chrono::steady_clock::now();
    const auto r = core->performDownloadBlocking(request, "download trickle");
    EXPECT_LT(std::chrono::steady_clock::now() - began, 60s);
    // The flag stays false although the error code is a time-out: it marks a body that went quiet,
    // and this one did not. The log says "ended after" instead of "timed out" for the same reason.
    EXPECT_FALSE(r.timedOut);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->code, HttpError::timedOut);
    EXPECT_NE(r.error->description.find(c.says), std::string::npos) << r.error->description;
    EXPECT_TRUE(logged("download trickle ended after "));
    EXPECT_FALSE(logged("download trickle timed out"));
    ASSERT_TRUE(r.fileURL);
    EXPECT_GT(fs::file_size(*r.fileURL), 0u);
    EXPECT_LT(fs::file_size(*r.fileURL), 1000u * 1000u);
    fs::remove(*r.fileURL);
    // The next case checks that lines are present and absent, so it must not see those of this
    // one.
    capture.clear();
  }
}

// The stall lasts until the test ends it, and the time-outs below leave a loaded machine time
// for the bytes before it.
TEST_F(Downloads, AStalledBodyTimesOutKeepsWhatArrivedAndNothingWritesAfterwards) {
  serveTrickle(10, 10ms, 3);
  // The request itself allows 60 s, so the wait of 2 s is what ends this download.
  core->settings().setBlockingWaitOverride(2);
  const auto r = core->performDownloadBlocking(get(peer.url("/trickle")), "download stalled");
  EXPECT_TRUE(r.timedOut);
  EXPECT_TRUE(loggedExactly("download stalled timed out after 2s"));
  ASSERT_TRUE(r.fileURL);  // the partial body, for resumption
  const auto size = fs::file_size(*r.fileURL);
  EXPECT_EQ(size, 3000u);
  release = true;  // the server would go on now; the transfer is gone
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fs::file_size(*r.fileURL), size);
  fs::remove(*r.fileURL);
}

TEST_F(Downloads, TheTransfersOwnTimeOutCountsAsTimedOut) {
  serveTrickle(10, 10ms, 2);
  // The log line names the wait worked out from this value, max(2 + 5, 10) = 10 s. The request's
  // own 2 s of quiet end the transfer well before that, and for a download this sets the flag as
  // well as the error.
  core->setTimeout(2);
  const auto r = core->performDownloadBlocking(get(peer.url("/trickle"), 2), "download idle");
  EXPECT_TRUE(r.timedOut);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, HttpError::timedOut);
  EXPECT_TRUE(loggedExactly("download idle timed out after 10s"));
  ASSERT_TRUE(r.fileURL);
  EXPECT_EQ(fs::file_size(*r.fileURL), 2000u);
  fs::remove(*r.fileURL);
}

// The file the caller names is made afresh: an older one there is removed, never written into
// (another name may share it), and a transfer that fails before its first byte leaves none.
TEST_F(Downloads, TheCallersFileIsMadeAfreshAndNoneStaysWithoutABody) {
  const fs::path destination = box.base() / "given" / "body.bin";
  writeFile(destination, "older bytes");
  // Both names now share one file. Opening the destination and truncating it would change
  // "other-name" too, while removing it first leaves the old bytes under the second name.
  fs::create_hard_link(destination, box.base() / "given" / "other-name");
  const auto r = core->performDownloadBlocking(get(service.url("/files/big.bin")), "download given", {}, destination);
  ASSERT_EQ(r.fileURL, std::optional<fs::path>(destination));
  EXPECT_EQ(readFile(destination), std::string(300000, 'b'));
  EXPECT_EQ(readFile(box.base() / "given" / "other-name"), "older bytes");

  const fs::path refused = box.base() / "given" / "refused.bin";
  const auto failed = core->performDownloadBlocking(get("http://127.0.0.1:1/x"), "download refused", {}, refused);
  ASSERT_TRUE(failed.error);
  EXPECT_FALSE(failed.fileURL);
  EXPECT_FALSE(fs::exists(refused));
}

// A progress function that throws inside curl's body callback ends that download with its text as
// the failure; the next download runs.
TEST_F(Downloads, AProgressFunctionThatThrowsFailsTheDownloadWithItsText) {
  platform::log::Capture capture;
  const auto failed = core->performDownloadBlocking(get(service.url("/files/big.bin")), "download throwing",
                                                    [](std::uint64_t, auto) { throw std::runtime_error("no room for events"); },
                                                    box.base() / "throwing.bin");
  ASSERT_TRUE(failed.error);
  // The exception is caught inside the callback, since it must not travel through curl's C code,
  // and its text is kept for the result. The code is "unknown" because the network did not fail.
  EXPECT_EQ(failed.error->code, HttpError::unknown);
  EXPECT_NE(failed.error->description.find("no room for events"), std::string::npos) << failed.error->description;
  EXPECT_TRUE(capture.contains("an HTTP transfer's body callback threw: no room for events"));
  const auto next = core->performDownloadBlocking(get(service.url("/files/big.bin")), "download next", {},
                                                  box.base() / "next.bin");
  EXPECT_FALSE(next.error);
  EXPECT_EQ(next.bytesWritten, 300000u);
}
