/*
 * Exercises a key-value store kept in one JSON file, checking what callers read back, what lands
 * on the disk and what is logged. The usual path is to make a temporary folder, change a store in
 * it, force or await a write, then open a second store on the same path, so that the values
 * compared have been through the file and not just through memory. Writes are started by
 * synchronize(), by apply() and whenWritten() with a callback, by destruction, or by the store's
 * own delayed write. The failure tests provoke real system errors, such as a full disk, a folder
 * in the way or a killed child process, and look at both the state in memory and the files left
 * behind.
 */
#include "platform/UserDefaults.h"

#include "platform/Container.h"
#include "platform/Log.h"

#include <platform/testing/Capabilities.h>
#include <platform/testing/ChildProcess.h>
#include <platform/testing/SmallDisk.h>
#include <platform/testing/TempDir.h>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <future>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using Json = nlohmann::json;
using platform::UserDefaults;

namespace {

using platform::testing::TempDir;

// Sorted because directory iteration has no defined order, and callers compare the result with
// exact lists.
std::vector<std::string> fileNames(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A file that cannot be opened gives an empty string rather than an error; the kill test's polling
// relies on that, since empty text then fails to parse as JSON.
std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The stream is a temporary, so it is flushed and closed when the statement ends and the next line
// can already read the content.
void writeFile(const fs::path& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }

// Json::binary is needed to get the binary kind; a plain vector of bytes would turn into an array
// of numbers.
Json bytes(std::vector<std::uint8_t> b) { return Json::binary(std::move(b)); }

// The failure a write reported to `start`'s callback, once it did.
std::optional<std::string> outcome(const std::function<void(UserDefaults::WriteDone)>& start) {
  // Blocks the calling thread until the callback runs, and nullopt means the write succeeded. A
  // promise takes one value, so a callback called twice would throw from set_value, and one never
  // called would hang the test.
  std::promise<std::optional<std::string>> told;
  auto future = told.get_future();
  start([&](const std::optional<std::string>& failure) { told.set_value(failure); });
  return future.get();
}

}  // namespace

// Writes one value of many kinds, reopens the file, and compares values, then kinds, then the raw
// JSON text.
TEST(UserDefaults, EveryKindSurvivesARestart) {
  TempDir tmp;
  fs::path file = tmp.path() / "org.halvio.demo.json";
  // The numbers sit at the ends of their ranges: "big" is above the signed 64-bit maximum and fits
  // only an unsigned integer, while "min" fits only a signed one. "oddBytes" holds a single byte,
  // so its base64 form needs padding. "array" keeps a null inside a container, where it is a
  // value, unlike a null set for a key, which deletes the key.
  const Json values = {
      {"text", "hello ünïcode"},
      {"textThatLooksLikeATag", "{\"$data\": \"AAAA\"}"},
      {"yes", true},
      {"no", false},
      {"int", -42},
      {"zero", 0},
      {"big", std::numeric_limits<std::uint64_t>::max()},
      {"min", std::numeric_limits<std::int64_t>::min()},
      {"double", 2.5},
      {"wholeDouble", 3.0},
      {"infinity", std::numeric_limits<double>::infinity()},
      {"bytes", bytes({0, 1, 2, 0, 255, 254})},
      {"emptyBytes", bytes({})},
      {"oddBytes", bytes({'a'})},
      {"array", {1, "two", false, bytes({9}), Json::array(), Json::object(), nullptr}},
      {"dict", {{"inner", {{"deep", bytes({0xde, 0xad})}}}, {"n", 1}, {"list", {1.5, "x"}}}},
      // Dictionaries shaped like the tags of the file format.
      {"fakeData", {{"$data", "not bytes"}}},
      {"fakeDict", {{"$dict", 1}}},
      {"fakeUnknown", {{"$other", {{"$data", "AQI="}}}}},
      {"twoDollars", {{"$data", 1}, {"$dict", 2}}},
      {"emptyDict", Json::object()},
  };
  {
    UserDefaults store(file);
    for (auto it = values.begin(); it != values.end(); ++it) store.set(it.key(), it.value());
    // NaN is kept out of the table because it is unequal to itself, so the comparison of the whole
    // object could never succeed with it; it is checked alone and erased first.
    store.set("nan", std::numeric_limits<double>::quiet_NaN());
    ASSERT_TRUE(store.synchronize());
  }
  // The first store is gone by now, so what is read here can only have come from the file.
  UserDefaults again(file);
  Json loaded = again.dictionaryRepresentation();
  ASSERT_TRUE(loaded.contains("nan"));
  EXPECT_TRUE(loaded["nan"].is_number_float() && std::isnan(loaded["nan"].get<double>()));
  loaded.erase("nan");
  EXPECT_EQ(loaded, values) << loaded.dump();

  // The kinds are kept, not only the values.
  EXPECT_TRUE(loaded["yes"].is_boolean());
  EXPECT_TRUE(loaded["int"].is_number_integer());
  EXPECT_TRUE(loaded["big"].is_number_unsigned());
  // The JSON library compares numbers by value across kinds, so a 3.0 read back as the integer 3
  // would still pass the comparison above; only this check tells them apart.
  EXPECT_TRUE(loaded["wholeDouble"].is_number_float());
  EXPECT_TRUE(loaded["bytes"].is_binary());
  EXPECT_TRUE(loaded["array"][3].is_binary());
  EXPECT_TRUE(loaded["dict"]["inner"]["deep"].is_binary());
  EXPECT_TRUE(loaded["fakeData"].is_object());
  EXPECT_EQ(again.data("bytes"), (std::vector<std::uint8_t>{0, 1, 2, 0, 255, 254}));
  // A dictionary that looks like a tag must come back as a dictionary, so the string getter finds
  // nothing in it.
  EXPECT_EQ(again.string("fakeData"), std::nullopt);
  EXPECT_TRUE(again.dictionary("fakeData").has_value());

  // The file is plain JSON with the documented tags.
  Json raw = Json::parse(readFile(file));
  // The six bytes make two base64 groups: 0, 1, 2 gives AAEC and 0, 255, 254 gives AP/+.
  EXPECT_EQ(raw["bytes"], (Json{{"$data", "AAECAP/+"}}));
  // A dictionary whose single key is "$data" would be read back as bytes, so it is wrapped under
  // "$dict" to mark it as ordinary data.
  EXPECT_EQ(raw["fakeData"], (Json{{"$dict", {{"$data", "not bytes"}}}}));
  // With two keys it cannot be mistaken for a tag, which is an object with one key, so it is
  // written without a wrapper.
  EXPECT_EQ(raw["twoDollars"], (Json{{"$data", 1}, {"$dict", 2}}));
}

TEST(UserDefaults, SetNullAndRemoveObjectDeleteTheKey) {
  TempDir tmp;
  fs::path file = tmp.path() / "p.json";
  {
    UserDefaults store(file);
    store.set("a", 1);
    store.set("b", 2);
    // Null acts as a deletion even though the key already has a value.
    store.set("a", nullptr);
    store.removeObject("b");
    // Removing a key that was never set must have no effect, and must not make the later write
    // fail.
    store.removeObject("never");
    store.set("c", 3);
    EXPECT_EQ(store.object("a"), std::nullopt);
    EXPECT_EQ(store.object("b"), std::nullopt);
    EXPECT_TRUE(store.synchronize());
  }
  // Reading a fresh store shows that the deletions reached the file too, with "c" as proof that
  // something was written.
  EXPECT_EQ(UserDefaults(file).dictionaryRepresentation(), (Json{{"c", 3}}));
}

// Stores one value after another under the same key and checks what each typed getter makes of it.
// The getters never fail: one that cannot convert gives nullopt, false or zero.
TEST(UserDefaults, TypedGettersConvertLikeThePlatform) {
  struct Row {
    const char* what;
    std::optional<Json> stored;  // nullopt: key missing
    std::optional<std::string> string;
    bool boolean;
    std::int64_t integer;
    double doubleValue;
    bool isData, isArray, isDictionary;
  };
  // Integers beyond the signed 64-bit range clamp to these ends: the long text of nines, the
  // unsigned maximum and 1e300 all give kMax, and the negative text gives kMin.
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  // Text and numbers follow different rules. For booleans, the text "2" is false while the number
  // -3 is true, and 0.1 is true although its integer is 0. Text is read as far as it makes a
  // number: "2.75kg" gives 2 and 2.75, and "1e3" gives the integer 1, because the integer getter
  // stops at the "e", but the double 1000. Stored booleans have no string form, and the double 1.0
  // prints as "1".
  const Row rows[] = {
      {"missing", std::nullopt, std::nullopt, false, 0, 0, false, false, false},
      {"text", Json("hello"), "hello", false, 0, 0, false, false, false},
      {"empty text", Json(""), "", false, 0, 0, false, false, false},
      {"text true", Json("true"), "true", true, 0, 0, false, false, false},
      {"text TRUE", Json("TRUE"), "TRUE", true, 0, 0, false, false, false},
      {"text YES", Json("YES"), "YES", true, 0, 0, false, false, false},
      {"text yes", Json("yes"), "yes", true, 0, 0, false, false, false},
      {"text 1", Json("1"), "1", true, 1, 1, false, false, false},
      {"text 2", Json("2"), "2", false, 2, 2, false, false, false},
      {"text false", Json("false"), "false", false, 0, 0, false, false, false},
      {"leading integer", Json("  -12abc"), "  -12abc", false, -12, -12, false, false, false},
      {"plus sign", Json("+7"), "+7", false, 7, 7, false, false, false},
      {"decimal text", Json("2.75kg"), "2.75kg", false, 2, 2.75, false, false, false},
      {"leading dot", Json(".5"), ".5", false, 0, 0.5, false, false, false},
      {"exponent", Json("1e3"), "1e3", false, 1, 1000, false, false, false},
      {"huge text", Json("99999999999999999999"), "99999999999999999999", false, kMax, 1e20, false, false, false},
      {"huge negative", Json("-99999999999999999999"), "-99999999999999999999", false, kMin, -1e20, false, false, false},
      {"inf text", Json("inf"), "inf", false, 0, 0, false, false, false},
      {"integer", Json(42), "42", true, 42, 42, false, false, false},
      {"zero", Json(0), "0", false, 0, 0, false, false, false},
      {"negative", Json(-3), "-3", true, -3, -3, false, false, false},
      {"unsigned max", Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615", true, kMax,
       18446744073709551615.0, false, false, false},
      {"double", Json(2.5), "2.5", true, 2, 2.5, false, false, false},
      {"negative double", Json(-2.5), "-2.5", true, -2, -2.5, false, false, false},
      {"whole double", Json(1.0), "1", true, 1, 1, false, false, false},
      {"small double", Json(0.1), "0.1", true, 0, 0.1, false, false, false},
      {"double zero", Json(0.0), "0", false, 0, 0, false, false, false},
      {"huge double", Json(1e300), "1e+300", true, kMax, 1e300, false, false, false},
      {"bool true", Json(true), std::nullopt, true, 1, 1, false, false, false},
      {"bool false", Json(false), std::nullopt, false, 0, 0, false, false, false},
      {"data", Json::binary({'1'}), std::nullopt, false, 0, 0, true, false, false},
      {"array", Json::array({1}), std::nullopt, false, 0, 0, false, true, false},
      {"dictionary", Json{{"a", 1}}, std::nullopt, false, 0, 0, false, false, true},
  };
  TempDir tmp;
  UserDefaults store(tmp.path() / "p.json");
  for (const auto& row : rows) {
    // The key is reused from row to row, so a row for a missing key has to remove whatever an
    // earlier one left.
    if (row.stored) store.set("k", *row.stored);
    else store.removeObject("k");
    EXPECT_EQ(store.string("k"), row.string) << row.what;
    EXPECT_EQ(store.boolean("k"), row.boolean) << row.what;
    EXPECT_EQ(store.integer("k"), row.integer) << row.what;
    EXPECT_DOUBLE_EQ(store.doubleValue("k"), row.doubleValue) << row.what;
    EXPECT_EQ(store.data("k").has_value(), row.isData) << row.what;
    EXPECT_EQ(store.array("k").has_value(), row.isArray) << row.what;
    EXPECT_EQ(store.dictionary("k").has_value(), row.isDictionary) << row.what;
    // Unlike the typed getters, object() returns the value unconverted, and nullopt when the key
    // is missing.
    EXPECT_EQ(store.object("k"), row.stored) << row.what;
  }
}

// A file the store cannot use is renamed, not deleted or overwritten, and the store then carries
// on as if there had been no file.
TEST(UserDefaults, ACorruptFileIsSetAsideIntactAndTheStoreStartsEmpty) {
  struct Case {
    const char* what;
    std::string content;
  };
  // Being valid JSON is not enough: the top level must be an object, and tags must be known and
  // well formed. The junk case passes its length explicitly because it starts with a zero byte,
  // which would otherwise end the string at once. In the raw literal with a line break, the
  // backslash and n form a JSON escape, so the break appears only after parsing.
  const Case cases[] = {
      {"not JSON", "{\"a\": 1,\n \"b\": tru"},
      {"empty", ""},
      {"an array", "[1, 2, 3]"},
      {"binary junk", std::string("\0\x01\xff{", 4)},
      {"bad base64", R"({"k": {"$data": "!!!!"}})"},
      {"base64 with a line break", R"({"k": {"$data": "AQ\nI="}})"},
      {"unknown tag", R"({"k": {"$later": 1}})"},
  };
  for (const auto& k : cases) {
    TempDir tmp;
    fs::path file = tmp.path() / "org.halvio.demo.json";
    writeFile(file, k.content);
    // The capture has to exist before the store, because the constructor is what reads the file
    // and logs the error.
    platform::log::Capture capture;
    UserDefaults store(file);
    EXPECT_TRUE(store.dictionaryRepresentation().empty()) << k.what;
    // The original path must be free again, so that the next write does not replace the only copy
    // of the bad content.
    EXPECT_FALSE(fs::exists(file)) << k.what;

    auto names = fileNames(tmp.path());
    ASSERT_EQ(names.size(), 1u) << k.what;
    // Only the prefix is compared, because the rest of the name varies from run to run.
    EXPECT_EQ(names[0].rfind("org.halvio.demo.json.corrupt-", 0), 0u) << names[0];
    fs::path aside = tmp.path() / names[0];
    EXPECT_EQ(readFile(aside), k.content) << k.what;

    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u) << k.what;
    EXPECT_EQ(records[0].destination, platform::log::Destination::System);
    EXPECT_EQ(records[0].priority, platform::log::Priority::Error);
    // The message must name both the store and the copy, so that a user can find the old data
    // again.
    EXPECT_NE(records[0].message.find(file.string()), std::string::npos) << records[0].message;
    EXPECT_NE(records[0].message.find(aside.string()), std::string::npos) << records[0].message;

    store.set("after", "fine");
    ASSERT_TRUE(store.synchronize()) << k.what;
    EXPECT_EQ(UserDefaults(file).string("after"), "fine") << k.what;
    // Checked a second time because the write that just happened must leave the copy as it was.
    EXPECT_EQ(readFile(aside), k.content) << k.what;
  }
}

