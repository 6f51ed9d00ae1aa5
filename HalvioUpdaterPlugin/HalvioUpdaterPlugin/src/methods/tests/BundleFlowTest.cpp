// The page's bundle life cycle through the headless host: download from the local update service
// (archive and manifest), checks of the checksum, then set, next, list, delete and reset.
#include "updater/plugin/testing/PluginTestSupport.h"

#include "updater/crypto/CryptoCipher.h"

namespace updater::plugin::test {
namespace {

// The tests act as the page would: they set the configuration, start the host, issue plugin calls
// and then compare the answers with the events sent, the base paths handed to the view controller
// and the folders on disk. State carries over from one call to the next within a test, so the
// order of calls is part of what is tested. Several tests stop and start the host again over the
// same stored records to see what a new launch makes of them.
class BundleFlowTest : public PluginTest {
 protected:
  // The paths come in the order they were handed over, so back() is the one served last.
  std::vector<std::string> basePathCalls() { return host->viewController()->serverBasePathCalls(); }
  // Asks through the page's "list" call and not through core(), so the tests count what a page
  // would see.
  json listed() { return call("list").data["bundles"]; }
};

// Each step relies on the state the one before left: pending after the download, then staged,
// current, "success" once the page reports ready, and at last deleted, which needs the reset
// first.
TEST_F(BundleFlowTest, ASignedArchiveIsDownloadedSetAndServed) {
  configure({{"publicKey", serviceKey().publicPem()}});
  start();
  const std::string url = publishArchive("1.0.1.zip", "<html>one</html>");
  // These listeners are in place before the download starts, so the test does not depend on late
  // delivery of their events.
  auto progress = listen("download");
  auto complete = listen("downloadComplete");
  auto available = listen("updateAvailable");

  auto downloaded = call("download", {{"url", url}, {"version", "1.0.1"}, {"checksum", signedChecksum("1.0.1.zip")}});
  ASSERT_TRUE(downloaded.success) << downloaded.errorMessage;
  const std::string id = downloaded.data["id"];
  EXPECT_EQ(downloaded.data["status"], "pending");
  EXPECT_EQ(downloaded.data["version"], "1.0.1");
  // The events are waited for apart from the call's answer, and a failed wait ends the test here,
  // before events()[0] could read an empty list.
  ASSERT_TRUE(complete->waitForEvents(1));
  ASSERT_TRUE(available->waitForEvents(1));
  EXPECT_EQ(available->events()[0]["bundle"]["id"], id);
  EXPECT_EQ(progress->events().back()["percent"], 100);
  EXPECT_TRUE(eventuallySent("download_complete"));

  EXPECT_EQ(listed().size(), 1u);
  auto staged = call("next", {{"id", id}});
  ASSERT_TRUE(staged.success) << staged.errorMessage;
  EXPECT_EQ(staged.data["id"], id);
  EXPECT_EQ(call("getNextBundle").data["id"], id);

  auto set = call("set", {{"id", id}});
  ASSERT_TRUE(set.success) << set.errorMessage;
  EXPECT_EQ(basePathCalls().back(), (bundles() / id).string());
  EXPECT_EQ(call("current").data["bundle"]["id"], id);
  // "set" is retained: a listener that comes later still hears it.
  auto setEvents = listen("set");
  ASSERT_TRUE(setEvents->waitForEvents(1));
  EXPECT_EQ(setEvents->events()[0]["bundle"]["id"], id);

  // The page reports ready: the bundle becomes the good one. The answer shows the record as it was.
  auto ready = call("notifyAppReady");
  EXPECT_EQ(ready.data["bundle"]["status"], "pending");
  EXPECT_EQ(call("current").data["bundle"]["status"], "success");

  EXPECT_FALSE(call("delete", {{"id", id}}).success) << "the current bundle is not deleted";
  auto reset = call("reset");
  ASSERT_TRUE(reset.success) << reset.errorMessage;
  EXPECT_EQ(basePathCalls().back(), (resources() / "public").string());
  EXPECT_EQ(call("current").data["bundle"]["id"], "builtin");
  // This bundle was itself staged earlier. Naming "builtin" as the next one is accepted and puts
  // another id in that place before the bundle is deleted.
  ASSERT_TRUE(call("next", {{"id", "builtin"}}).success);
  auto deleted = call("delete", {{"id", id}});
  EXPECT_TRUE(deleted.success) << deleted.errorMessage;
  EXPECT_FALSE(fs::exists(bundles() / id));
}

// Code from before the key: a bundle installed while no key was configured (a plain checksum, then
// confirmed by the page) is not launched once a key is, whether the native version stays or changes
// with resetWhenUpdate off, and neither "set", "next" nor a "set" after "reset" makes it current. A
// bundle the key verified runs, until another key is configured.
TEST_F(BundleFlowTest, WithAKeyOnlyABundleThatKeyVerifiedIsLaunchedOrMadeCurrent) {
  const std::string url = publishArchive("1.0.2.zip", "<html>two</html>");
  // Asks anew on each use, because the current bundle changes with the restarts and resets below.
  const auto currentId = [&] { return call("current").data["bundle"]["id"].get<std::string>(); };
  // Installed and confirmed while no key is configured, and current when the app ends.
  std::string plain;
  // The first run downloads the bundle and keeps its id in plain; the second case finds plain
  // filled and sets the same installed bundle again. A failing ASSERT in here returns from the
  // lambda only, not from the test.
  const auto runWithoutAKey = [&] {
    // The null takes back the key that the previous case configured; without it the second case
    // would not begin keyless.
    configure({{"publicKey", nullptr}});
    start();
    if (plain.empty()) {
      auto downloaded = call("download", {{"url", url}, {"version", "1.0.2"},
                                          {"checksum", sha256OfFile(service.root() / "bundles" / "1.0.2.zip")}});
      ASSERT_TRUE(downloaded.success) << downloaded.errorMessage;
      plain = downloaded.data["id"];
    }
    ASSERT_TRUE(call("set", {{"id", plain}}).success);
    call("notifyAppReady");
    EXPECT_EQ(call("current").data["bundle"]["status"], "success");
    stop();
  };
  // A template with two places to fill: the first takes the bundle's id, the second the action
  // that was refused.
  const std::string unverified = "Bundle %s (version 1.0.2) is not %s: with \"publicKey\" set, only a bundle that key "
                                 "verified runs, and no key verified this one: it was installed while no public key "
                                 "was configured";
  // Each replace fills the first "%s" still left, so the id has to go in before the action.
  // line("launched") gives "Bundle <id> (version 1.0.2) is not launched: with ...".
  const auto line = [&](const char* refused) {
    std::string text = unverified;
    text.replace(text.find("%s"), 2, plain);
    text.replace(text.find("%s"), 2, refused);
    return text;
  };
  // infoJson is the app's property list for the start with the key, and settings is merged over
  // the configuration for that same start.
  struct Case {
    const char* name;
    std::string infoJson;
    json settings;
  };
  const Case cases[] = {
      {"the same native version", infoJson, json::object()},
      {"a new native version, resetWhenUpdate off",
       R"({"CFBundleIdentifier": "org.halvio.plugintest", "CFBundleVersion": "8", "CFBundleShortVersionString": "1.2.4"})",
       {{"resetWhenUpdate", false}}},
  };
  // The loop overwrites the infoJson member, so the first value is kept to let each case install
  // under the same native version.
  const std::string firstInfo = infoJson;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Put back before the keyless run; the second case then really goes from the first native
    // version to "8" between its two starts.
    infoJson = firstInfo;
    runWithoutAKey();
    infoJson = c.infoJson;
    configure({{"publicKey", serviceKey().publicPem()}});
    configure(c.settings);
    // Drops the lines of the keyless run, so the checks below match only what this start and the
    // calls after it log.
    capture.clear();
    start();
    EXPECT_EQ(currentId(), "builtin");
    EXPECT_TRUE(capture.contains(line("launched"))) << line("launched");
    // The page hears only that the id doesn't exist; the real reason goes to the log, which the
    // next check reads.
    EXPECT_EQ(call("set", {{"id", plain}}).errorMessage, "Update failed, id " + plain + " doesn't exist");
    EXPECT_TRUE(capture.contains(line("made current")));
    EXPECT_FALSE(call("next", {{"id", plain}}).success);
    EXPECT_TRUE(capture.contains(line("staged as the next bundle")));
    ASSERT_TRUE(call("reset").success);
    // The same refusal again after a reset, when the built-in bundle has been chosen explicitly: a
    // reset does not open a way around the key.
    EXPECT_FALSE(call("set", {{"id", plain}}).success);
    EXPECT_EQ(currentId(), "builtin");
    EXPECT_EQ(core().getBundleInfo(plain).getStatus(), "success") << "refused, not failed: its record stays";
    // Takes the setting back to unset, so neither the next case nor the verified part below
    // inherits it.
    configure(json{{"resetWhenUpdate", nullptr}});
    stop();
  }

