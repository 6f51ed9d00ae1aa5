/*
 * Runs the keychain against a live Secret Service and checks the status, the stored bytes and, in
 * several tests, the log records of its operations. Most tests share a fixture that insists on the
 * session collection, gives each test fresh application ids and deletes their items afterwards.
 * The last three stand outside it because each needs another environment: a keyring that can be
 * locked, one that prompts, or no bus at all. Of these, the first two skip themselves when their
 * environment is absent, and the last makes its own in a child process.
 */
#include "platform/Keychain.h"

#include "platform/Container.h"
#include "platform/Log.h"

#include <platform/testing/KeychainItems.h>
#include <platform/testing/TempDir.h>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using platform::Keychain;
using Bytes = std::vector<std::uint8_t>;

using platform::testing::TempDir;

namespace {

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The helper appends the process id and a counter to the stem, so a result looks like
// org.halvio.test.keychain.4711.1 and a second call in the same process ends in .2.
std::string uniqueAppId() { return platform::testing::uniqueKeychainAppId("keychain"); }

void clearApp(const std::string& appId) { platform::testing::clearKeychainItems(appId); }

// googletest builds a new fixture object for each test, so the ids below are new each time and a
// test starts with no items of its own, whatever ran before it or runs beside it.
class KeychainTest : public ::testing::Test {
 protected:
  // A fatal failure here makes googletest skip the test body but still run TearDown. The
  // collection is checked first, so with the wrong environment no keychain operation is attempted
  // from here.
  void SetUp() override {
    ASSERT_EQ(Keychain::collectionFromEnvironment(), Keychain::Collection::Session)
        << "run the keychain tests under scripts/run-tests (HALVIO_KEYCHAIN_COLLECTION=session)";
    // Nothing has been stored under a fresh id, so kItemNotFound proves that the service was
    // reached and answered. Without a bus the status would be kNotAvailable, as the last test
    // shows.
    auto probe = Keychain(appId).accounts("probe");
    ASSERT_EQ(probe.status, Keychain::kItemNotFound)
        << "no usable secret service: run under dbus-run-session with gnome-keyring-daemon (scripts/run-tests)";
  }
  // Runs after a failed assertion too. The items are deleted through libsecret directly, so the
  // cleanup does not depend on the keychain operations being tested.
  void TearDown() override {
    clearApp(appId);
    clearApp(otherAppId);
  }
  // Leaves the synchronizable flag at its default, which the query test below finds under
  // Sync::No. Tests that need a synchronizable item set the flag on the returned copy.
  Keychain::Item item(std::string service, std::string account, Bytes data) {
    Keychain::Item i;
    i.service = std::move(service);
    i.account = std::move(account);
    i.data = std::move(data);
    i.accessible = "AfterFirstUnlockThisDeviceOnly";
    return i;
  }
  // The initialisers run once per fixture object, and the counter makes the two ids differ, which
  // the tests of separation between applications rely on.
  std::string appId = uniqueAppId();
  std::string otherAppId = uniqueAppId();
};

}  // namespace

TEST_F(KeychainTest, StoresFindsUpdatesListsAndDeletes) {
  Keychain keychain(appId);
  ASSERT_EQ(keychain.add(item("svc", "alice", bytesOf("first"))), Keychain::kSuccess);

  auto found = keychain.copy("svc", "alice");
  EXPECT_EQ(found.status, Keychain::kSuccess);
  EXPECT_EQ(found.data, bytesOf("first"));

  EXPECT_EQ(keychain.update("svc", "alice", bytesOf("second")), Keychain::kSuccess);
  EXPECT_EQ(keychain.copy("svc", "alice").data, bytesOf("second"));

  auto listed = keychain.accounts("svc");
  EXPECT_EQ(listed.status, Keychain::kSuccess);
  EXPECT_EQ(listed.accounts, std::vector<std::string>{"alice"});

  EXPECT_EQ(keychain.remove("svc", "alice"), Keychain::kSuccess);
  EXPECT_EQ(keychain.copy("svc", "alice").status, Keychain::kItemNotFound);
  // With its last account removed, a service is reported as not found, not as a success with an
  // empty list.
  EXPECT_EQ(keychain.accounts("svc").status, Keychain::kItemNotFound);

  // Gone for good: it can be added afresh.
  EXPECT_EQ(keychain.add(item("svc", "alice", bytesOf("third"))), Keychain::kSuccess);
  EXPECT_EQ(keychain.copy("svc", "alice").data, bytesOf("third"));
}

