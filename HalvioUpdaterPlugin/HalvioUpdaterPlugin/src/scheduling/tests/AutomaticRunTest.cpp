// The automatic update run against the local update service, through the headless host: what each
// apply mode does with a new bundle, the outcome of every kind of failure, the reuse of a stored
// bundle, and one run at a time.
#include "updater/plugin/testing/PluginTestSupport.h"

#include "updater/crypto/CryptoCipher.h"

#include <platform/NotificationCenter.h>
#include <platform/testing/MainQueueBlocker.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace updater::plugin::test {
namespace {

namespace notifications = platform::notifications;

class AutomaticRunTest : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    listenFromLoad = {"updateCheckResult", "noNeedUpdate", "updateAvailable", "downloadFailed",
                      "set",               "appReady",     "breakingAvailable", "majorAvailable"};
    // Nothing is offered until a test offers it.
    fs::remove(service.root() / "channels" / "production" / "latest.json");
    configure({{"appReadyTimeout", 1000}});
  }

  fs::path latestJson() const { return service.root() / "channels" / "production" / "latest.json"; }

  // Offers `version` as an archive whose page names it; `extra` goes into the answer as written.
  void offer(const std::string& version, const json& extra = json::object()) {
    publishArchive(version + ".zip", "<html>" + version + "</html>");
    json latest = {{"version", version}};
    for (auto& [key, value] : extra.items()) latest[key] = value;
    writeFile(latestJson(), latest.dump());
  }

  // As the window posts them: on the main thread.
  void post(const char* name) {
    onMain([&] { platform::NotificationCenter::defaultCenter().post(name); });
    idle();
  }

  // Waits until no run is marked and none holds a background task.
  bool runEnded() {
    return eventually([&] { return !parts().run.isDownloadInProgress() && parts().run.backgroundTasksHeld() == 0; },
                      std::chrono::seconds(30));
  }

  // How many "appReady" the page heard so far.
  std::size_t outcomes() {
    auto names = heardNames();
    return static_cast<std::size_t>(std::count(names.begin(), names.end(), "appReady"));
  }

  // Waits for the run to end and for the "appReady" after the `before`th one, and gives its status.
  // The page reports ready first, as a reloaded page does, so no outcome waits for the time-out.
  std::string outcomeAfter(std::size_t before) {
    EXPECT_TRUE(runEnded());
    call("notifyAppReady");
    EXPECT_TRUE(eventuallyHeard("appReady", before + 1));
    auto all = heard();
    std::size_t seen = 0;
    for (const auto& [name, data] : all)
      if (name == "appReady" && ++seen == before + 1) return data.value("status", "");
    return "";
  }

  // The events heard since `from` (an index into heard()), by name, without the ones in `skip`.
  std::vector<std::string> namesSince(std::size_t from) {
    auto names = heardNames();
    return std::vector<std::string>(names.begin() + static_cast<std::ptrdiff_t>(std::min(from, names.size())), names.end());
  }

  // "builtin" for the builtin bundle.
  std::string currentVersion() {
    json bundle = call("current").data["bundle"];
    return bundle["id"] == "builtin" ? "builtin" : bundle["version"].get<std::string>();
  }
  std::string nextVersion() {
    json next = call("getNextBundle").data;
    return next.is_object() ? next.value("version", "") : "";
  }
};

