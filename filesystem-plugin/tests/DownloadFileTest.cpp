// "downloadFile" from a page against real HTTP on 127.0.0.1: the local update service for files,
// stalls, cuts and 404s, and a small server of the test's own for what the service cannot do
// (a body without a length, echoing the request, redirects, cookies).
#include "PluginFixture.h"

#include <fsplugin/DownloadSession.h>
#include <updateserver/UpdateServer.h>

#include <platform/Log.h>
#include <runtime/CookieJar.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace plugintest;
using namespace std::chrono_literals;

namespace {

// Byte i is the low byte of (i * 131) ^ (i >> 8). The product alone repeats every 256 bytes; the
// shifted index makes neighbouring blocks differ, so byte 0 is 0, byte 1 is 131 and byte 256 is 1.
// A block that is lost, doubled or out of place therefore fails a comparison that a constant fill
// would pass.
std::string blob(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 8));
  return bytes;
}

class DownloadFileTest : public PluginTest {
 protected:
  // The base class goes first because tmp comes from it, and blob.bin is on disk before the
  // service that hands it out is started.
  void SetUp() override {
    PluginTest::SetUp();
    serviceRoot = tmp->path() / "service";
    writeBytes(serviceRoot / "files" / "blob.bin", kBlob);
    service.start(serviceRoot);

    // The provider is called again and again with the number of bytes sent so far, and that offset
    // picks the letter: 0 gives 'a', 4000 gives 'e', and at 5000 the body ends. The client gets 5
    // * 1000 bytes and is never told a length.
    own.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
        if (offset >= 5 * 1000) {
          sink.done();
          return true;
        }
        // The pause keeps the pieces apart on the wire. Sent back to back they could reach the
        // client as one read, and the test that expects at least five progress events would fail.
        std::this_thread::sleep_for(20ms);
        std::string piece(1000, static_cast<char>('a' + offset / 1000));
        sink.write(piece.data(), piece.size());
        return true;
      });
    });
    // Answers with what the server really received, so a test can look at the request from the far
    // side. Each call is counted, which lets a test prove that nothing was sent. A header or
    // parameter that occurs twice shows up once, with its last value, since the name is the key.
    // Every answer also sets the session cookie that the cookie and log tests look for.
    auto echo = [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      json headers = json::object();
      for (const auto& [name, value] : req.headers) headers[name] = value;
      json params = json::object();
      for (const auto& [name, value] : req.params) params[name] = value;
      res.set_header("Set-Cookie", "session=s3cr3t-cookie");
      res.set_content(json({{"method", req.method}, {"path", req.path}, {"headers", headers}, {"params", params},
                            {"body", req.body}})
                          .dump(),
                      "application/json");
    };
    // The pattern is matched against the path without its query, and the trailing .* lets in paths
    // such as "/echo path".
    own.Get(R"(/echo.*)", echo);
    own.Post(R"(/echo.*)", echo);
    own.Put(R"(/echo.*)", echo);
    own.Get("/to-file", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("file:///etc/hostname");
    });
    // The token in the header is bait for the log test, which fails if a refused download writes
    // its response headers to the log.
    own.Get("/forbidden", [](const httplib::Request&, httplib::Response& res) {
      res.status = 403;
      res.set_header("X-Secret-Token", "t0ken-in-header");
      res.set_content("no", "text/plain");
    });
    // The port is chosen by the system and known before the thread starts, so ownURL() needs no
    // locking. The loop after the thread's start holds SetUp until the server accepts requests;
    // without it a quick test could send its request, or TearDown its stop(), too early.
    ownPort = own.bind_to_any_port("127.0.0.1");
    ownThread = std::thread([this] { own.listen_after_bind(); });
    while (!own.is_running()) std::this_thread::sleep_for(1ms);
  }

  // stop() has to come before join(), because listen_after_bind() returns only once the server is
  // stopped. The thread must be joined before the fixture goes away: it uses `own`, and destroying
  // a joinable std::thread ends the process. The joinable() check covers a SetUp that failed
  // before the thread was started.
  void TearDown() override {
    own.stop();
    if (ownThread.joinable()) ownThread.join();
    service.stop();
    PluginTest::TearDown();
  }

  std::string ownURL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(ownPort) + path; }
  std::string fileURL(const std::string& name) const { return service.baseUrl() + "/files/" + name; }

  // Sends one switch to the service: "path" names the file, "mode" the misbehaviour, and "off"
  // ends it. ASSERT_TRUE leaves only this helper, so the calling test is marked as failed but runs
  // on.
  void setSwitch(const json& sw) {
    httplib::Client client("127.0.0.1", service.port());
    auto res = client.Post("/_test/switch", sw.dump(), "application/json");
    ASSERT_TRUE(res && res->status == 200);
  }

  // Download leftovers in the container's temporary folder.
  std::set<std::string> partials() const {
    std::set<std::string> out;
    for (const auto& name : treeOf(container->tmp()))
      if (name.find("download-") != std::string::npos) out.insert(name);
    return out;
  }

  // 300000 bytes, made before SetUp runs, which writes them to the service's folder. Tests compare
  // against this copy rather than the file.
  const std::string kBlob = blob(300 * 1000);
  fs::path serviceRoot;
  updateserver::UpdateServer service;
  httplib::Server own;
  int ownPort = 0;
  std::thread ownThread;
  // Atomic because the echo handler counts on the server's threads while the test reads from its
  // own.
  std::atomic<int> requests{0};
};

}  // namespace