TEST(UserDefaults, ParseErrorsAreLoggedWithTheirPositionButNotTheContent) {
  TempDir tmp;
  fs::path file = tmp.path() / "p.json";
  writeFile(file, "{\"token\": \"s3cret\",\n \"b\": s3cret-too}");
  platform::log::Capture capture;
  UserDefaults store(file);
  ASSERT_EQ(capture.records().size(), 1u);
  const std::string message = capture.records()[0].message;
  EXPECT_NE(message.find("at 2:7: parse error"), std::string::npos) << message;
  EXPECT_EQ(message.find("s3cret"), std::string::npos) << message;
}

TEST(UserDefaults, SuccessiveCorruptFilesNeverOverwriteEachOther) {
  TempDir tmp;
  fs::path file = tmp.path() / "p.json";
  platform::log::Capture capture;
  // The three rounds can easily fall within one second, so copies named by a timestamp in seconds
  // alone would replace one another. Since the bad file is moved away each time, the next round
  // creates a new one.
  for (int i = 0; i < 3; ++i) {
    writeFile(file, "broken " + std::to_string(i));
    UserDefaults store(file);
  }
  std::vector<std::string> contents;
  // Contents are compared instead of names, since the suffixes cannot be predicted.
  for (const auto& name : fileNames(tmp.path())) contents.push_back(readFile(tmp.path() / name));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"broken 0", "broken 1", "broken 2"}));
}