// What each mode does with the bundle the launch's run finds, and with the one a later run finds.
TEST_F(AutomaticRunTest, EachModeAppliesStagesOrOnlyAnnounces) {
  struct Case {
    const char* mode;
    const char* first;   // status of the launch's run (for "off": of a run the page asked for)
    std::vector<std::string> firstEvents;
    const char* second;  // status of the next run in the same process
  };
  const std::string staged = "update downloaded, will install next background";
  const std::string announced = "update downloaded, autoUpdate onlyDownload";
  const std::vector<std::string> stages = {"updateAvailable", "noNeedUpdate", "appReady"};
  const std::vector<std::string> applies = {"set", "noNeedUpdate", "appReady"};
  const std::vector<std::string> announces = {"updateAvailable", "appReady"};
  const Case cases[] = {
      {"atBackground", staged.c_str(), stages, staged.c_str()},
      {"atInstall", "update installed", applies, staged.c_str()},
      {"onLaunch", "update installed", applies, staged.c_str()},
      {"always", "update installed", applies, "update installed"},
      {"onlyDownload", announced.c_str(), announces, announced.c_str()},
      {"off", announced.c_str(), announces, announced.c_str()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    rootName = std::string("root-") + c.mode;
    configure({{"autoUpdate", c.mode}});
    const bool off = std::string(c.mode) == "off";
    const bool applied = std::string(c.first) == "update installed";
    offer("1.0.1");
    start();
    auto trigger = [&] {
      if (off) ASSERT_EQ(call("triggerUpdateCheck").data["status"], "queued");
      else post(notifications::kWillEnterForeground);
    };
    std::size_t from = 0;
    if (off) {
      EXPECT_EQ(outcomeAfter(0), "disabled") << "no automatic run in mode off";
      from = heard().size();
      trigger();
    }
    EXPECT_EQ(outcomeAfter(off ? 1 : 0), c.first);
    auto events = namesSince(from);
    if (!off) events.erase(std::remove(events.begin(), events.end(), "downloadFailed"), events.end());
    EXPECT_EQ(events, c.firstEvents);
    EXPECT_EQ(currentVersion(), applied ? "1.0.1" : "builtin");
    EXPECT_EQ(nextVersion(), std::string(c.first) == staged ? "1.0.1" : "");

    offer("1.0.2");
    const std::size_t before = outcomes();
    trigger();
    EXPECT_EQ(outcomeAfter(before), c.second);
    EXPECT_EQ(currentVersion(), std::string(c.second) == "update installed" ? "1.0.2" : applied ? "1.0.1" : "builtin");
    EXPECT_EQ(nextVersion(), std::string(c.second) == staged ? "1.0.2" : "");
    EXPECT_EQ(parts().run.backgroundTasksHeld(), 0);
    stop();
    service.reset();
  }
}

// Whatever goes wrong in a run, it ends as a failure: "downloadFailed" and "download_fail", the
// mark and the background task released, the current bundle untouched and no bundle that could be
// set or staged left behind.
TEST_F(AutomaticRunTest, EveryFailureEndsTheRunAndLeavesTheCurrentBundle) {
  struct Case {
    const char* name;
    json switchOn;      // a switch of the service, null for none
    json offerExtra;    // what the offer carries beside its version
    bool publicKey = false;
    const char* status = nullptr;  // the "appReady" status, when the case fixes it
    json settings = json::object();  // beside the mode and the time-out
  };
  const Case cases[] = {
      {"the service answers 500", {{"path", "/updates"}, {"mode", "status"}, {"status", 500}}, json::object()},
      {"the service answers 429", {{"path", "/updates"}, {"mode", "429"}, {"retryAfter", 1}}, json::object()},
      {"the service answers garbage",
       {{"path", "/updates"}, {"mode", "status"}, {"status", 200}, {"body", "garbage"}, {"contentType", "text/plain"}},
       json::object()},
      {"the service answers nothing", {{"path", "/updates"}, {"mode", "empty"}}, json::object()},
      {"the service stalls", {{"path", "/updates"}, {"mode", "stall"}}, json::object()},
      {"the service closes the connection", {{"path", "/updates"}, {"mode", "truncate"}, {"bytes", 0}}, json::object()},
      {"the archive is cut short", {{"path", "/bundles/"}, {"mode", "truncate"}}, json::object(), false,
       "Error downloading file"},
      {"the archive is missing", {{"path", "/bundles/"}, {"mode", "status"}, {"status", 404}}, json::object(), false,
       "Error downloading file"},
      {"the checksum does not match", {{"path", "/updates"}, {"mode", "wrongChecksum"}}, json::object(), false,
       "Error checksum"},
      {"no checksum is offered", nullptr, {{"checksum", ""}}, false, "Error checksum"},
      {"the checksum cannot be decrypted", nullptr, {{"checksum", "abcd"}}, true, "Error downloading file"},
      {"the url is no url", nullptr, {{"url", "not a url"}}, false, "Error no url or wrong format"},
      {"the url is not http", nullptr, {{"url", "ftp://127.0.0.1/bundles/1.0.1.zip"}}, false,
       "Error no url or wrong format"},
      {"the update URL has no scheme", nullptr, json::object(), false, "Error no url or wrong format",
       {{"updateUrl", "127.0.0.1:8765/updates"}}},
      // Warned about at start-up by the same rule, and so never asked.
      {"the update URL's host stands for its scheme", nullptr, json::object(), false, "Error no url or wrong format",
       {{"updateUrl", "localhost:8765/updates"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceClient::resetRemoteBlock();
    rootName = c.name;
    configure({{"autoUpdate", "always"}, {"responseTimeout", 1}, {"updateUrl", service.url("/updates")}});
    configure(c.settings);
    if (c.publicKey) configure({{"publicKey", serviceKey().publicPem()}});
    else configure({{"publicKey", nullptr}});
    offer("1.0.1", c.offerExtra);
    if (!c.switchOn.is_null()) service.setSwitch(c.switchOn);
    start();
    EXPECT_TRUE(runEnded());
    ASSERT_TRUE(eventuallyHeard("downloadFailed"));
    const bool offerSeen = c.status && c.settings.empty();
    EXPECT_EQ(lastHeard("downloadFailed")["version"], offerSeen ? "1.0.1" : "1.2.3");
    json ready;
    ASSERT_TRUE(eventually([&] {
      ready = lastHeard("appReady");
      return ready.is_object();
    }));
    if (c.status) EXPECT_EQ(ready["status"], c.status);
    else EXPECT_FALSE(ready["status"].get<std::string>().empty());
    EXPECT_EQ(ready["bundle"]["id"], "builtin");
    EXPECT_EQ(lastHeard("noNeedUpdate")["bundle"]["id"], "builtin");
    EXPECT_EQ(currentVersion(), "builtin");
    EXPECT_EQ(nextVersion(), "");
    const json listed = call("list").data["bundles"];  // a copy: the call's answer goes at the end of this line
    for (const auto& bundle : listed) {
      EXPECT_EQ(bundle["status"], "error") << bundle;
      EXPECT_FALSE(call("set", {{"id", bundle["id"]}}).success);
    }
    EXPECT_TRUE(eventuallySent("download_fail"));
    service.reset();
    stop();
  }
}

// A check the service rate-limited for 5 s goes out again once the 5 s have passed, though the wall
// clock was set back an hour meanwhile: the page's checks are queued and each reaches the service.
TEST_F(AutomaticRunTest, ARateLimitedServiceIsAskedAgainOnceItsWindowIsOverWhateverTheWallClockDoes) {
  const auto clock = std::make_shared<FakeClock>();
  beforeLoad = [&] { core().settings().setClock(clock); };
  configure({{"autoUpdate", "always"}});
  service.setSwitch({{"path", "/updates"}, {"mode", "429"}, {"retryAfter", 5}, {"times", 1}});
  start();
  ASSERT_TRUE(runEnded());
  ASSERT_EQ(service.requestCount("/updates"), 1);
  clock->stepWall(-std::chrono::hours(1));

  clock->advance(std::chrono::seconds(4));
  EXPECT_EQ(call("triggerUpdateCheck").data["status"], "queued");
  ASSERT_TRUE(runEnded());
  EXPECT_EQ(service.requestCount("/updates"), 1) << "inside the window";
  clock->advance(std::chrono::seconds(2));
  EXPECT_EQ(call("triggerUpdateCheck").data["status"], "queued");
  ASSERT_TRUE(runEnded());
  EXPECT_EQ(service.requestCount("/updates"), 2) << "the window is over";
}

// A service that sends the archive too slowly ends the run with a failure the page hears: at the
// least speed, or at the run's limit when the archive comes faster than that but not in time. The
// next check then fetches the archive as usual.
TEST_F(AutomaticRunTest, ATricklingServiceEndsTheRunWithinItsLimitAndTheNextCheckGoesOn) {
  struct Case {
    const char* name;
    bool manifest;       // offered as files; else as an archive
    int bytesPerSecond;  // the service's pace
    Settings::LowSpeedLimit lowSpeed;
    std::chrono::milliseconds runLimit;
    const char* line;
  };
  const Case cases[] = {
      {"an archive below the least speed", false, 1024, {4096, 2}, std::chrono::seconds(600),
       "slower than 4096 bytes/s for 2 s"},
      {"an archive past the run's limit", false, 64 * 1024, {4096, 60}, std::chrono::seconds(3),
       "The update run reached its limit of 3 s; its download was ended"},
      {"a manifest past the run's limit", true, 64 * 1024, {4096, 60}, std::chrono::seconds(3),
       "The update run reached its limit of 3 s; its download was ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rootName = c.name;
    configure({{"autoUpdate", "always"}});
    // Large enough to take minutes at the service's pace.
    const Bytes random = randomBytes(4 * 1024 * 1024);
    const std::string blob(random.begin(), random.end());
    if (c.manifest) {
      json manifest = json::array();
      for (const auto& [name, content] : {std::pair<std::string, std::string>{"index.html", "<html>1.0.1</html>"},
                                          std::pair<std::string, std::string>{"blob.bin", blob}}) {
        const fs::path file = service.root() / "files" / "1.0.1" / name;
        writeFile(file, content);
        manifest.push_back({{"file_name", name},
                            {"file_hash", sha256OfFile(file)},
                            {"download_url", service.url("/files/1.0.1/" + name)}});
      }
      writeFile(latestJson(), json{{"version", "1.0.1"}, {"manifest", manifest}}.dump());
    } else {
      offer("1.0.1");
      writeZip(service.root() / "bundles" / "1.0.1.zip",
               {zipFile("index.html", "<html>1.0.1</html>"), zipFile("blob.bin", blob)});
    }
    service.setSwitch({{"path", c.manifest ? "/files/" : "/bundles/"}, {"mode", "pace"}, {"bytesPerSecond", c.bytesPerSecond}});
    beforeLoad = [&] {
      core().settings().setLowSpeedLimit(c.lowSpeed);
      parts().run.setStuckAfterForTesting(c.runLimit);
    };
    const auto began = std::chrono::steady_clock::now();
    start();
    ASSERT_TRUE(eventuallyHeard("downloadFailed", 1, std::chrono::seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
    EXPECT_EQ(lastHeard("downloadFailed")["version"], "1.0.1");
    EXPECT_TRUE(eventually([&] {
      const json ready = lastHeard("appReady");
      return ready.is_object() && ready.value("status", "") == "Error downloading file";
    }));
    EXPECT_TRUE(capture.contains(c.line));
    EXPECT_EQ(currentVersion(), "builtin");

    service.reset();
    parts().run.setStuckAfterForTesting(std::chrono::seconds(600));
    ASSERT_TRUE(runEnded());
    ASSERT_TRUE(parts().run.backgroundDownload());
    EXPECT_TRUE(eventually([&] { return currentVersion() == "1.0.1"; }, std::chrono::seconds(60)));
    beforeLoad = nullptr;
    stop();
  }
}

// The service signs its checksums but the application holds no public key: the run refuses the
// bundle with one line saying so, and with a refused checksum's statistics and events, also when
// the download's progress reaches the main thread only after the refused bundle has gone.
TEST_F(AutomaticRunTest, ASignedChecksumWithoutAPublicKeyIsRefusedInOneLine) {
  struct Case {
    const char* name;
    bool base64;
    bool mainBusy;  // the main thread is held while the bundle downloads and is refused
  };
  const Case cases[] = {{"hexadecimal", false, false}, {"Base64", true, false}, {"progress after the refusal", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rootName = c.name;
    configure({{"autoUpdate", "always"}, {"publicKey", nullptr}});
    publishArchive("1.0.1.zip", "<html>1.0.1</html>");
    const Bytes signature = serviceKey().sign(sha256Of(readBytes(service.root() / "bundles" / "1.0.1.zip")));
    writeFile(latestJson(),
              json{{"version", "1.0.1"}, {"checksum", c.base64 ? base64Of(signature) : hexOf(signature)}}.dump());
    capture.clear();
    start();
    std::optional<platform::testing::MainQueueBlocker> busy;
    if (c.mainBusy) busy.emplace();
    EXPECT_TRUE(runEnded());
    busy.reset();
    ASSERT_TRUE(eventuallyHeard("downloadFailed"));
    EXPECT_TRUE(eventuallySent("checksum_fail"));
    EXPECT_TRUE(eventuallySent("download_fail"));
    EXPECT_EQ(currentVersion(), "builtin");
    EXPECT_EQ(call("list").data["bundles"], json::array());
    idle();
    std::vector<std::string> errors;
    for (const auto& record : capture.records())
      if (record.priority == platform::log::Priority::Error && record.message.find("DrovikUpdater]") != std::string::npos)
        errors.push_back(record.message);
    ASSERT_EQ(errors.size(), 1u) << ::testing::PrintToString(errors);
    EXPECT_NE(errors[0].find("The update's checksum is signed, but no public key is configured (\"publicKey\" in "
                             "halvio.config.json), so the bundle cannot be verified and is refused"),
              std::string::npos)
        << errors[0];
    service.reset();
    stop();
  }
}

// Outcomes the service's answer alone decides: nothing new, a block, a kind the engine does not
// know, and the builtin bundle offered in each kind of mode.
TEST_F(AutomaticRunTest, TheAnswerAloneDecidesSomeOutcomes) {
  struct Case {
    const char* name;
    const char* mode;
    json answer;
    const char* status;
    std::vector<std::string> events;  // what the page hears before "appReady", in order
    const char* next;                 // the staged bundle's id afterwards, "" for none
  };
  const Case cases[] = {
      {"nothing new", "always", {{"version", ""}, {"kind", "up_to_date"}, {"error", "no_new_version_available"}},
       "no_new_version_available", {"updateCheckResult", "noNeedUpdate"}, ""},
      {"a block with a message", "always",
       {{"version", "3.0.0"}, {"kind", "blocked"}, {"error", "disable_auto_update_to_major"}, {"message", "major blocked"}},
       "major blocked", {"updateCheckResult", "breakingAvailable", "majorAvailable", "noNeedUpdate"}, ""},
      {"a kind nobody knows", "always", {{"version", "2.0.0"}, {"kind", "odd"}}, "server did not provide a message",
       {"updateCheckResult", "downloadFailed", "noNeedUpdate"}, ""},
      {"builtin, applied at once", "always", {{"version", "builtin"}}, "Updated to builtin version", {"noNeedUpdate"}, ""},
      {"builtin, only announced", "onlyDownload", {{"version", "builtin"}},
       "Latest version is builtin, autoUpdate onlyDownload", {"noNeedUpdate"}, ""},
      {"builtin, staged", "atBackground", {{"version", "builtin"}}, "Next update will be to builtin version",
       {"noNeedUpdate"}, "builtin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rootName = std::string("root-") + c.name;
    configure({{"autoUpdate", c.mode}});
    service.setSwitch({{"path", "/updates"}, {"mode", "status"}, {"status", 200}, {"body", c.answer}});
    start();
    EXPECT_EQ(outcomeAfter(0), c.status);
    auto events = namesSince(0);
    events.erase(std::remove(events.begin(), events.end(), "appReady"), events.end());
    EXPECT_EQ(events, c.events);
    if (std::string(c.name) == "a block with a message") {
      EXPECT_EQ(lastHeard("majorAvailable")["version"], "3.0.0");
      EXPECT_EQ(lastHeard("updateCheckResult")["kind"], "blocked");
    }
    if (std::string(c.name) == "a kind nobody knows") {
      EXPECT_EQ(lastHeard("updateCheckResult")["kind"], "failed");
    }
    const json next = call("getNextBundle").data;
    EXPECT_EQ(next.is_object() ? next.value("id", "") : "", c.next);
    EXPECT_EQ(currentVersion(), "builtin");
    stop();
    service.reset();
  }
}

// A stored bundle of the offered version is used again only when it is complete and verified.
TEST_F(AutomaticRunTest, AStoredBundleIsReusedOnlyWhenPendingOrGood) {
  struct Case {
    BundleStatus status;
    bool reused;
  };
  const Case cases[] = {{BundleStatus::PENDING, true},    {BundleStatus::SUCCESS, true},
                        {BundleStatus::ERROR, false},     {BundleStatus::DELETING, false},
                        {BundleStatus::DOWNLOADING, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(plainText(c.status));
    rootName = "root-" + plainText(c.status);
    configure({{"autoUpdate", "atBackground"}});
    fs::remove(latestJson());
    start();
    EXPECT_EQ(outcomeAfter(0), "No bundle for channel production") << "nothing offered at launch";
    offer("1.0.1");
    auto stored = call("download", {{"url", service.url("/bundles/1.0.1.zip")}, {"version", "1.0.1"}});
    ASSERT_TRUE(stored.success) << stored.errorMessage;
    const std::string id = stored.data["id"];
    core().setBundleStatus(id, c.status);
    const int fetched = service.requestCount("/bundles/1.0.1.zip");
    post(notifications::kWillEnterForeground);
    EXPECT_EQ(outcomeAfter(1), "update downloaded, will install next background");
    const std::string next = call("getNextBundle").data["id"];
    EXPECT_EQ(next == id, c.reused);
    EXPECT_EQ(service.requestCount("/bundles/1.0.1.zip"), fetched + (c.reused ? 0 : 1));
    if (!c.reused) {
      EXPECT_FALSE(fs::exists(bundles() / id));
    }
    stop();
    service.reset();
  }
}

// A run with the wall clock a month ahead leaves a current bundle that reads as downloaded then. With
// the clock set right again, a later run's download is still the newer bundle: announced, kept, and
// staged when the page asks for it.
TEST_F(AutomaticRunTest, ABundleDownloadedAfterARunWithTheClockAheadIsKeptAndCanBeStaged) {
  const auto clock = std::make_shared<FakeClock>();
  const auto month = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::days(30));
  beforeLoad = [&] { core().settings().setClock(clock); };
  configure({{"autoUpdate", "onlyDownload"}});
  offer("1.0.1");
  clock->stepWall(month);
  start();
  EXPECT_EQ(outcomeAfter(0), "update downloaded, autoUpdate onlyDownload");
  const std::string ahead = lastHeard("updateAvailable")["bundle"]["id"];
  ASSERT_TRUE(call("set", {{"id", ahead}}).success);
  call("notifyAppReady");

  clock->stepWall(-month);
  offer("1.0.2");
  post(notifications::kWillEnterForeground);
  EXPECT_EQ(outcomeAfter(1), "update downloaded, autoUpdate onlyDownload");
  const std::string later = lastHeard("updateAvailable")["bundle"]["id"];
  ASSERT_NE(later, ahead);
  EXPECT_GT(core().getBundleInfo(ahead).getDownloaded(), core().getBundleInfo(later).getDownloaded());
  EXPECT_TRUE(fs::exists(bundles() / later / "index.html"));
  const auto staged = call("next", {{"id", later}});
  EXPECT_TRUE(staged.success) << staged.errorMessage;
}

// A stored bundle of the offered version that no key verified (it came while the app had none) is
// used again, once a key is configured, only when it is what the key signs now: it then counts as
// verified by that key and is staged without a download. One that is not goes, and nothing is staged.
TEST_F(AutomaticRunTest, AStoredBundleFromBeforeTheKeyIsUsedAgainOnlyWhenTheKeySignsWhatItHolds) {
  struct Case {
    const char* name;
    bool republished;  // the service offers other bytes as 1.0.1 once the key is set
  };
  const Case cases[] = {{"the same archive", false}, {"another archive of the same version", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rootName = std::string("root-") + (c.republished ? "other" : "same");
    configure({{"autoUpdate", "atBackground"}, {"publicKey", nullptr}});
    fs::remove(latestJson());
    service.signWith("");
    start();
    EXPECT_EQ(outcomeAfter(0), "No bundle for channel production");
    offer("1.0.1");
    auto stored = call("download", {{"url", service.url("/bundles/1.0.1.zip")}, {"version", "1.0.1"}});
    ASSERT_TRUE(stored.success) << stored.errorMessage;
    const std::string id = stored.data["id"];
    EXPECT_EQ(core().getBundleInfo(id).verifiedKey(), "");
    stop();

    if (c.republished) publishArchive("1.0.1.zip", "<html>other bytes</html>");
    service.signWith(serviceKey().privatePem());
    configure({{"publicKey", serviceKey().publicPem()}});
    const int fetched = service.requestCount("/bundles/1.0.1.zip");
    start();
    const std::string outcome = outcomeAfter(0);
    if (!c.republished) {
      EXPECT_EQ(outcome, "update downloaded, will install next background");
      EXPECT_EQ(nextVersion(), "1.0.1");
      EXPECT_EQ(call("getNextBundle").data["id"], id);
      EXPECT_EQ(service.requestCount("/bundles/1.0.1.zip"), fetched) << "used again, not fetched";
      EXPECT_EQ(core().getBundleInfo(id).verifiedKey(), CryptoCipher::keyFingerprint(serviceKey().publicPem()));
    } else {
      EXPECT_EQ(outcome, "Error checksum");
      EXPECT_EQ(nextVersion(), "");
      EXPECT_FALSE(fs::exists(bundles() / id));
    }
    stop();
    service.reset();
  }
  service.signWith("");
}

// A stored bundle of the offered version stands for a manifest offer only when it holds every
// offered file with the offered hash; any other is removed and the offer downloaded.
TEST_F(AutomaticRunTest, AStoredBundleServesAManifestOfferOnlyWhenItHoldsEveryOfferedFile) {
  writeFile(service.root() / "files" / "3.0.0" / "index.html", "<html>3.0.0</html>");
  writeFile(service.root() / "files" / "3.0.0" / "app.js", "var v = 3;");
  json manifest = json::array();
  for (const char* name : {"index.html", "app.js"})
    manifest.push_back({{"file_name", name},
                        {"file_hash", sha256OfFile(service.root() / "files" / "3.0.0" / name)},
                        {"download_url", service.url(std::string("/files/3.0.0/") + name)}});
  struct Case {
    const char* name;
    std::function<std::string()> store;  // stores a bundle named 3.0.0 and gives its id
    bool reused;
  };
  const Case cases[] = {
      {"the offered files, downloaded before",
       [&] { return call("download", {{"url", service.url("/unused")}, {"version", "3.0.0"}, {"manifest", manifest}}).data["id"]; },
       true},
      {"another bundle's archive under the offered version",
       [&] {
         return call("download", {{"url", publishArchive("old.zip", "<html>old</html>")}, {"version", "3.0.0"}}).data["id"];
       },
       false},
      {"the offered files, one changed since",
       [&] {
         const std::string id = call("download", {{"url", service.url("/unused")}, {"version", "3.0.0"}, {"manifest", manifest}}).data["id"];
         // A new file in its place: the cache entry it was linked to keeps the offered bytes.
         fs::remove(bundles() / id / "app.js");
         writeFile(bundles() / id / "app.js", "var v = 'changed';");
         return id;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rootName = std::string("root-") + std::to_string(&c - cases);
    configure({{"autoUpdate", "atBackground"}});
    fs::remove(latestJson());
    start();
    EXPECT_EQ(outcomeAfter(0), "No bundle for channel production") << "nothing offered at launch";
    const std::string id = c.store();
    ASSERT_FALSE(id.empty());
    const int fetched = service.requestCount("/files/3.0.0/index.html") + service.requestCount("/files/3.0.0/app.js");
    writeFile(latestJson(), json{{"version", "3.0.0"}, {"manifest", manifest}}.dump());
    post(notifications::kWillEnterForeground);
    EXPECT_EQ(outcomeAfter(1), "update downloaded, will install next background");
    const std::string next = call("getNextBundle").data["id"];
    EXPECT_EQ(next == id, c.reused);
    if (c.reused) {
      EXPECT_EQ(service.requestCount("/files/3.0.0/index.html") + service.requestCount("/files/3.0.0/app.js"), fetched);
    }
    EXPECT_EQ(readFile(bundles() / next / "index.html"), "<html>3.0.0</html>");
    EXPECT_EQ(readFile(bundles() / next / "app.js"), "var v = 3;");
    if (!c.reused) {
      EXPECT_FALSE(fs::exists(bundles() / id));
    }
    stop();
    service.reset();
  }
}

// Two triggers at once start one run; a run cleared as stuck that wakes up later installs nothing
// over the newer run's bundle. Each run is held where the test needs it (the launch's at the
// service, the newer one after its download), so no timing decides the outcome.
TEST_F(AutomaticRunTest, OneRunAtATimeAndAStuckRunNeverFinishesOverANewerOne) {
  // The stalled request outlives any wait of the test: the service's reset releases it.
  configure({{"autoUpdate", "always"}, {"responseTimeout", 600}});
  offer("1.0.1");
  service.setSwitch({{"path", "/updates"}, {"mode", "stall"}, {"times", 1}});
  // Shared with the hook, which a run may still be in when the test ends early.
  struct Gate {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
  };
  auto gate = std::make_shared<Gate>();
  beforeLoad = [&] {
    parts().run.setStepHook([gate](AutomaticUpdateRun::Step) {
      std::unique_lock lock(gate->mutex);
      gate->released.wait_for(lock, std::chrono::seconds(120), [&] { return gate->release; });
    });
  };
  start();
  ASSERT_TRUE(eventually([&] { return service.requestCount("/updates") == 1; }, std::chrono::seconds(30)));
  std::vector<std::thread> triggers;
  std::atomic<int> started{0};
  for (int i = 0; i < 4; ++i)
    triggers.emplace_back([&] { started += parts().run.backgroundDownload() ? 1 : 0; });
  for (auto& t : triggers) t.join();
  EXPECT_EQ(started, 0) << "the launch's run is still under way";

  // The launch's run counts as stuck now: the next test clears its mark.
  parts().run.setStuckAfterForTesting(std::chrono::milliseconds(1));
  ASSERT_TRUE(eventually([&] { return !parts().run.isDownloadInProgress(); }));
  parts().run.setStuckAfterForTesting(std::chrono::seconds(600));
  EXPECT_TRUE(capture.contains("exceeding timeout of 600.0 seconds. Clearing stuck state."));
  offer("2.0.0");
  for (int i = 0; i < 4; ++i)
    triggers[i] = std::thread([&] { started += parts().run.backgroundDownload() ? 1 : 0; });
  for (auto& t : triggers) t.join();
  // The new run is held after its download until every trigger has had its say.
  EXPECT_EQ(started, 1) << "one new run starts";
  EXPECT_TRUE(parts().run.isDownloadInProgress());
  {
    std::lock_guard lock(gate->mutex);
    gate->release = true;
  }
  gate->released.notify_all();
  ASSERT_TRUE(eventually([&] { return currentVersion() == "2.0.0"; }, std::chrono::seconds(60)));
  ASSERT_TRUE(eventually([&] { return !parts().run.isDownloadInProgress(); }, std::chrono::seconds(60)));

  // The stuck run wakes up to an older offer: it may not install it.
  offer("1.0.1");
  service.reset();
  ASSERT_TRUE(eventually([&] { return capture.contains("A newer update run holds the mark"); }, std::chrono::seconds(60)));
  EXPECT_EQ(currentVersion(), "2.0.0");
  EXPECT_TRUE(eventually([&] { return parts().run.backgroundTasksHeld() == 0; }));
}

// A run cleared as stuck that wakes up after a newer run has staged its bundle acts on nothing,
// whatever the service then tells it: it deletes and fetches no bundle, sends no statistic, and
// the page hears nothing more from it. The stuck run is held at the service while the newer one
// runs to its end, then released to the answer of the case.
TEST_F(AutomaticRunTest, ARunClearedAsStuckActsOnNothingWhenItWakes) {
  struct Case {
    const char* name;
    json answer;                   // what the service tells the stuck run
    bool failStaged = false;       // the staged bundle has failed meanwhile
  };
  const Case cases[] = {
      {"a failed answer", {{"version", "2.0.0"}, {"error", "server_error"}}},
      {"the staged version with a checksum that does not match", {{"version", "2.0.0"}, {"checksum", std::string(64, '0')}}},
      {"the staged version, whose bundle has failed since", {{"version", "2.0.0"}}, true},
      {"a newer version", {{"version", "3.0.0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rootName = std::string("root-") + c.name;
    // The stalled request outlives any wait of the test: the service's reset releases it.
    configure({{"autoUpdate", "atBackground"}, {"responseTimeout", 600}});
    offer("2.0.0");
    publishArchive("3.0.0.zip", "<html>3.0.0</html>");
    service.setSwitch({{"path", "/updates"}, {"mode", "stall"}, {"times", 1}});
    start();
    ASSERT_TRUE(eventually([&] { return service.requestCount("/updates") == 1; }, std::chrono::seconds(30)));
    parts().run.setStuckAfterForTesting(std::chrono::milliseconds(1));
    ASSERT_TRUE(eventually([&] { return !parts().run.isDownloadInProgress(); }));
    parts().run.setStuckAfterForTesting(std::chrono::seconds(600));

    // The newer run stages 2.0.0 and reports.
    ASSERT_TRUE(parts().run.backgroundDownload());
    ASSERT_TRUE(eventually([&] { return !parts().run.isDownloadInProgress(); }, std::chrono::seconds(60)));
    call("notifyAppReady");
    ASSERT_TRUE(eventuallyHeard("appReady"));
    const BundleInfo staged = core().getNextBundle();
    ASSERT_EQ(staged.getVersion(), "2.0.0");
    if (c.failStaged) core().setBundleStatus(staged.getId(), BundleStatus::ERROR);
    ASSERT_TRUE(statsDelivered());
    const std::size_t heardBefore = heard().size();
    json answer = c.answer;
    writeFile(latestJson(), answer.dump());

    service.reset();  // releases the stuck run, and forgets what the service recorded so far
    ASSERT_TRUE(eventually([&] { return parts().run.backgroundTasksHeld() == 0; }, std::chrono::seconds(60)))
        << "the stuck run has ended";
    EXPECT_TRUE(capture.contains("A newer update run holds the mark"));
    ASSERT_TRUE(statsDelivered());
    EXPECT_EQ(namesSince(heardBefore), std::vector<std::string>{});
    EXPECT_EQ(actions(), std::vector<std::string>{});
    EXPECT_TRUE(fs::exists(bundles() / staged.getId() / "index.html"));
    EXPECT_EQ(core().getNextBundle().getId(), staged.getId());
    EXPECT_EQ(service.requestCount("/bundles/2.0.0.zip") + service.requestCount("/bundles/3.0.0.zip"), 0);
    EXPECT_FALSE(parts().run.isDownloadInProgress());
    stop();
    service.reset();
  }
}

}  // namespace
}  // namespace updater::plugin::test