  // Downloaded with the key: it runs, and runs again at the next start, until another key is set.
  infoJson = firstInfo;
  configure({{"publicKey", serviceKey().publicPem()}});
  start();
  auto downloaded = call("download", {{"url", url}, {"version", "1.0.2"}, {"checksum", signedChecksum("1.0.2.zip")}});
  ASSERT_TRUE(downloaded.success) << downloaded.errorMessage;
  const std::string verified = downloaded.data["id"];
  ASSERT_TRUE(call("set", {{"id", verified}}).success);
  call("notifyAppReady");
  stop();
  start();
  EXPECT_EQ(currentId(), verified);
  stop();
  // Only the key changes here; the bundle and its record stay. The log line must therefore name
  // another key as the reason, and not a missing verification as in the cases above.
  configure({{"publicKey", otherKey().publicPem()}});
  capture.clear();
  start();
  EXPECT_EQ(currentId(), "builtin");
  EXPECT_TRUE(capture.contains("Bundle " + verified + " (version 1.0.2) is not launched: with \"publicKey\" set, only a "
                               "bundle that key verified runs, and this one was verified by another public key"));
}

// Records an earlier engine stored say nothing of keys. At the first start they count as verified by
// the key configured then, and say so from then on: an app that had its key all along keeps its
// current bundle, and the bundles of one that had none do not run once a key is configured.
TEST_F(BundleFlowTest, RecordsStoredBeforeTheyNamedAKeyCountAsVerifiedByTheKeyOfTheirFirstStart) {
  // keyAtFirstStart tells whether a key is configured when the old record is first read;
  // keptWithTheKey is whether the bundle still runs at the second start, which has the key in both
  // cases.
  struct Case {
    const char* name;
    bool keyAtFirstStart;
    bool keptWithTheKey;
  };
  const Case cases[] = {{"the key all along", true, true}, {"no key at the first start", false, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A root of its own for each case, "root-keyed" and "root-plain", keeps the records of the
    // first out of the second.
    rootName = std::string("root-") + (c.keyAtFirstStart ? "keyed" : "plain");
    const std::string id = "OlderRec01";
    // The hook plants the old state before the engine loads: the bundle's folder, a record with no
    // word of a key, and the server path that makes the bundle current.
    beforeLoad = [&] {
      writeFile(bundles() / id / "index.html", "<html>older</html>");
      const std::string record = R"({"downloaded":"2024-05-01T08:30:00.123Z","id":")" + id +
                                 R"(","version":"1.0.1","status":"success","checksum":"ff"})";
      // The record is stored as the bytes of its JSON text, not as a JSON object.
      defaults->set(id + BundleStore::INFO_SUFFIX, json::binary(std::vector<std::uint8_t>(record.begin(), record.end())));
      defaults->set(BundleStore::HLV_SERVER_PATH, (bundles() / id).string());
      defaults->synchronize();
    };
    configure({{"publicKey", c.keyAtFirstStart ? json(serviceKey().publicPem()) : json(nullptr)}});
    start();
    // Cleared before the second start, which would otherwise write the keyless record over the one
    // that now names its key. The hook also refers to id, which ends with this pass of the loop.
    beforeLoad = nullptr;
    EXPECT_EQ(call("current").data["bundle"]["id"], id) << "it ran before this start, with or without a key";
    // After the first start the record holds the fingerprint of the configured key, or an empty
    // string when there was none.
    EXPECT_EQ(core().getBundleInfo(id).verifiedKey(),
              c.keyAtFirstStart ? CryptoCipher::keyFingerprint(serviceKey().publicPem()) : "");
    stop();
    configure({{"publicKey", serviceKey().publicPem()}});
    start();
    EXPECT_EQ(call("current").data["bundle"]["id"], c.keptWithTheKey ? id : "builtin");
    stop();
  }
}