// Eight threads set separate keys of one store while also reading and synchronizing, and no change
// may be lost.
TEST(UserDefaults, ConcurrentSettersLoseNothing) {
  TempDir tmp;
  fs::path file = tmp.path() / "p.json";
  constexpr int kThreads = 8, kKeys = 300;
  {
    UserDefaults store(file);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < kKeys; ++i) {
          // The value encodes thread and index, so a mix-up between keys shows: thread 3 at index
          // 7 stores 300007, and indexes stay below 300, so the threads' ranges never meet.
          store.set("t" + std::to_string(t) + "." + std::to_string(i), t * 100000 + i);
          (void)store.integer("t0.0");
          // Synchronizing at 0, 50 and so on up to 250 makes writes overlap with the other
          // threads' setters, so a change that arrives during a write must still be kept for the
          // next.
          if (i % 50 == 0) {
            EXPECT_TRUE(store.synchronize());
          }
        }
      });
    for (auto& t : threads) t.join();
    // Needed after the join, because the last keys of each thread were set after its final
    // synchronize().
    ASSERT_TRUE(store.synchronize());
  }
  UserDefaults again(file);
  Json all = again.dictionaryRepresentation();
  ASSERT_EQ(all.size(), std::size_t(kThreads * kKeys));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kKeys; ++i) EXPECT_EQ(again.integer("t" + std::to_string(t) + "." + std::to_string(i)), t * 100000 + i);
}