TEST_F(DownloadFileTest, FilesArriveWithAndWithoutALengthAndReportProgress) {
  auto listener = host->addListener("Filesystem", "progress");
  auto r = call("downloadFile", {{"url", fileURL("blob.bin")}, {"path", "dl/new/blob.bin"}, {"progress", true}});
  ASSERT_TRUE(r.success) << outcome(r);
  EXPECT_EQ(r.data, json({{"path", documentsURL() + "dl/new/blob.bin"}}));
  EXPECT_EQ(readBytes(documents() / "dl" / "new" / "blob.bin"), kBlob);
  // Events may still be under way when the call has answered, so they are read only once the host
  // is idle.
  ASSERT_TRUE(host->waitUntilIdle("Filesystem"));
  auto events = listener->events();
  // Only the presence of events is checked, not their number: with a known length, reports that
  // follow each other closely may be dropped. For the same reason the last count is only required
  // not to exceed the file's size, as the final report may be among the dropped ones.
  ASSERT_FALSE(events.empty());
  std::int64_t last = 0;
  for (const auto& e : events) {
    EXPECT_EQ(e["url"], fileURL("blob.bin"));
    EXPECT_EQ(e["contentLength"], kBlob.size());
    EXPECT_GE(e["bytes"].get<std::int64_t>(), last);
    last = e["bytes"];
  }
  EXPECT_LE(last, static_cast<std::int64_t>(kBlob.size()));

  // Without a length every piece is reported, with 0 as the length; an existing file is replaced.
  writeBytes(documents() / "chunked.bin", "old");
  // The listener keeps collecting over the whole test, so its present size marks where the events
  // of the next download begin.
  auto before = listener->events().size();
  auto chunked = call("downloadFile", {{"url", ownURL("/chunked")}, {"path", "chunked.bin"}, {"progress", true}});
  ASSERT_TRUE(chunked.success) << outcome(chunked);
  std::string expected;
  for (char c = 'a'; c <= 'e'; ++c) expected += std::string(1000, c);
  EXPECT_EQ(readBytes(documents() / "chunked.bin"), expected);
  ASSERT_TRUE(host->waitUntilIdle("Filesystem"));
  auto all = listener->events();
  std::vector<json> late(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  // At least five, because the client may read one piece of 1000 bytes in several parts. The last
  // event must be exactly 5000, since nothing is dropped while the length is unknown.
  ASSERT_GE(late.size(), 5u);
  for (const auto& e : late) EXPECT_EQ(e["contentLength"], 0);
  EXPECT_EQ(late.back()["bytes"], 5000);

  // Without "progress" nothing is reported.
  before = listener->events().size();
  ASSERT_TRUE(call("downloadFile", {{"url", fileURL("blob.bin")}, {"path", "quiet.bin"}}).success);
  ASSERT_TRUE(host->waitUntilIdle("Filesystem"));
  EXPECT_EQ(listener->events().size(), before);
  EXPECT_TRUE(partials().empty());
}

// Each case runs twice, first with no destination and then with a file already there. The failed
// download must neither create the first nor touch the second, and must clear its own temporary
// file both times.
TEST_F(DownloadFileTest, FailuresLeaveNothingUnderTheDestinationAndKeepWhatWasThere) {
  struct Case {
    const char* name;
    json sw;  // a switch of the update service, or null
    std::string url;
    std::string expected;  // outcome()
    int timeoutMs;         // "connectTimeout": short only where the case is a time-out, so that a
                           // busy machine's slow answer is no time-out of its own
    std::chrono::seconds within;
  } cases[] = {
      {"404", nullptr, fileURL("missing.bin"), "DOWNLOAD: Error downloading file: " + fileURL("missing.bin"), 15000, 20s},
      {"stalled server", {{"path", "/files/blob.bin"}, {"mode", "stall"}}, fileURL("blob.bin"),
       "DOWNLOAD: The request timed out.", 1500, 15s},
      {"body cut off", {{"path", "/files/blob.bin"}, {"mode", "truncate"}, {"bytes", 1000}}, fileURL("blob.bin"),
       "DOWNLOAD: The network connection was lost.", 15000, 20s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.sw.is_null()) setSwitch(c.sw);
    for (bool existing : {false, true}) {
      // Takes away the whole folder so that the second run does not build on what the first one
      // left. In the first run the destination's parent is missing as well.
      fs::remove_all(documents() / "out");
      if (existing) writeBytes(documents() / "out" / "file.bin", "precious");
      auto started = std::chrono::steady_clock::now();
      // The host waits 30 s, longer than the largest `within` of 20 s, so a slow failure is caught
      // by the time check below and not by the host giving up.
      auto r = host->call("Filesystem", "downloadFile",
                          {{"url", c.url}, {"path", "out/file.bin"}, {"connectTimeout", c.timeoutMs}, {"progress", true}}, 30s);
      EXPECT_LT(std::chrono::steady_clock::now() - started, c.within);
      EXPECT_EQ(outcome(r), c.expected);
      if (existing) {
        EXPECT_EQ(readBytes(documents() / "out" / "file.bin"), "precious");
      } else {
        EXPECT_FALSE(fs::exists(documents() / "out" / "file.bin"));
      }
      EXPECT_TRUE(partials().empty());
    }
    // Sent after every case, the 404 included, which switched nothing on; the next case thus
    // always starts with a service that behaves.
    setSwitch({{"path", "/files/blob.bin"}, {"mode", "off"}});
  }
}

TEST_F(DownloadFileTest, BadAddressesAndEscapingPathsAreRefusedBeforeAnythingIsSent) {
  // Makes "out/secret.txt" a path that looks local but leads through the link to the decoy outside
  // Documents. Only a check that resolves links can refuse it.
  fs::create_symlink(decoy.parent_path(), documents() / "out");
  struct Case {
    json options;
    std::string expected;
  } cases[] = {
      {{{"path", "x.bin"}}, ": Must provide a URL"},
      {{{"url", ownURL("/echo")}}, ": Invalid file path"},
      {{{"url", ownURL("/echo")}, {"path", "../../decoy/secret.txt"}}, ": Invalid file path"},
      {{{"url", ownURL("/echo")}, {"path", "out/secret.txt"}}, ": Invalid file path"},
      {{{"url", ownURL("/echo")}, {"path", ""}}, ": Invalid file path"},
      {{{"url", ownURL("/echo")}, {"path", "../secret.txt"}, {"directory", "CACHE"}}, ": Invalid file path"},
      {{{"url", "file://" + decoy.string()}, {"path", "x.bin"}}, ": unsupported URL"},
      {{{"url", "ftp://127.0.0.1/x"}, {"path", "x.bin"}}, ": unsupported URL"},
      {{{"url", "127.0.0.1/x"}, {"path", "x.bin"}}, ": unsupported URL"},
  };
  // These refusals carry no code, so the expected texts start with the colon that follows an empty
  // one. A failed transfer would begin with "DOWNLOAD".
  for (const auto& c : cases) EXPECT_EQ(outcome(call("downloadFile", c.options)), c.expected) << c.options.dump();
  // The count covers the echo routes only, which is enough: every case above with an http address
  // points at /echo.
  EXPECT_EQ(requests.load(), 0);
  // A redirect to another scheme is not followed.
  auto redirected = call("downloadFile", {{"url", ownURL("/to-file")}, {"path", "r.txt"}});
  EXPECT_EQ(redirected.code, "DOWNLOAD");
  EXPECT_FALSE(fs::exists(documents() / "r.txt"));
  expectDecoyUntouched();
  EXPECT_TRUE(partials().empty());
}

TEST_F(DownloadFileTest, TheRequestCarriesMethodHeadersParametersAndBody) {
  // The jar is shared by the whole process, and other tests fetch from /echo too. A session cookie
  // left by them would let the last check pass even if this download stored nothing.
  runtime::CookieJar::shared().clear();
  auto r = call("downloadFile", {{"url", ownURL("/echo path")},
                                 {"path", "echo.json"},
                                 {"method", "PUT"},
                                 {"headers", {{"X-One", "1"}, {"X-Bad", "a\r\nX-Injected: yes"}}},
                                 {"params", {{"q", "a b"}, {"n", 2}}},
                                 {"data", {{"k", "v"}}},
                                 {"readTimeout", 5000}});
  // The value of X-Bad holds a line break that would start a second header. The request still
  // succeeds, and the server sees neither X-Injected nor X-Bad: the whole header is dropped, not
  // cut at the break.
  ASSERT_TRUE(r.success) << outcome(r);
  json echoed = json::parse(readBytes(documents() / "echo.json"));
  EXPECT_EQ(echoed["method"], "PUT");
  EXPECT_EQ(echoed["path"], "/echo path");  // sent as /echo%20path
  EXPECT_EQ(echoed["headers"]["X-One"], "1");
  EXPECT_FALSE(echoed["headers"].contains("X-Injected"));
  EXPECT_FALSE(echoed["headers"].contains("X-Bad"));
  // The number 2 arrives as the text "2", as a query holds only text. The body is parsed before it
  // is compared, so its spacing does not matter.
  EXPECT_EQ(echoed["params"], json({{"q", "a b"}, {"n", "2"}}));
  EXPECT_EQ(json::parse(echoed["body"].get<std::string>()), json({{"k", "v"}}));
  EXPECT_EQ(runtime::CookieJar::shared().cookies(ownURL("/")), (std::map<std::string, std::string>{{"session", "s3cr3t-cookie"}}));
}

// Only the exact names CACHE and LIBRARY choose another folder. Lower-case "cache", names that
// other methods know such as LIBRARY_NO_CLOUD, and no name at all end up in Documents.
TEST_F(DownloadFileTest, FoldersFollowTheDownloadsOwnTable) {
  struct Case {
    json directory;
    fs::path folder;
  } cases[] = {
      {"CACHE", container->caches()},       {"LIBRARY", container->library()},   {"cache", documents()},
      {"TEMPORARY", documents()},           {"LIBRARY_NO_CLOUD", documents()}, {nullptr, documents()},
  };
  for (const auto& c : cases) {
    json options = {{"url", fileURL("blob.bin")}, {"path", "sub/f.bin"}};
    if (!c.directory.is_null()) options["directory"] = c.directory;
    auto r = call("downloadFile", options);
    ASSERT_TRUE(r.success) << outcome(r);
    EXPECT_EQ(r.data["path"], "file://" + (c.folder / "sub" / "f.bin").string()) << options.dump();
    EXPECT_EQ(readBytes(c.folder / "sub" / "f.bin"), kBlob);
    // Four of the cases share Documents. Without this, a download that wrote nothing could pass on
    // the file of the case before it.
    fs::remove_all(c.folder / "sub");
  }
  // An item already at the destination, a folder included, is replaced once the body is whole.
  fs::create_directories(documents() / "dest" / "inner");
  ASSERT_TRUE(call("downloadFile", {{"url", fileURL("blob.bin")}, {"path", "dest"}}).success);
  EXPECT_EQ(readBytes(documents() / "dest"), kBlob);
}

TEST_F(DownloadFileTest, LogLinesNeverHoldHeadersOrQueries) {
  platform::log::Capture capture;
  ASSERT_TRUE(call("downloadFile", {{"url", ownURL("/echo?token=q-s3cret")}, {"path", "e.json"}}).success);
  EXPECT_EQ(call("downloadFile", {{"url", ownURL("/forbidden?token=q-s3cret")}, {"path", "f.txt"}}).code, "DOWNLOAD");
  // Without this check the loop below would pass on an empty capture. The two expected lines also
  // show that an address is logged up to its query: "/forbidden" stays, "?token=..." does not.
  ASSERT_FALSE(capture.messages().empty());
  EXPECT_TRUE(capture.contains("Downloaded file successfully! " + documentsURL() + "e.json"));
  EXPECT_TRUE(capture.contains("Error downloading file: " + ownURL("/forbidden")));
  for (const auto& line : capture.messages()) {
    EXPECT_EQ(line.find("s3cr3t-cookie"), std::string::npos) << line;
    EXPECT_EQ(line.find("t0ken-in-header"), std::string::npos) << line;
    EXPECT_EQ(line.find("q-s3cret"), std::string::npos) << line;
  }
}

// What a progress function throws inside curl's body callback stops the transfer with its text
// instead of unwinding through curl; the file is not written and the session goes on.
TEST(DownloadSessionTest, AProgressFunctionThatThrowsFailsTheTransferWithItsText) {
  updateserver::UpdateServer service;
  platform::testing::TempDir tmp("halvio-download-session");
  writeBytes(tmp / "service" / "files" / "blob.bin", std::string(200 * 1000, 'x'));
  service.start(tmp / "service");
  // One session serves both downloads, so the second shows that the exception left it usable.
  fsplugin::DownloadSession session;
  fsplugin::DownloadSession::Request request;
  request.url = service.baseUrl() + "/files/blob.bin";
  platform::log::Capture capture;
  auto failed = session.download(request, tmp / "first.bin", [](std::int64_t, std::int64_t) {
    throw std::runtime_error("the progress event could not be made");
  });
  // Compared as an optional, so a missing error fails the check instead of being dereferenced. In
  // the check on `next` below, *next.error is evaluated only when that check fails, which is when
  // there is a text to print.
  EXPECT_EQ(failed.error, std::optional<std::string>("the progress event could not be made"));
  EXPECT_TRUE(capture.contains("a download's body callback threw: the progress event could not be made"));
  auto next = session.download(request, tmp / "second.bin", nullptr);
  EXPECT_FALSE(next.error) << *next.error;
  EXPECT_EQ(next.bytesWritten, 200u * 1000u);
  service.stop();
}