// The page's own download has no run to end it, but a service that trickles still ends it at the
// least speed, with an error saying so, and leaves no bundle to set.
TEST_F(BundleFlowTest, APageDownloadFromATricklingServiceFailsAtTheLeastSpeed) {
  // The limit is 4096 bytes/s over 2 s, and it has to be in place before the host starts.
  beforeLoad = [&] { core().settings().setLowSpeedLimit({4096, 2}); };
  start();
  const std::string url = publishArchive("1.0.1.zip", "<html>one</html>");
  // Random bytes hardly compress, so the archive stays near 1 MiB. It replaces the small one just
  // published under the same address.
  const Bytes blob = randomBytes(1024 * 1024);
  writeZip(service.root() / "bundles" / "1.0.1.zip",
           {zipFile("index.html", "<html>one</html>"), zipFile("blob.bin", std::string(blob.begin(), blob.end()))});
  // At 1024 bytes/s, a quarter of the limit, the whole archive would take about 1024 s. An answer
  // within 30 s can thus only come from the transfer being cut off.
  service.setSwitch({{"path", "/bundles/"}, {"mode", "pace"}, {"bytesPerSecond", 1024}});
  const auto began = std::chrono::steady_clock::now();
  auto downloaded = call("download", {{"url", url}, {"version", "1.0.1"}}, std::chrono::seconds(60));
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  ASSERT_FALSE(downloaded.success);
  EXPECT_NE(downloaded.errorMessage.find("slower than 4096 bytes/s for 2 s"), std::string::npos)
      << downloaded.errorMessage;
  // An empty list passes as well: what matters is that no record is left in a state that could be
  // set.
  for (const auto& bundle : listed()) EXPECT_EQ(bundle["status"], "error") << bundle;
}