// By default an item is identified by service and account alone. The third add differs in
// accessible and synchronizable and must still count as a duplicate.
TEST_F(KeychainTest, AddingAnExistingItemIsADuplicateAndKeepsTheFirst) {
  Keychain keychain(appId);
  ASSERT_EQ(keychain.add(item("svc", "bob", bytesOf("kept"))), Keychain::kSuccess);
  EXPECT_EQ(keychain.add(item("svc", "bob", bytesOf("lost"))), Keychain::kDuplicateItem);
  auto other = item("svc", "bob", bytesOf("lost too"));
  other.accessible = "WhenUnlocked";
  other.synchronizable = true;
  EXPECT_EQ(keychain.add(other), Keychain::kDuplicateItem);
  // The status alone would not show a duplicate that was refused and yet written, so the data and
  // the number of listed accounts are checked as well.
  EXPECT_EQ(keychain.copy("svc", "bob").data, bytesOf("kept"));
  EXPECT_EQ(keychain.accounts("svc").accounts, std::vector<std::string>{"bob"});
}

// Looking for an existing item and storing the new one must act as a single step. Otherwise two
// threads could both find nothing and both report success.
TEST_F(KeychainTest, ConcurrentAddsOfOneItemGiveOneSuccess) {
  Keychain keychain(appId);
  std::atomic<int> successes{0}, duplicates{0};
  std::vector<std::thread> threads;
  // t is captured by value because the loop changes it while threads run. The rest is captured by
  // reference, which holds because all threads are joined before those locals go away.
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      auto status = keychain.add(item("svc", "race", bytesOf("from " + std::to_string(t))));
      if (status == Keychain::kSuccess) ++successes;
      if (status == Keychain::kDuplicateItem) ++duplicates;
    });
  for (auto& t : threads) t.join();
  // One success and five duplicates account for all six threads, so a thread that got some other
  // status would make one of the two counts fall short.
  EXPECT_EQ(successes, 1);
  EXPECT_EQ(duplicates, 5);
}

TEST_F(KeychainTest, MissingItemsAreNotFound) {
  Keychain keychain(appId);
  // This item makes the cases below meaningful: one lookup has its service but the wrong account,
  // another its account but the wrong service, and neither may match on half of the pair.
  ASSERT_EQ(keychain.add(item("svc", "present", bytesOf("x"))), Keychain::kSuccess);
  struct Case {
    const char* what;
    std::function<Keychain::Status()> run;
  };
  const Case cases[] = {
      {"copy, other account", [&] { return keychain.copy("svc", "absent").status; }},
      {"copy, other service", [&] { return keychain.copy("other", "present").status; }},
      {"update", [&] { return keychain.update("svc", "absent", bytesOf("y")); }},
      {"remove", [&] { return keychain.remove("svc", "absent"); }},
      {"accounts", [&] { return keychain.accounts("other").status; }},
  };
  // Created after the add, so that it records just the lookups that find nothing.
  platform::log::Capture capture;
  for (const auto& k : cases) EXPECT_EQ(k.run(), Keychain::kItemNotFound) << k.what;
  EXPECT_TRUE(capture.records().empty()) << "not finding is not a failure worth a log line";
  EXPECT_EQ(keychain.copy("svc", "present").data, bytesOf("x"));
}

TEST_F(KeychainTest, AnotherApplicationNeitherSeesListsChangesNorDeletes) {
  Keychain mine(appId);
  Keychain theirs(otherAppId);
  ASSERT_EQ(mine.add(item("shared-service", "user", bytesOf("mine"))), Keychain::kSuccess);

  struct Case {
    const char* what;
    std::function<Keychain::Status()> run;
    Keychain::Status expected;
  };
  // The rows run in order and build on each other: "add" creates the item that "remove own"
  // deletes. Before "add" the second application owns nothing, hence kItemNotFound for the first
  // four.
  const Case cases[] = {
      {"copy", [&] { return theirs.copy("shared-service", "user").status; }, Keychain::kItemNotFound},
      {"accounts", [&] { return theirs.accounts("shared-service").status; }, Keychain::kItemNotFound},
      {"update", [&] { return theirs.update("shared-service", "user", bytesOf("theirs")); }, Keychain::kItemNotFound},
      {"remove", [&] { return theirs.remove("shared-service", "user"); }, Keychain::kItemNotFound},
      // Their own item of the same name is no duplicate of mine...
      {"add", [&] { return theirs.add(item("shared-service", "user", bytesOf("theirs"))); }, Keychain::kSuccess},
      // ...and removing theirs leaves mine.
      {"remove own", [&] { return theirs.remove("shared-service", "user"); }, Keychain::kSuccess},
  };
  // My item is checked again after each row, so a failure names the operation that disturbed it.
  for (const auto& k : cases) {
    EXPECT_EQ(k.run(), k.expected) << k.what;
    auto still = mine.copy("shared-service", "user");
    EXPECT_EQ(still.status, Keychain::kSuccess) << "after " << k.what;
    EXPECT_EQ(still.data, bytesOf("mine")) << "after " << k.what;
    EXPECT_EQ(mine.accounts("shared-service").accounts, std::vector<std::string>{"user"}) << "after " << k.what;
  }
}