TEST(UserDefaults, SynchronizeLeavesNoTemporaryFileBehind) {
  TempDir tmp;
  fs::path file = tmp.path() / "p.json";
  UserDefaults store(file);
  for (int i = 0; i < 5; ++i) {
    store.set("n", i);
    ASSERT_TRUE(store.synchronize());
  }
  // An exact list, so a temporary file left by any of the five writes would fail it.
  EXPECT_EQ(fileNames(tmp.path()), std::vector<std::string>{"p.json"});
  EXPECT_EQ(UserDefaults(file).integer("n"), 4);
}

TEST(UserDefaults, AFailedSynchronizeReturnsFalseLogsAndLeavesNoTemporaryFile) {
  TempDir tmp;
  fs::path file = tmp.path() / "p.json";
  // Opened before the folder is put in the way, so the store starts with no file and the obstacle
  // matters only when it writes.
  UserDefaults store(file);
  // A non-empty folder where the store file should go: the final rename fails.
  fs::create_directory(file);
  writeFile(file / "inside", "x");
  platform::log::Capture capture;
  store.set("k", "v");
  EXPECT_FALSE(store.synchronize());
  // The folder is still there and the temporary file written before the failed rename has been
  // removed.
  EXPECT_EQ(fileNames(tmp.path()), std::vector<std::string>{"p.json"});
  EXPECT_TRUE(fs::is_directory(file));
  ASSERT_FALSE(capture.records().empty());
  EXPECT_EQ(capture.records()[0].priority, platform::log::Priority::Error);
  EXPECT_TRUE(capture.contains(file.string()));

  // Once the way is clear the same changes are written.
  fs::remove_all(file);
  // Nothing is set again beforehand, so success with the right value shows that the failed write
  // left the change pending.
  EXPECT_TRUE(store.synchronize());
  EXPECT_EQ(UserDefaults(file).string("k"), "v");
}

TEST(UserDefaults, AFolderThatCannotBeMadeFailsCleanly) {
  TempDir tmp;
  // A regular file stands where the store's folder would have to be, so neither the folder nor a
  // file below it can be created.
  writeFile(tmp.path() / "plain", "x");
  UserDefaults store(tmp.path() / "plain" / "p.json");
  store.set("k", 1);
  platform::log::Capture capture;
  EXPECT_FALSE(store.synchronize());
  EXPECT_TRUE(capture.contains((tmp.path() / "plain" / "p.json").string()));
}