TEST_F(BundleFlowTest, AManifestBundleIsAssembledAndSet) {
  start();
  // The manifest's hashes are taken from these files and the service serves them, so they must be
  // written before the manifest is built.
  writeFile(service.root() / "files" / "m" / "index.html", "<html>manifest</html>");
  writeFile(service.root() / "files" / "m" / "app.js", "console.log(1)");
  json manifest = json::array();
  for (const char* name : {"index.html", "app.js"})
    manifest.push_back({{"file_name", name},
                        {"file_hash", sha256OfFile(service.root() / "files" / "m" / name)},
                        {"download_url", service.url(std::string("/files/m/") + name)}});
  // A download without a url is rejected even when a manifest is given, so one is passed although
  // nothing is published under it.
  auto downloaded = call("download", {{"url", service.url("/unused")}, {"version", "2.0.0"}, {"manifest", manifest}});
  ASSERT_TRUE(downloaded.success) << downloaded.errorMessage;
  const std::string id = downloaded.data["id"];
  EXPECT_EQ(readFile(bundles() / id / "app.js"), "console.log(1)");
  ASSERT_TRUE(call("set", {{"id", id}}).success);
  EXPECT_EQ(basePathCalls().back(), (bundles() / id).string());
}

// Each case breaks the verification in its own way, and all must end alike: a rejection, an event,
// and neither a record nor a folder left behind.
TEST_F(BundleFlowTest, AnUnverifiedBundleNeverStaysActivatable) {
  configure({{"publicKey", serviceKey().publicPem()}});
  start();
  const std::string url = publishArchive("1.0.2.zip", "<html>two</html>");
  // A well-formed signature by the right key, but over other bytes. It decrypts, and fails only
  // when compared with the archive's hash, hence "Checksum failed" and not the decoding error.
  const std::string otherChecksum = hexOf(serviceKey().sign(sha256Of(bytesOf("something else"))));
  auto failed = listen("downloadFailed");
  struct Case {
    const char* name;
    std::string checksum;
    std::string why;  // in the rejection
  };
  // "abcd" is hex for 2 bytes where a signature has 256, and the last case is a correct SHA-256
  // that nobody signed, so each of the two gets its own decoding message.
  const Case cases[] = {
      {"a checksum of other bytes", otherChecksum, "Checksum failed"},
      {"no checksum with a public key", "", "Checksum failed"},
      {"a checksum that cannot be decrypted", "abcd",
       "Decoding the zip failed with this key: The checksum is 2 bytes, not a 256-byte RSA-2048 signature"},
      {"an unsigned checksum", sha256OfFile(service.root() / "bundles" / "1.0.2.zip"),
       "Decoding the zip failed with this key: The checksum is a plain SHA-256"},
  };
  // The listener gathers events over all the cases, so the number waited for grows by one with
  // each: 1, 2, 3, 4.
  std::size_t events = 0;
  for (const auto& c : cases) {
    auto answer = call("download", {{"url", url}, {"version", "1.0.2"}, {"checksum", c.checksum}});
    EXPECT_FALSE(answer.success) << c.name;
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(answer.errorMessage.rfind("Failed to download from: " + url + " - ", 0), 0u) << answer.errorMessage;
    EXPECT_NE(answer.errorMessage.find(c.why), std::string::npos) << c.name << ": " << answer.errorMessage;
    ASSERT_TRUE(failed->waitForEvents(++events)) << c.name;
    EXPECT_EQ(failed->events().back()["version"], "1.0.2");
    // Refused at once: no record, no folder.
    EXPECT_TRUE(listed().empty()) << c.name << ": " << listed();
    // The bundles folder need not exist yet, since a refused download may not have created it.
    EXPECT_TRUE(!fs::exists(bundles()) || fs::is_empty(bundles())) << c.name;
  }
  EXPECT_TRUE(eventuallySent("checksum_fail"));
  EXPECT_TRUE(eventuallySent("checksum_required"));
  EXPECT_TRUE(eventuallySent("download_fail"));

  // A bundle in "error" (it failed after it was installed) is neither set nor staged.
  const std::string id = "ERRORED001";
  writeFile(bundles() / id / "index.html", "<html>failed</html>");
  // The record is saved straight through core(), because the refused downloads above leave none
  // that could be in "error".
  core().saveBundleInfo(id, BundleInfo(id, "1.0.1", BundleStatus::ERROR, "2024-01-01T00:00:00.000Z", ""));
  auto set = call("set", {{"id", id}});
  EXPECT_FALSE(set.success);
  EXPECT_EQ(set.errorMessage, "Update failed, id " + id + " doesn't exist");
  auto next = call("next", {{"id", id}});
  EXPECT_EQ(next.errorMessage, "Set next version failed. id " + id + " does not exist.");
  EXPECT_EQ(call("current").data["bundle"]["id"], "builtin");
}

