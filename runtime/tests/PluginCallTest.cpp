/*
 * Checks how a PluginCall reads its options and how many answers it lets out. The option tests
 * build a call from a JSON object and read it through getters that take a default or give nullopt.
 * Most answer tests go through Recorder, whose vector shows by its size and order what got past
 * the call. The return type and the keep-alive flag decide whether a further answer may follow,
 * and the threaded tests put the same rules under concurrent answers.
 */
#include <runtime/PluginCall.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace runtime {
namespace {

using nlohmann::json;

// A call whose answers are collected as a native caller would see them.
struct Recorder {
  // Guards answers while several threads deliver. The tests read the vector without it, after the
  // answering threads have been joined.
  std::mutex mutex;
  std::vector<CallAnswer> answers;

  // The handler captures this, so the Recorder has to outlive the last answer of a call it made.
  std::shared_ptr<PluginCall> make(ReturnType type, json options = json::object()) {
    return PluginCall::make("id", "method", std::move(options), type, [this](const CallAnswer& a) {
      std::lock_guard lock(mutex);
      answers.push_back(a);
    });
  }
};

TEST(PluginCallTest, WrongTypedOptionsGiveTheDefault) {
  auto call = PluginCall::make("id", "m",
                               {{"text", "5"},
                                {"int", 5},
                                {"negative", -7},
                                {"fraction", 2.9},
                                {"negativeFraction", -2.9},
                                {"huge", 1e300},
                                {"bigUnsigned", 18446744073709551615u},
                                {"flag", true},
                                {"one", 1},
                                {"object", {{"a", 1}}},
                                {"array", {1, 2}},
                                {"null", nullptr}},
                               nullptr, nullptr);
  // Each case is read with 42 as the default, so an expected 42 means the value was refused.
  struct IntCase {
    const char* key;
    std::int64_t expected;
  };
  // Fractions are cut toward zero: 2.9 gives 2 and -2.9 gives -2. 1e300 and 18446744073709551615
  // do not fit a signed 64-bit integer and give the default instead of a wrapped number.
  for (auto [key, expected] : {IntCase{"int", 5}, IntCase{"negative", -7}, IntCase{"fraction", 2},
                               IntCase{"negativeFraction", -2}, IntCase{"text", 42}, IntCase{"flag", 42},
                               IntCase{"huge", 42}, IntCase{"bigUnsigned", 42}, IntCase{"null", 42},
                               IntCase{"missing", 42}}) {
    EXPECT_EQ(call->getInt(key, 42), expected) << key;
  }
  // Without a default, a value of the wrong type reads the same as a missing one.
  EXPECT_EQ(call->getInt("text"), std::nullopt);

  EXPECT_EQ(call->getString("text"), "5");
  EXPECT_EQ(call->getString("int", "dflt"), "dflt");
  EXPECT_EQ(call->getString("null"), std::nullopt);

  EXPECT_EQ(call->getBool("flag"), true);
  // There is no conversion between numbers and booleans: 1 is not true here, and true is not 1.0
  // for getDouble below.
  EXPECT_EQ(call->getBool("one"), std::nullopt);
  EXPECT_FALSE(call->getBool("text", false));

  EXPECT_DOUBLE_EQ(call->getDouble("int", 0), 5.0);
  EXPECT_DOUBLE_EQ(call->getDouble("fraction", 0), 2.9);
  EXPECT_DOUBLE_EQ(call->getDouble("flag", -1), -1.0);
  EXPECT_DOUBLE_EQ(call->getDouble("text", -1), -1.0);

  EXPECT_EQ(call->getObject("object"), json({{"a", 1}}));
  EXPECT_EQ(call->getObject("array"), std::nullopt);
  // An array is refused as an object, so the caller's default comes back, not the array.
  EXPECT_EQ(call->getObject("array", json::object()), json::object());
  EXPECT_EQ(call->getArray("array"), json({1, 2}));
  EXPECT_EQ(call->getArray("object"), std::nullopt);
}

TEST(PluginCallTest, OptionsThatAreNotAnObjectReadAsEmpty) {
  auto call = PluginCall::make("id", "m", json::array({1}), nullptr, nullptr);
  EXPECT_EQ(call->options(), json::object());
}

TEST(PluginCallTest, PromiseSettlesOnceEvenWithKeepAlive) {
  Recorder recorder;
  auto call = recorder.make(ReturnType::Promise);
  call->setKeepAlive(true);  // keeps a saved call around; a promise still answers once
  // This first answer finishes the call; the reject and the second resolve after it leave no trace
  // in the recorder.
  call->resolve({{"n", 1}});
  call->reject("late");
  call->resolve({{"n", 2}});
  ASSERT_EQ(recorder.answers.size(), 1u);
  EXPECT_TRUE(recorder.answers[0].success);
  // The answer carries false although the flag was set, because nothing can follow it.
  EXPECT_FALSE(recorder.answers[0].keepAlive);
  EXPECT_TRUE(call->isFinished());
}

TEST(PluginCallTest, CallbackAnswersUntilKeepAliveEnds) {
  Recorder recorder;
  auto call = recorder.make(ReturnType::Callback);
  call->setKeepAlive(true);
  call->resolve({{"n", 1}});
  call->reject("a failure is an answer too", "E1");
  EXPECT_FALSE(call->isFinished());
  // Has to come before the last resolve: the flag in force when an answer is given decides whether
  // the call stays open. So n = 3 goes out and finishes the call, and n = 4 is dropped.
  call->setKeepAlive(false);
  call->resolve({{"n", 3}});
  call->resolve({{"n", 4}});
  ASSERT_EQ(recorder.answers.size(), 3u);
  EXPECT_TRUE(recorder.answers[0].keepAlive);
  EXPECT_FALSE(recorder.answers[1].success);
  EXPECT_EQ(recorder.answers[1].error.code, "E1");
  EXPECT_TRUE(recorder.answers[1].keepAlive);
  EXPECT_EQ(recorder.answers[2].data, json({{"n", 3}}));
  EXPECT_FALSE(recorder.answers[2].keepAlive);
}

TEST(PluginCallTest, CallbackWithoutKeepAliveAnswersOnce) {
  Recorder recorder;
  auto call = recorder.make(ReturnType::Callback);
  call->resolve();
  call->resolve();
  ASSERT_EQ(recorder.answers.size(), 1u);
  // resolve() without an argument delivers JSON null, not an empty object.
  EXPECT_TRUE(recorder.answers[0].data.is_null());
}

TEST(PluginCallTest, UnimplementedIsARejectWithItsCode) {
  Recorder recorder;
  recorder.make(ReturnType::Promise)->unimplemented();
  ASSERT_EQ(recorder.answers.size(), 1u);
  EXPECT_EQ(recorder.answers[0].error.message, "not implemented");
  EXPECT_EQ(recorder.answers[0].error.code, "UNIMPLEMENTED");
  // unimplemented() fills in message and code but leaves the optional underlying error unset.
  EXPECT_EQ(recorder.answers[0].error.error, std::nullopt);
}

TEST(PluginCallTest, ConcurrentAnswersToAPromiseSettleItExactlyOnce) {
  // A race may show in few runs, so the test repeats with a new call and eight competing threads
  // per round.
  for (int round = 0; round < 50; ++round) {
    Recorder recorder;
    auto call = recorder.make(ReturnType::Promise);
    {
      // jthread joins when destroyed, so leaving this block waits for the eight threads before
      // answers is read.
      std::vector<std::jthread> threads;
      for (int t = 0; t < 8; ++t) threads.emplace_back([call, t] { call->resolve({{"t", t}}); });
    }
    ASSERT_EQ(recorder.answers.size(), 1u) << "round " << round;
  }
}

TEST(PluginCallTest, AnswersFromSeveralThreadsKeepEachThreadsOrder) {
  Recorder recorder;
  auto call = recorder.make(ReturnType::Callback);
  call->setKeepAlive(true);
  constexpr int kThreads = 4, kAnswers = 500;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([call, t] {
        for (int i = 0; i < kAnswers; ++i) call->resolve({{"t", t}, {"i", i}});
      });
  }
  ASSERT_EQ(recorder.answers.size(), static_cast<std::size_t>(kThreads * kAnswers));
  // Holds the i expected next from each thread. Threads may interleave freely: (t, i) arriving as
  // (0,0), (1,0), (0,1) passes, while (0,1) ahead of (0,0) fails.
  std::vector<int> next(kThreads, 0);
  for (const auto& a : recorder.answers) {
    int t = a.data["t"], i = a.data["i"];
    ASSERT_EQ(i, next[t]++) << "thread " << t;
  }
}