// A process that changes its store and is then killed: the changes reach the file on their own
// within the write delay, and a kill in the middle of a stream of writes leaves a whole file.
TEST(UserDefaults, ChangesReachTheFileWithoutSynchronizeAndSurviveAKill) {
  TempDir tmp;
  const fs::path file = tmp.path() / "p.json";
  constexpr int kKeys = 2000;
  // The child sends one byte through this pipe once all the keys are set, which gives the parent a
  // fixed moment to measure the delay from.
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(done[0]);
    UserDefaults store(file);
    for (int i = 0; i < kKeys; ++i) store.set("key." + std::to_string(i), i);
    // _exit ends the child without running destructors or the test framework's own exit code, so
    // it cannot flush the store or report results a second time.
    if (::write(done[1], "x", 1) != 1) ::_exit(2);
    // Endless changes keep the store writing, so the kill may well land in the middle of a write.
    for (std::int64_t n = 0;; ++n) store.set("tick", n);  // until killed
  }
  ::close(done[1]);
  char byte = 0;
  // If the child dies early, the read returns 0 at the end of the pipe and the assertion fails
  // instead of hanging, because the parent has closed its own write end.
  ASSERT_EQ(::read(done[0], &byte, 1), 1);
  ::close(done[0]);
  const auto start = std::chrono::steady_clock::now();
  auto written = [&] {
    try {
      // More than 2000 entries means all the numbered keys plus "tick". A missing file reads as
      // empty text, which throws in the parser and counts as not written.
      return Json::parse(readFile(file)).size() > std::size_t(kKeys);
    } catch (const std::exception&) {
      return false;  // not there yet
    }
  };
  // The ten seconds only bound the wait; the tighter limit on the delay is checked after the child
  // is gone.
  while (!written() && std::chrono::steady_clock::now() - start < std::chrono::seconds(10))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto waited = std::chrono::steady_clock::now() - start;
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Confirms that the child was ended by the signal and did not leave by itself, so no orderly
  // shutdown could have written the data.
  ASSERT_TRUE(WIFSIGNALED(status));

  // The delay plus a margin for a loaded machine; a store that writes only when told never gets here.
  EXPECT_LT(waited, UserDefaults::kWriteDelay + std::chrono::seconds(3));
  UserDefaults again(file);
  // Every 97th key is a sample; the last key, 1999, is not a multiple of 97, so it gets its own
  // check below.
  for (int i = 0; i < kKeys; i += 97) EXPECT_EQ(again.integer("key." + std::to_string(i)), i);
  EXPECT_EQ(again.integer("key." + std::to_string(kKeys - 1)), kKeys - 1);
  EXPECT_TRUE(again.object("tick").has_value());
  // Nothing but the store and at most the temporary file of the write the kill interrupted.
  EXPECT_LE(fileNames(tmp.path()).size(), 2u);
}

// The store is a temporary that dies at the end of its statement, so its destructor is the only
// chance for the change to be written before the file is opened again.
TEST(UserDefaults, DestructionWritesPendingChanges) {
  TempDir tmp;
  fs::path file = tmp.path() / "p.json";
  { UserDefaults(file).set("k", true); }
  EXPECT_TRUE(UserDefaults(file).object("k")->is_boolean());
}

TEST(UserDefaults, StandardUsesTheSharedContainersPreferences) {
  TempDir tmp;
  fs::create_directories(tmp.path() / "res");
  writeFile(tmp.path() / "res" / "Info.json", R"({"CFBundleIdentifier": "org.halvio.prefs"})");
  // Must come before the shared store is asked for, because its path is built from the container's
  // root and the bundle identifier in Info.json.
  platform::Container::configure({tmp.path() / "res", tmp.path() / "root"});
  UserDefaults& store = UserDefaults::standard();
  // The same object is returned on each call, so callers share one set of values in memory.
  EXPECT_EQ(&store, &UserDefaults::standard());
  EXPECT_EQ(store.file(), tmp.path() / "root" / "Library" / "Preferences" / "org.halvio.prefs.json");
  store.set("k", 5);
  ASSERT_TRUE(store.synchronize());
  EXPECT_EQ(UserDefaults(store.file()).integer("k"), 5);
}