// What the engine names by its absolute path reaches the page named relative to the container: a
// download's rejection, and the console lines that mirror the engine's log.
TEST_F(BundleFlowTest, ThePageIsToldTheContainersPathsRelativeToIt) {
  start();
  afterLaunchCleanup();
  // No bundle folder can be made where a file stands.
  fs::remove_all(bundles());
  writeFile(bundles(), "not a folder");
  writeFile(service.root() / "files" / "p" / "index.html", "<html>p</html>");
  const json manifest = json::array({{{"file_name", "index.html"},
                                      {"file_hash", sha256OfFile(service.root() / "files" / "p" / "index.html")},
                                      {"download_url", service.url("/files/p/index.html")}}});
  auto answer = call("download", {{"url", service.url("/unused")}, {"version", "2.0.0"}, {"manifest", manifest}});
  ASSERT_FALSE(answer.success);
  const std::string absolute = root().string();
  EXPECT_EQ(answer.errorMessage.find(absolute), std::string::npos) << answer.errorMessage;
  EXPECT_NE(answer.errorMessage.find(" [Library/NoCloud/zephra_built_snapshots/"), std::string::npos) << answer.errorMessage;
  // Runs what is queued on the main loop, so the scripts sent to the page are there to be read
  // below.
  mainLoop.drain();
  // The console lines are JavaScript string literals, their slashes escaped.
  const auto literal = [](std::string path) {
    // The search goes on at + 2, past the inserted backslash and the slash itself; from at + 1 it
    // would find the same slash forever. "a/b" becomes "a\/b", and the next search begins at the
    // "b".
    for (std::size_t at = path.find('/'); at != std::string::npos; at = path.find('/', at + 2)) path.replace(at, 1, "\\/");
    return path;
  };
  // Without this flag the loop would also pass if no script carried the failure at all.
  bool mirrored = false;
  for (const auto& script : host->webView()->evaluatedScripts()) {
    if (script.find("Failed to download from") == std::string::npos) continue;
    mirrored = true;
    EXPECT_EQ(script.find(literal(absolute)), std::string::npos) << script;
    EXPECT_NE(script.find(" [" + literal("Library/NoCloud/zephra_built_snapshots/")), std::string::npos) << script;
  }
  EXPECT_TRUE(mirrored) << "the failure's log line reached the page's console";
}