TEST(PluginCallTest, AnswerFromInsideTheCallbackComesAfterTheCurrentOne) {
  std::vector<int> seen;
  // Declared ahead of make because the handler captures it by reference to answer its own call.
  std::shared_ptr<PluginCall> call;
  call = PluginCall::make(
      "id", "m", json::object(),
      [&](const json& data) {
        seen.push_back(data["n"]);
        // Restricts the nested answer to the first delivery; the second one is just recorded.
        if (data["n"] == 1) {
          call->setKeepAlive(false);
          call->resolve({{"n", 2}});
          seen.push_back(-1);  // the nested answer is delivered after this callback returns
        }
      },
      nullptr, ReturnType::Callback);
  call->setKeepAlive(true);
  call->resolve({{"n", 1}});
  // The -1 between 1 and 2 shows that the nested answer waited its turn; delivery from within
  // resolve would give 1, 2, -1.
  EXPECT_EQ(seen, (std::vector<int>{1, -1, 2}));
  call.reset();
}

TEST(PluginCallTest, SyntheticCallRoutesSuccessAndError) {
  json data;
  CallError error;
  int successes = 0, errors = 0;
  auto ok = PluginCall::make(
      "autoShowSplashscreen", "show", {{"fadeIn", 200}}, [&](const json& d) { data = d, ++successes; },
      [&](const CallError& e) { error = e, ++errors; });
  EXPECT_EQ(ok->callbackId(), "autoShowSplashscreen");
  EXPECT_EQ(ok->methodName(), "show");
  EXPECT_EQ(ok->getInt("fadeIn", 0), 200);
  ok->resolve({{"shown", true}});
  EXPECT_EQ(data, json({{"shown", true}}));

  auto bad = PluginCall::make(
      "x", "hide", json::object(), [&](const json&) { ++successes; }, [&](const CallError& e) { error = e, ++errors; });
  bad->reject("no splash", "E_SPLASH", "missing view", {{"k", 1}});
  // Still 1 from the first call: the reject reached the error handler alone.
  EXPECT_EQ(successes, 1);
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(error.message, "no splash");
  EXPECT_EQ(error.code, "E_SPLASH");
  EXPECT_EQ(error.error, "missing view");
  EXPECT_EQ(error.data, json({{"k", 1}}));

  // Empty callbacks are allowed.
  PluginCall::make("y", "m", json::object(), nullptr, nullptr)->resolve();
}

}  // namespace
}  // namespace runtime