TEST_F(KeychainTest, BinaryDataRoundTrips) {
  Keychain keychain(appId);
  Bytes every;
  // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
  // end.
  for (int i = 0; i < 256; ++i) every.push_back(static_cast<std::uint8_t>(i));
  Bytes large(100000);
  // The pattern repeats every 251 bytes: index 35 gives 245 and index 36 gives 252 % 251 = 1. As
  // 251 is prime, blocks of a power-of-two size do not line up with it, so a swapped or repeated
  // block shows up in the comparison.
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7 % 251);
  struct Case {
    const char* account;
    Bytes data;
  };
  // Zero bytes catch code that treats data as a C string, which would stop at the first one. Empty
  // data must come back as a success, distinct from a missing item. In the last row 0xc3 opens a
  // two-byte UTF-8 sequence that 0x28 cannot continue.
  const Case cases[] = {
      {"nuls", Bytes{0, 0, 'a', 0, 'b', 0, 0}},
      {"only-nul", Bytes{0}},
      {"every-byte", every},
      {"empty", Bytes{}},
      {"large", large},
      {"not-utf8", Bytes{0xff, 0xfe, 0xc3, 0x28}},
  };
  for (const auto& k : cases) {
    ASSERT_EQ(keychain.add(item("bin", k.account, k.data)), Keychain::kSuccess) << k.account;
    auto back = keychain.copy("bin", k.account);
    EXPECT_EQ(back.status, Keychain::kSuccess) << k.account;
    EXPECT_EQ(back.data, k.data) << k.account;
  }
  // And through update.
  ASSERT_EQ(keychain.update("bin", "empty", Bytes{0, 1, 0}), Keychain::kSuccess);
  // The extra parentheses keep the preprocessor from splitting the braced list into several macro
  // arguments at its commas.
  EXPECT_EQ(keychain.copy("bin", "empty").data, (Bytes{0, 1, 0}));
}

TEST_F(KeychainTest, AccountsAreListedPerService) {
  Keychain keychain(appId);
  for (const char* account : {"carol", "alice", "bob"})
    ASSERT_EQ(keychain.add(item("mail", account, bytesOf(account))), Keychain::kSuccess);
  ASSERT_EQ(keychain.add(item("chat", "dave", bytesOf("d"))), Keychain::kSuccess);

  // The accounts went in as carol, alice, bob, so this expects a sorted list, not the order of
  // insertion.
  EXPECT_EQ(keychain.accounts("mail").accounts, (std::vector<std::string>{"alice", "bob", "carol"}));
  EXPECT_EQ(keychain.accounts("chat").accounts, std::vector<std::string>{"dave"});
  EXPECT_EQ(keychain.accounts("").status, Keychain::kItemNotFound);

  ASSERT_EQ(keychain.remove("mail", "bob"), Keychain::kSuccess);
  EXPECT_EQ(keychain.accounts("mail").accounts, (std::vector<std::string>{"alice", "carol"}));
}