TEST_F(BundleFlowTest, EitherPublicKeyFormVerifiesAndAnyOtherKeyTextIsRefusedAtStartUp) {
  const std::string url = publishArchive("1.0.3.zip", "<html>three</html>");
  const std::string checksum = signedChecksum("1.0.3.zip");
  // The same key in two PEM forms: one signature, made once above, must verify under both.
  for (const std::string& key : {serviceKey().publicPem(), serviceKey().publicPem(true)}) {
    SCOPED_TRACE(key.substr(0, 30));
    configure({{"publicKey", key}});
    start();
    auto downloaded = call("download", {{"url", url}, {"version", "1.0.3"}, {"checksum", checksum}});
    EXPECT_TRUE(downloaded.success) << downloaded.errorMessage;
    EXPECT_FALSE(capture.contains("Invalid public key"));
    stop();
  }
  capture.clear();
  // PEM text, but of a certificate and not of a public key: the host still starts, logs the
  // setting once, and refuses the download below instead of accepting it unchecked.
  configure({{"publicKey", "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----"}});
  start();
  std::size_t lines = 0;
  for (const auto& message : capture.messages())
    if (message.find("\"publicKey\"") != std::string::npos) ++lines;
  EXPECT_EQ(lines, 1u) << "one line at start-up, naming the setting";
  auto refused = call("download", {{"url", url}, {"version", "1.0.3"}, {"checksum", checksum}});
  EXPECT_FALSE(refused.success);
  EXPECT_NE(refused.errorMessage.find("Decoding the zip failed with this key: The checksum cannot be checked: "
                                     "\"publicKey\" in halvio.config.json is not an RSA public key"),
            std::string::npos)
      << refused.errorMessage;
}