// What apply() changed is taken back when its write fails, so the store holds what the disk holds;
// set() keeps its change for a later write, as it always did.
TEST(UserDefaults, AppliedChangesAreUndoneWhenTheirWriteFailsAndWaitersLearnWhy) {
  TempDir tmp;
  // A small disk that can really be filled makes the write fail with the system's own error; where
  // it cannot be mounted, the test is skipped.
  platform::testing::SmallDisk disk(tmp / "disk", 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  const fs::path file = disk.path() / "p.json";
  UserDefaults store(file);
  EXPECT_EQ(outcome([&](auto done) { store.apply({{"a", 1}, {"gone", 1}}, done); }), std::nullopt);
  // Opened straight after the callback, so it fails if callers are told before the data can be
  // read from the file.
  EXPECT_EQ(UserDefaults(file).integer("a"), 1) << "told before the change was on the disk";

  disk.fill();
  // This change is made with set() and has no caller waiting for it, so it must outlive the failed
  // write that undoes the batch below.
  store.set("plain", 2);
  // The batch replaces, deletes and adds, so each kind of undo is needed: "a" goes back to 1,
  // "gone" returns and "new" disappears, while "plain" stays at 2.
  EXPECT_EQ(outcome([&](auto done) { store.apply({{"a", 2}, {"gone", nullptr}, {"new", 3}}, done); }),
            "No space left on device");
  EXPECT_EQ(store.dictionaryRepresentation(), (Json{{"a", 1}, {"gone", 1}, {"plain", 2}}));
  // Asking to be told starts another attempt while the disk is still full, so the caller learns
  // the same reason.
  EXPECT_EQ(outcome([&](auto done) { store.whenWritten(done); }), "No space left on device")
      << "the plain change is still to be written";
  // The failed attempts left no temporary file; .fill is the file that takes up the space.
  EXPECT_EQ(fileNames(disk.path()), (std::vector<std::string>{".fill", "p.json"}));

  disk.freeUp();
  EXPECT_EQ(outcome([&](auto done) { store.whenWritten(done); }), std::nullopt);
  // The change from set() is written at last, and the undone batch does not come back with it.
  EXPECT_EQ(UserDefaults(file).dictionaryRepresentation(), (Json{{"a", 1}, {"gone", 1}, {"plain", 2}}));

  // With nothing left to write, and no earlier caller still being told (the writer thread that told
  // the last one may still be finishing), the caller is told at once, on its own thread.
  UserDefaults quiet(tmp / "quiet.json");
  std::thread::id toldOn;
  quiet.whenWritten([&](const std::optional<std::string>& failure) {
    EXPECT_EQ(failure, std::nullopt);
    toldOn = std::this_thread::get_id();
  });
  // A default thread id equals that of no running thread, so this also fails if the callback has
  // not run before whenWritten() returned.
  EXPECT_EQ(toldOn, std::this_thread::get_id());
}

// A full disk fails every write after it; the terminal hears it once until a write succeeds again,
// not once per change (hundreds of lines while a page keeps setting values).
TEST(UserDefaults, WritesFailingForOneReasonAreReportedOnceUntilOneSucceeds) {
  TempDir tmp;
  platform::testing::SmallDisk disk(tmp / "disk", 256 * 1024);
  if (!disk.mounted()) GTEST_SKIP() << disk.whyNot();
  UserDefaults store(disk.path() / "p.json");
  platform::log::Capture capture;
  // Counts only the messages about a failed write, so other log lines cannot change the result.
  const auto failures = [&] {
    const auto messages = capture.messages();
    return std::count_if(messages.begin(), messages.end(), [](const std::string& m) {
      return m.find("could not write the defaults store") != std::string::npos;
    });
  };
  disk.fill();
  for (int i = 0; i < 20; ++i) {
    // A new value each time leaves something to write, so all twenty calls really try and fail,
    // yet one report is expected.
    store.set("k", i);
    EXPECT_FALSE(store.synchronize());
  }
  EXPECT_EQ(failures(), 1);
  EXPECT_TRUE(capture.contains("No space left on device"));

  disk.freeUp();
  // The value left over from the failed rounds is what gets written here, and that success ends
  // the silence.
  EXPECT_TRUE(store.synchronize());
  disk.fill();
  store.set("k", 99);
  EXPECT_FALSE(store.synchronize());
  EXPECT_EQ(failures(), 2) << "a failure after a good write is a new one";
}

// Waiting callers from many threads are all told, and what each was told is on the disk.
TEST(UserDefaults, ParallelWaitersAreAllToldAfterTheirChangesAreWritten) {
  TempDir tmp;
  const fs::path file = tmp / "p.json";
  constexpr int kThreads = 16, kEach = 40;
  // One store is shared by all the threads, so a single write may settle changes from several
  // callers.
  UserDefaults store(file);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        std::string key = std::to_string(t) + "." + std::to_string(i);
        // Each thread has one change in flight at a time, since outcome() waits for the callback
        // before the next round.
        auto failure = outcome([&](auto done) { store.apply({{key, i}}, done); });
        // Reads the key through a new store while other threads keep writing, so being told too
        // early or finding a half-written file is counted. The counter is atomic because the
        // threads share it.
        if (failure || UserDefaults(file).integer(key) != i) ++wrong;
      }
    });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(UserDefaults(file).dictionaryRepresentation().size(), std::size_t(kThreads * kEach));
}