// In a Query, std::nullopt leaves a field unrestricted, and Sync::Any does the same for the
// synchronizable flag. Adding takes an Identity instead, which decides whether that flag helps to
// tell two items apart.
TEST_F(KeychainTest, QueriesMatchAnyServiceAndTellSynchronizableItemsApart) {
  using Sync = Keychain::Synchronizable;
  Keychain keychain(appId);
  auto synced = item("", "k", bytesOf("synced"));
  synced.synchronizable = true;
  auto local = item("", "k", bytesOf("local"));
  // With this identity the two items for "k" can coexist. With the default one the second add is a
  // duplicate of the first, although their flags differ.
  const auto apart = Keychain::Identity::ServiceAccountAndSynchronizable;
  ASSERT_EQ(keychain.add(synced, apart), Keychain::kSuccess);
  // The same account, not synchronizable: another item, unless the flag is left out of the identity.
  EXPECT_EQ(keychain.add(local), Keychain::kDuplicateItem);
  ASSERT_EQ(keychain.add(local, apart), Keychain::kSuccess);
  EXPECT_EQ(keychain.add(local, apart), Keychain::kDuplicateItem);
  ASSERT_EQ(keychain.add(item("other-service", "m", bytesOf("m"))), Keychain::kSuccess);

  // Two items now carry the account "k", so the flag in the query decides which data comes back.
  EXPECT_EQ(keychain.copy(Keychain::Query{std::nullopt, "k", Sync::Yes}).data, bytesOf("synced"));
  EXPECT_EQ(keychain.copy(Keychain::Query{std::nullopt, "k", Sync::No}).data, bytesOf("local"));
  EXPECT_EQ(keychain.copy(Keychain::Query{std::nullopt, "m", Sync::No}).data, bytesOf("m"));
  EXPECT_EQ(keychain.copy(Keychain::Query{"elsewhere", "m", Sync::Any}).status, Keychain::kItemNotFound);

  // Two items have the account "k", yet it is listed once: the result holds distinct accounts, not
  // one entry per item.
  EXPECT_EQ(keychain.accounts(Keychain::Query{}).accounts, (std::vector<std::string>{"k", "m"}));
  EXPECT_EQ(keychain.accounts(Keychain::Query{std::nullopt, std::nullopt, Sync::Yes}).accounts,
            std::vector<std::string>{"k"});

  // Removing the local one leaves the synchronizable one; removing any takes what is left.
  EXPECT_EQ(keychain.remove(Keychain::Query{std::nullopt, "k", Sync::No}), Keychain::kSuccess);
  EXPECT_EQ(keychain.copy(Keychain::Query{std::nullopt, "k", Sync::No}).status, Keychain::kItemNotFound);
  EXPECT_EQ(keychain.copy(Keychain::Query{std::nullopt, "k", Sync::Any}).data, bytesOf("synced"));
  EXPECT_EQ(keychain.remove(Keychain::Query{std::nullopt, "k", Sync::Any}), Keychain::kSuccess);
  EXPECT_EQ(keychain.remove(Keychain::Query{std::nullopt, "k", Sync::Any}), Keychain::kItemNotFound);
  EXPECT_EQ(keychain.accounts(Keychain::Query{}).accounts, std::vector<std::string>{"m"});

  // Another application's items stay out of every query.
  Keychain theirs(otherAppId);
  EXPECT_EQ(theirs.accounts(Keychain::Query{}).status, Keychain::kItemNotFound);
  // An unrestricted remove is the widest there is. It must still be confined to its own
  // application, or it would take the "m" that the next line reads back.
  EXPECT_EQ(theirs.remove(Keychain::Query{}), Keychain::kItemNotFound);
  EXPECT_EQ(keychain.copy(Keychain::Query{std::nullopt, "m", Sync::Any}).data, bytesOf("m"));
}

TEST_F(KeychainTest, ItemsCarryTheirAttributesInTheSessionCollectionAndAPlainLabel) {
  Keychain keychain(appId);
  auto it = item("web", "erin", bytesOf("hunter2-secret"));
  it.synchronizable = true;
  ASSERT_EQ(keychain.add(it), Keychain::kSuccess);

  // Reads the item through libsecret, not the keychain, to see what was really stored. The
  // returned pointer carries a reference that this test releases at its end.
  auto items = platform::testing::keychainItems(appId);
  ASSERT_EQ(items.size(), 1u);
  auto* secretItem = items.front();

  GHashTable* attrs = secret_item_get_attributes(secretItem);
  // A missing attribute becomes "(none)", because building a std::string from a null pointer is
  // undefined. The lambda reads attrs, so the table may be released only after the last call.
  auto attr = [&](const char* name) {
    auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, name));
    return std::string(v ? v : "(none)");
  };
  // libsecret records the schema's name under this attribute, next to those that the schema
  // declares.
  EXPECT_EQ(attr("xdg:schema"), "org.halvio.generic-password");
  EXPECT_EQ(attr("app_id"), appId);
  EXPECT_EQ(attr("service"), "web");
  EXPECT_EQ(attr("account"), "erin");
  EXPECT_EQ(attr("accessible"), "AfterFirstUnlockThisDeviceOnly");
  EXPECT_EQ(attr("synchronizable"), "true");
  g_hash_table_unref(attrs);

  // The caller owns the returned string, so it is copied before it is freed.
  gchar* label = secret_item_get_label(secretItem);
  std::string labelText = label;
  g_free(label);
  EXPECT_NE(labelText.find("web"), std::string::npos) << labelText;
  EXPECT_NE(labelText.find("erin"), std::string::npos) << labelText;
  // Labels are meant for display and are not protected like the secret, so no part of the data may
  // appear in one.
  EXPECT_EQ(labelText.find("hunter2"), std::string::npos) << labelText;

  std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(secretItem));
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(path.rfind("/org/freedesktop/secrets/collection/session/", 0), 0u) << path;
  g_object_unref(secretItem);
}