TEST_F(BundleFlowTest, OptionsOfTheWrongTypeOrMissingGetTheirRejects) {
  // With the setting off, "setBundleError" is rejected because of the configuration, though its id
  // has the right type.
  configure({{"allowManualBundleError", false}});
  start();
  struct Case {
    const char* method;
    json options;
    const char* message;
  };
  // A value of the wrong type counts as missing, as with the url 5. The url is checked before the
  // version, so an empty object is told of the url, and the third row is rejected for its version
  // without a download.
  const Case cases[] = {
      {"download", json::object(), "Download called without url"},
      {"download", {{"url", 5}}, "Download called without url"},
      {"download", {{"url", "http://127.0.0.1:9/a.zip"}}, "Download called without version"},
      {"set", {{"id", 12}}, "Set called without id"},
      {"next", json::object(), "Next called without id"},
      {"delete", {{"id", json::array()}}, "Delete called without id"},
      {"setBundleError", {{"id", "x"}}, "setBundleError not allowed. Set allowManualBundleError to true in your config to enable it."},
      {"getMissingBundleFiles", {{"manifest", "no"}}, "getMissingBundleFiles called without manifest"},
      {"getBundleDownloadSize", json::object(), "getBundleDownloadSize called without manifest"},
      {"setShakeMenu", {{"enabled", "yes"}}, "setShakeMenu called without enabled parameter"},
      {"setCustomId", {{"customId", false}}, "setCustomId called without customId"},
      {"setMultiDelay", json::object(), "setMultiDelay called without delayCondition"},
  };
  for (const auto& c : cases) {
    auto answer = call(c.method, c.options);
    EXPECT_FALSE(answer.success) << c.method << " " << c.options;
    EXPECT_EQ(answer.errorMessage, c.message) << c.method << " " << c.options;
  }
  // All options have the right type here, so the call gets past those checks and fails on the
  // address itself, with the prefix of a failed download.
  auto invalid = call("download", {{"url", "not a url"}, {"version", "1"}, {"manifest", json::array()}});
  EXPECT_EQ(invalid.errorMessage, "Failed to download from: not a url - Invalid download URL");
}

TEST_F(BundleFlowTest, HostileIdsChangeNoPath) {
  configure({{"allowManualBundleError", true}});
  start();
  // A real index.html outside the container, so that an id climbing out to it would find something
  // to serve or delete.
  writeFile(tmp / "outside" / "index.html", "<html>outside</html>");
  // Some ids climb at once, one is absolute, and others begin like a valid id or like "builtin"
  // before they climb, which a check of the beginning alone would let through.
  const std::string ids[] = {"../../outside", "/etc", "aaaaa/../..", "..", "aaaaaBBBBB/../../../outside", "builtin/.."};
  for (const auto& id : ids) {
    EXPECT_FALSE(call("set", {{"id", id}}).success) << id;
    EXPECT_FALSE(call("next", {{"id", id}}).success) << id;
    EXPECT_FALSE(call("delete", {{"id", id}}).success) << id;
    // The answer is left unchecked; what counts is the state afterwards, read below.
    call("setBundleError", {{"id", id}});
  }
  EXPECT_TRUE(fs::exists(tmp / "outside" / "index.html"));
  EXPECT_EQ(call("current").data["bundle"]["id"], "builtin");
  // Looks at the whole history of served paths and not just the last, so a brief switch to another
  // folder would show too.
  for (const auto& path : basePathCalls()) EXPECT_EQ(path, (resources() / "public").string());
}

TEST_F(BundleFlowTest, ResetChoosesTheFallbackTheStagedOneOrBuiltin) {
  start();
  const std::string first = call("download", {{"url", publishArchive("a.zip", "a")}, {"version", "1.1.0"}}).data["id"];
  const std::string second = call("download", {{"url", publishArchive("b.zip", "b")}, {"version", "1.2.0"}}).data["id"];
  ASSERT_TRUE(call("set", {{"id", first}}).success);
  call("notifyAppReady");
  // The second has not reported ready: the first stays the last good one.
  ASSERT_TRUE(call("set", {{"id", second}}).success);
  EXPECT_EQ(core().getFallbackBundle().getId(), first);

  // A reset that asks for a staged bundle fails when there is none, and leaves the second bundle
  // current instead of falling back to another.
  EXPECT_FALSE(call("reset", {{"usePendingBundle", true}}).success) << "nothing is staged";
  EXPECT_EQ(call("current").data["bundle"]["id"], second);

  ASSERT_TRUE(call("reset", {{"toLastSuccessful", true}}).success);
  EXPECT_EQ(call("current").data["bundle"]["id"], first);

  ASSERT_TRUE(call("next", {{"id", second}}).success);
  ASSERT_TRUE(call("reset", {{"usePendingBundle", true}}).success);
  EXPECT_EQ(call("current").data["bundle"]["id"], second);
  // Applying the staged bundle uses it up, so the next place is empty again.
  EXPECT_EQ(call("getNextBundle").data, nullptr);

  // Without options the reset goes to the built-in bundle, even though a last successful one
  // exists.
  ASSERT_TRUE(call("reset").success);
  EXPECT_EQ(call("current").data["bundle"]["id"], "builtin");
}