// Callers are told in the order they called, though one write settles thousands of them and
// writes are made by several threads at once (the writer's, and synchronize() on others).
TEST(UserDefaults, WaitersAreToldInTheOrderTheyCalled) {
  TempDir tmp;
  UserDefaults store(tmp / "p.json");
  constexpr int kCalls = 20000;
  std::mutex mutex;
  std::vector<int> told;
  std::promise<void> allTold;
  std::atomic<bool> stop{false};
  std::vector<std::thread> synchronizers;
  // Two threads write without pause beside the store's own thread, so that several writers compete
  // to tell the waiting callers.
  for (int t = 0; t < 2; ++t)
    synchronizers.emplace_back([&] {
      while (!stop) store.synchronize();
    });
  for (int i = 0; i < kCalls; ++i) {
    // The index is captured by value because the loop moves on before the callback runs; the rest
    // is shared, and the lock covers it because callbacks may run on different threads.
    auto record = [&, i](const std::optional<std::string>&) {
      std::lock_guard lock(mutex);
      told.push_back(i);
      // True only for the last of the 20000 calls, which matters because the promise can be set
      // once.
      if (told.size() == std::size_t(kCalls)) allTold.set_value();
    };
    // Every fourth call waits without changing anything, so 5000 pure waiters must keep their
    // place among 15000 changes. The changes reuse 64 keys, which keeps the file small.
    if (i % 4 == 3) store.whenWritten(record);
    else store.apply({{"k" + std::to_string(i % 64), i}}, record);
  }
  // The time limit turns a lost callback into a failed assertion instead of an endless wait.
  const bool all = allTold.get_future().wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  stop = true;
  // Joined before the assertion, because leaving the test with joinable threads would end the
  // whole program.
  for (auto& thread : synchronizers) thread.join();
  ASSERT_TRUE(all) << told.size() << " of " << kCalls << " told";
  std::size_t outOfOrder = 0;
  // With the order kept, position i holds call i, so any difference counts as one call told out of
  // turn.
  for (std::size_t i = 0; i < told.size(); ++i) outOfOrder += told[i] != int(i);
  EXPECT_EQ(outOfOrder, 0u);
}

// The store's stale temporaries are those of a write a kill cut off: its own name pattern, in its
// own folder, regular files. Only a sole writer removes them, and only those.
TEST(UserDefaults, ASoleWriterRemovesOnlyItsOwnStaleTemporariesWhenItOpens) {
  TempDir tmp;
  const fs::path folder = tmp / "Preferences";
  fs::create_directories(folder / "sub");
  // The target of the link below, which must survive whatever happens to the link.
  writeFile(tmp / "outside", "not the store's");
  writeFile(folder / "p.json", R"({"k": 1})");
  struct Entry {
    const char* name;
    bool removed;
    const char* kind = "file";
  };
  // A match needs the store's file name with a leading dot, ".tmp-" and exactly six letters or
  // digits, and it must be a regular file directly in the folder. The other rows each break one of
  // these conditions, and the link and folder rows have fitting names so that only their type can
  // protect them.
  const Entry entries[] = {
      {".p.json.tmp-a1B2c3", true},
      {".p.json.tmp-ZZZZZZ", true},
      {".p.json.tmp-a1B2c", false},            // not a name mkostemp makes
      {".p.json.tmp-a1B2c3d", false},
      {".p.json.tmp-a1B-c3", false},
      {"p.json.tmp-a1B2c3", false},
      {".p.engine.json.tmp-a1B2c3", false},    // another store's
      {".q.json.tmp-a1B2c3", false},
      {".p.json.corrupt-20240101T000000Z", false},
      {".p.json.tmp-FOLDER", false, "folder"},
      {".p.json.tmp-LINKED", false, "link"},
      {"sub/.p.json.tmp-a1B2c3", false},      // not in its folder
  };
  for (const auto& e : entries) {
    const fs::path path = folder / e.name;
    if (std::string(e.kind) == "folder") fs::create_directory(path);
    else if (std::string(e.kind) == "link") fs::create_symlink(tmp / "outside", path);
    else writeFile(path, std::string(1000, 'x'));
  }
  // Lists the surviving names in table order, so the results can be compared as strings.
  // symlink_status looks at the link itself, so a link counts as present whatever its target is.
  const auto present = [&] {
    std::string out;
    for (const auto& e : entries)
      if (fs::symlink_status(folder / e.name).type() != fs::file_type::not_found) out += std::string(e.name) + "\n";
    return out;
  };
  const std::string all = present();

  platform::log::Capture capture;
  // By default the store must assume that others write the same file, and a temporary could then
  // belong to a write in progress.
  EXPECT_EQ(UserDefaults(folder / "p.json").integer("k"), 1);
  EXPECT_EQ(present(), all) << "a store that may share its file removed another writer's files";

  EXPECT_EQ(UserDefaults(folder / "p.json", UserDefaults::Writer::sole).integer("k"), 1);
  std::string kept;
  for (const auto& e : entries)
    if (!e.removed) kept += std::string(e.name) + "\n";
  EXPECT_EQ(present(), kept);
  EXPECT_EQ(readFile(tmp / "outside"), "not the store's");
  // Two entries of 1000 bytes each were removed, which gives the 2000 bytes in the message.
  EXPECT_TRUE(capture.contains("removed 2 temporary file(s) of the defaults store " + (folder / "p.json").string() +
                               " (2000 bytes)"));
}