// The byte 0xff cannot occur in UTF-8. The bad text is given as service in some calls and as
// account in others, and each of the five refusals leaves one log record, unlike an item that is
// merely not found.
TEST_F(KeychainTest, TextsThatAreNotUtf8AreRefused) {
  Keychain keychain(appId);
  const std::string bad = "\xff\xfe";
  platform::log::Capture capture;
  EXPECT_EQ(keychain.add(item(bad, "a", bytesOf("x"))), Keychain::kParam);
  EXPECT_EQ(keychain.copy("svc", bad).status, Keychain::kParam);
  EXPECT_EQ(keychain.update(bad, "a", bytesOf("x")), Keychain::kParam);
  EXPECT_EQ(keychain.remove("svc", bad), Keychain::kParam);
  EXPECT_EQ(keychain.accounts(bad).status, Keychain::kParam);
  EXPECT_EQ(capture.records().size(), 5u);
}

TEST_F(KeychainTest, SharedBelongsToTheSharedContainersApplication) {
  TempDir dir;
  const fs::path& tmp = dir.path();
  fs::create_directories(tmp / "res");
  // The two raw strings put quotes around the id, giving {"CFBundleIdentifier": "<appId>"}. The
  // temporary stream closes at the end of the statement, so the file is complete before the
  // container is configured.
  std::ofstream(tmp / "res" / "Info.json") << R"({"CFBundleIdentifier": ")" << appId << R"("})";
  platform::Container::configure({tmp / "res", tmp / "root"});
  // The container is configured first, since the shared keychain takes its application id from it.
  // Later calls return the same object.
  Keychain& shared = Keychain::shared();
  EXPECT_EQ(&shared, &Keychain::shared());
  EXPECT_EQ(shared.appId(), appId);
  EXPECT_EQ(shared.collection(), Keychain::Collection::Session);
  ASSERT_EQ(shared.add(item("svc", "via-shared", bytesOf("s"))), Keychain::kSuccess);
  // A separate keychain with the same id finds the item, so ownership follows the application id
  // and not the object. That also lets the fixture's TearDown delete it.
  EXPECT_EQ(Keychain(appId).copy("svc", "via-shared").data, bytesOf("s"));
}

TEST(KeychainLocked, ItemsOfALockedCollectionAreNotAvailableRatherThanMissing) {
  if (!platform::testing::underLoginKeyring()) GTEST_SKIP() << "run by platform_keychain_locked_tests";
  const std::string appId = uniqueAppId();
  Keychain keychain(appId, Keychain::Collection::Default);
  Keychain::Item i;
  i.service = "svc";
  i.account = "a";
  i.data = bytesOf("secret-value");
  // Stored while the collection is still unlocked, so that the refusals below come from the lock
  // and not from a missing item.
  ASSERT_EQ(keychain.add(i), Keychain::kSuccess);
  ASSERT_TRUE(platform::testing::lockDefaultCollection());

  platform::log::Capture capture;
  EXPECT_EQ(keychain.copy("svc", "a").status, Keychain::kInteractionNotAllowed);
  EXPECT_EQ(keychain.remove("svc", "a"), Keychain::kInteractionNotAllowed);
  // A new account, so the add cannot be answered as a duplicate and has to attempt a store in the
  // locked collection.
  i.account = "b";
  EXPECT_EQ(keychain.add(i), Keychain::kInteractionNotAllowed);
  // The attributes are readable while locked, and what is not there is still not found.
  EXPECT_EQ(keychain.accounts("svc").accounts, std::vector<std::string>{"a"});
  EXPECT_EQ(keychain.copy("svc", "absent").status, Keychain::kItemNotFound);
  // One record each for the refused copy, remove and add. The listing and the lookup of the absent
  // account add none.
  EXPECT_EQ(capture.records().size(), 3u);
  EXPECT_FALSE(capture.contains("secret-value"));
}