TEST_F(BundleFlowTest, ReloadAppliesAStagedBundleFirst) {
  start();
  const std::string id = call("download", {{"url", publishArchive("c.zip", "c")}, {"version", "3.0.0"}}).data["id"];
  ASSERT_TRUE(call("next", {{"id", id}}).success);
  auto reloaded = listen("appReloaded");
  ASSERT_TRUE(call("reload").success);
  EXPECT_EQ(call("current").data["bundle"]["id"], id);
  // The reload took the staged bundle out of its place, so the reload below has nothing to apply
  // and keeps the current one.
  EXPECT_EQ(call("getNextBundle").data, nullptr);
  ASSERT_TRUE(reloaded->waitForEvents(1));
  ASSERT_TRUE(call("reload").success) << "nothing staged: only reloads";
  EXPECT_EQ(call("current").data["bundle"]["id"], id);
}

TEST_F(BundleFlowTest, ABundleThatNeverReportsReadyIsRolledBack) {
  // A short limit, so that the rollback comes well within the ten seconds the event is waited for.
  configure({{"appReadyTimeout", 1000}});
  start();
  const std::string id = call("download", {{"url", publishArchive("d.zip", "d")}, {"version", "4.0.0"}}).data["id"];
  auto failed = listen("updateFailed");
  // No "notifyAppReady" follows this call, and its absence is what sets off the rollback.
  ASSERT_TRUE(call("set", {{"id", id}}).success);
  ASSERT_TRUE(failed->waitForEvents(1, std::chrono::seconds(10)));
  EXPECT_EQ(failed->events()[0]["bundle"]["id"], id);
  // Polled, because the switch back to the built-in bundle may finish after the event has been
  // sent.
  EXPECT_TRUE(eventually([&] { return call("current").data["bundle"]["id"] == "builtin"; }));
  auto lastFailed = call("getFailedUpdate");
  EXPECT_EQ(lastFailed.data["bundle"]["id"], id);
  EXPECT_EQ(call("getFailedUpdate").data, nullptr) << "reported once";
}

// A launch clean-up that throws ends its thread with a log line, and the download that waited for
// it goes on at once instead of after the clean-up wait's time-out.
TEST_F(BundleFlowTest, ALaunchCleanupThatThrowsIsLoggedAndTheDownloadWaitingForItGoesOn) {
  configure({{"disableJSLogging", true}});  // the page's console would take the logger's sink
  // Both the orphan folder, which has no record, and the throwing sink must be there before the
  // launch, since the clean-up starts with it.
  beforeLoad = [&] {
    fs::create_directories(bundles() / "orphan");
    core().logger().setConsoleSink([](LogLevel, const std::string& line) {
      // Throws on this one line only, so the failure strikes in the middle of the clean-up while
      // other log lines pass.
      if (line.find("Deleted orphan bundle directory") != std::string::npos)
        throw std::runtime_error("the console is gone");
    });
  };
  start();
  ASSERT_TRUE(eventuallyLogged("the launch clean-up thread threw: the console is gone", platform::log::Priority::Error));
  // The folder is gone although the clean-up threw: the line that threw is logged after the
  // deletion.
  EXPECT_FALSE(fs::exists(bundles() / "orphan"));
  // Takes the throwing sink away before the download, whose own log lines are not part of this
  // failure.
  core().logger().setConsoleSink(nullptr);

  const auto began = std::chrono::steady_clock::now();
  auto downloaded = call("download", {{"url", publishArchive("e.zip", "e")}, {"version", "5.0.0"}});
  ASSERT_TRUE(downloaded.success) << downloaded.errorMessage;
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_FALSE(logged("Cleanup wait timed out", platform::log::Priority::Warning));
  // The clean-up must not claim to have finished: the wait ended because the thread did, not
  // because its work was complete.
  EXPECT_FALSE(logged("Cleanup complete", platform::log::Priority::Info));
}

}  // namespace
}  // namespace updater::plugin::test