// A process killed while it writes its store leaves the temporary file it was writing. The next
// process to hold the container finds its store whole and the temporary gone.
TEST(UserDefaults, TheSharedStoreRemovesTheTemporaryAKilledWriteLeft) {
  TempDir tmp;
  fs::create_directories(tmp / "res");
  writeFile(tmp / "res" / "Info.json", R"({"CFBundleIdentifier": "org.halvio.killed"})");
  const fs::path preferences = tmp / "root" / "Library" / "Preferences";
  const fs::path file = preferences / "org.halvio.killed.json";
  // The error code keeps a folder that does not exist yet from throwing, so the first rounds see
  // an empty list.
  const auto temporaries = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(preferences, ec))
      if (e.path().filename().string().starts_with(".org.halvio.killed.json.tmp-")) out.push_back(e.path().filename());
    return out;
  };
  // Kills at the moment a temporary file is seen, until one is left behind.
  for (int attempt = 0; attempt < 200 && temporaries().empty(); ++attempt) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      UserDefaults store(file);
      for (std::int64_t n = 0;; ++n) {
        // A value of one mebibyte makes a write last longer and so widens the moment in which a
        // temporary file can be seen.
        store.set("big", std::string(1 << 20, char('a' + n % 26)));
        store.set("n", n);
        store.synchronize();
      }
    }
    // The parent polls without sleeping, because the temporary exists only briefly; the time limit
    // stops a child that never writes.
    const auto start = std::chrono::steady_clock::now();
    // Once the store has been written whole at least once.
    while ((!fs::exists(file) || temporaries().empty()) &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(10)) {
    }
    ::kill(child, SIGKILL);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  }
  const auto left = temporaries();
  ASSERT_FALSE(left.empty()) << "no kill left a temporary file";

  platform::Container::configure({tmp / "res", tmp / "root"});
  UserDefaults& store = UserDefaults::standard();
  // Opening the shared store is enough to clear the leftovers; no write is needed.
  EXPECT_EQ(temporaries(), std::vector<std::string>{});
  EXPECT_EQ(fileNames(preferences), std::vector<std::string>{"org.halvio.killed.json"});
  ASSERT_TRUE(store.string("big").has_value()) << "the store is whole";
  // Only the length is checked, since the letter depends on which round the kill interrupted.
  EXPECT_EQ(store.string("big")->size(), std::size_t(1) << 20);
}

// A write is done only once the rename, and a folder made for the store, are on the disk: a folder
// that cannot be synced (here one its owner may write to and enter but not open) fails the write,
// with the system's reason; the next write tries again, and succeeds once the folder can be synced.
TEST(UserDefaults, AWriteWhoseFolderCannotBeSyncedFails) {
  struct Case {
    const char* name;
    const char* file;  // below tmp; "locked" is the folder that cannot be opened
    const char* logged;
  };
  // LOCKED stands for a path that is known only at run time and is filled in before the log is
  // searched.
  const Case cases[] = {
      {"the store's folder", "locked/p.json", "cannot sync LOCKED after the rename: Permission denied"},
      {"the folder above one made for the store", "locked/made/p.json",
       "cannot sync LOCKED, which holds a folder made for it: Permission denied"},
  };
  // A fresh process rather than a fork: this program has threads by now.
  const std::string result = platform::testing::inFreshProcess(
      [&] {
        TempDir tmp;
        // With capabilities that override permissions, the process could open the locked folder
        // anyway and no write would fail.
        if (!platform::testing::dropPermissionOverrides()) return std::string("cannot give up the capabilities");
        std::string out;
        for (const auto& c : cases) {
          const fs::path locked = tmp / c.name / "locked";
          fs::create_directories(locked);
          // Write and enter without read lets files be created and renamed inside, but opening the
          // folder itself, which a sync needs, is refused.
          fs::permissions(locked, fs::perms::owner_write | fs::perms::owner_exec);
          const fs::path file = tmp / c.name / c.file;
          platform::log::Capture capture;
          UserDefaults store(file);
          const auto first = outcome([&](auto done) { store.apply({{"k", 1}}, done); });
          store.set("plain", 2);
          // The change from set() is still pending, so this tries again and must fail again:
          // neither the completed rename nor an existing folder lets the next write skip the sync.
          const auto again = outcome([&](auto done) { store.whenWritten(done); });
          std::string logged = c.logged;
          logged.replace(logged.find("LOCKED"), 6, locked.string());
          fs::permissions(locked, fs::perms::owner_all);
          // With the permissions back, this writes the pending "plain" along with k = 3; the
          // earlier k = 1 was undone when its write failed.
          const auto opened = outcome([&](auto done) { store.apply({{"k", 3}}, done); });
          // The outcome is gathered as text because only the returned string goes back to the
          // test's own process, where it is compared.
          out += std::string(c.name) + ": " + first.value_or("written") + ", " + again.value_or("written") + ", " +
                 opened.value_or("written") + (capture.contains(logged) ? ", logged" : ", not logged: " + logged) +
                 ", kept " + UserDefaults(file).dictionaryRepresentation().dump() + "\n";
        }
        // Only the second case has the store create a folder, so its permissions are checked
        // there.
        const fs::path made = tmp / "the folder above one made for the store" / "locked" / "made";
        // The exact comparison means full rights for the owner and none for group or others, as a
        // folder holding private settings needs.
        const bool ownerOnly = (fs::status(made).permissions() & fs::perms::all) == fs::perms::owner_all;
        return out + (ownerOnly ? "made owner-only\n" : "made open to others\n");
      },
      120);
  EXPECT_EQ(result,
            "the store's folder: Permission denied, Permission denied, written, logged, kept {\"k\":3,\"plain\":2}\n"
            "the folder above one made for the store: Permission denied, Permission denied, written, logged, kept "
            "{\"k\":3,\"plain\":2}\n"
            "made owner-only\n");
}