// A store that makes the service prompt for a new keyring that nobody answers: the operation gives
// up at its time-out, and one that waited behind it meanwhile answers within its own.
TEST(KeychainPrompting, AnOperationWaitingOnAPromptEndsAtItsTimeOut) {
  if (!platform::testing::underPromptingKeyring()) GTEST_SKIP() << "run by platform_keychain_prompting_tests";
  Keychain keychain(uniqueAppId(), Keychain::Collection::Default);
  keychain.setTimeout(std::chrono::milliseconds(1500));
  Keychain::Item i;
  i.service = "svc";
  i.account = "a";
  i.data = bytesOf("secret-value");
  platform::log::Capture capture;
  // Starts with a value that the check below does not accept, so a result the thread failed to set
  // would be noticed.
  Keychain::Status behind = Keychain::kSuccess;
  std::chrono::steady_clock::duration behindTook{};
  const auto start = std::chrono::steady_clock::now();
  // The yield makes it likelier that the add goes first but does not guarantee it, which is why
  // two outcomes are accepted. The results are read only after join, so they need no lock.
  std::thread waiting([&] {
    std::this_thread::yield();
    Keychain other(keychain.appId(), Keychain::Collection::Default);
    other.setTimeout(std::chrono::milliseconds(500));
    const auto t = std::chrono::steady_clock::now();
    behind = other.copy("svc", "a").status;
    behindTook = std::chrono::steady_clock::now() - t;
  });
  const Keychain::Status added = keychain.add(i);
  const auto took = std::chrono::steady_clock::now() - start;
  waiting.join();
  EXPECT_EQ(added, Keychain::kInteractionNotAllowed);
  // The lower bound shows that the add really waited for the prompt and was not refused at once,
  // with 100 ms of slack below the 1500 ms time-out. The upper bounds are loose to allow for a
  // slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  EXPECT_LT(took, std::chrono::seconds(6));
  // Either it ran before the add or it waited for it and gave up at its own time-out.
  EXPECT_TRUE(behind == Keychain::kItemNotFound || behind == Keychain::kInteractionNotAllowed) << behind;
  EXPECT_LT(behindTook, std::chrono::seconds(4));
  // Names the 1500 ms of the add, so the other keychain's 500 ms time-out cannot satisfy it.
  EXPECT_TRUE(capture.contains("did not answer within 1500 ms"));
  EXPECT_FALSE(capture.contains("secret-value"));

  // The prompt was dismissed: the next operation is not stuck behind it.
  keychain.setTimeout(std::chrono::milliseconds(1500));
  const auto again = std::chrono::steady_clock::now();
  EXPECT_EQ(keychain.add(i), Keychain::kInteractionNotAllowed);
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(6));
}

TEST(KeychainWithoutService, EveryOperationIsNotAvailableAndLogged) {
  // A fresh process, so that no connection to the real bus exists yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in a child process, so the changed bus address does not reach the other tests.
  // An expectation failing there would not be reported by the parent, so the results are gathered
  // into two flags and passed on as the exit code: 0 only when all five operations gave
  // kNotAvailable and left five records that mention the service but not the secret.
  EXPECT_EXIT(
      {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/halvio-no-bus", 1);
        platform::log::Capture capture;
        Keychain keychain("org.halvio.test.nobus");
        Keychain::Item i;
        i.service = "svc";
        i.account = "a";
        i.data = bytesOf("secret-value");
        bool ok = keychain.add(i) == Keychain::kNotAvailable &&
                  keychain.copy("svc", "a").status == Keychain::kNotAvailable &&
                  keychain.update("svc", "a", bytesOf("x")) == Keychain::kNotAvailable &&
                  keychain.remove("svc", "a") == Keychain::kNotAvailable &&
                  keychain.accounts("svc").status == Keychain::kNotAvailable;
        bool logged = capture.records().size() == 5 && !capture.contains("secret-value") && capture.contains("svc");
        std::exit(ok && logged ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
