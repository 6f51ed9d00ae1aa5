// The delay conditions: what "setMultiDelay" stores, what each re-evaluation keeps and logs, and
// the dates a condition may name.
#include "updater/plugin/testing/PluginTestSupport.h"

namespace updater::plugin::test {
namespace {

class DelayConditionsTest : public PluginTest {
 protected:
  // Empty when the key is absent, which the tests tell apart from a stored "[]".
  std::optional<std::string> stored() { return defaults->string(DelayUpdateUtils::DELAY_CONDITION_PREFERENCES); }
  // Writes the raw text straight to the preferences, past the checks of setMultiDelay, so a test
  // can plant text which that call would refuse.
  void store(const std::string& text) {
    defaults->set(DelayUpdateUtils::DELAY_CONDITION_PREFERENCES, text);
    defaults->synchronize();
  }
  DelayUpdateUtils& delays() { return parts().delays; }
};

TEST_F(DelayConditionsTest, SetMultiDelayStoresTheListAsSent) {
  start();
  struct Case {
    json value;
    // The exact text expected in the preferences. Object keys come out in alphabetical order, so
    // "extra" precedes "kind" although the call sent it last.
    std::string stored;
  };
  // Unknown members survive this call with their JSON type, as the number 5 does, and an absent
  // value stays absent. An empty list is stored as "[]" and does not remove the key.
  const Case cases[] = {
      {json::array({{{"kind", "background"}, {"value", ""}}}), R"([{"kind":"background","value":"0"}])"},
      {json::array({{{"kind", "background"}}}), R"([{"kind":"background"}])"},
      {json::array({{{"kind", "date"}, {"value", "2999-01-01T00:00:00Z"}, {"extra", 5}}}),
       R"([{"extra":5,"kind":"date","value":"2999-01-01T00:00:00Z"}])"},
      {json::array(), "[]"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(call("setMultiDelay", {{"delayConditions", c.value}}).success) << c.value;
    EXPECT_EQ(stored().value_or("<none>"), c.stored) << c.value;
  }
  // Anything but a list is refused as a missing list is, and the stored list stays.
  ASSERT_TRUE(call("setMultiDelay", {{"delayConditions", json::array({{{"kind", "kill"}}})}}).success);
  // The first entry is a well-formed condition that is not wrapped in a list, so the shape of the
  // argument alone gets it refused. The "kill" list stored just before differs from every refused
  // value, which makes an unwanted write visible.
  const json refused[] = {json::object({{"kind", "kill"}}), "text", 5, true, nullptr};
  for (const auto& value : refused) {
    auto answer = call("setMultiDelay", {{"delayConditions", value}});
    EXPECT_FALSE(answer.success) << value;
    EXPECT_EQ(answer.errorMessage, "setMultiDelay called without delayCondition") << value;
    EXPECT_EQ(stored().value_or("<none>"), R"([{"kind":"kill"}])") << value;
  }
  auto missing = call("setMultiDelay", json::object());
  EXPECT_EQ(missing.errorMessage, "setMultiDelay called without delayCondition");
  EXPECT_EQ(stored().value_or("<none>"), R"([{"kind":"kill"}])") << "a rejected call changes nothing";
  // Cancelling removes the key itself, and doing it again with no key present still succeeds.
  ASSERT_TRUE(call("cancelDelay").success);
  EXPECT_FALSE(stored());
  ASSERT_TRUE(call("cancelDelay").success) << "nothing stored";
  EXPECT_TRUE(capture.contains("All delays canceled from JS"));
}

TEST_F(DelayConditionsTest, EachReevaluationKeepsWhatIsNotMetAndSaysWhy) {
  start();
  using S = CancelDelaySource;
  // Read once for the whole table, so each real age is slightly more than the case states. The row
  // that expects "Delta: 61" for 61000 ms leaves less than a second for that drift.
  const std::int64_t now = nowMillisecondsSince1970();
  struct Case {
    json list;
    S source;
    // Without a value the loop removes the timestamp, so those rows are decided with no background
    // time to go by.
    std::optional<std::int64_t> backgroundFor;  // ms since the stored background timestamp
    // Kinds as they read back after the check, not as sent: the unknown kind "later" comes back as
    // "background".
    std::vector<std::string> kept;               // kinds kept, in order
    std::string line;                            // a line the evaluation logs
  };
  // A background delay is weighed against elapsed time on the foreground source: 30000 ms is short
  // of 60000 and stays, 61000 ms is past it and goes. A value that is no whole number counts as 0
  // and is met at once. On the background and killed sources even a value of 0 is kept. The
  // version rows need the fixture's app version to be at least 1.2.3 and below 1.3.0. In the last
  // row the element without a kind is skipped before indexes are given out, so "kill" has index 0
  // and the date index 1.
  const Case cases[] = {
      {json::array({{{"kind", "background"}, {"value", "60000"}}}), S::foreground, 30000, {"background"},
       "Background delay (value: 60000) condition kept at index 0 (source: FOREGROUND)"},
      {json::array({{{"kind", "background"}, {"value", "60000"}}}), S::foreground, 61000, {},
       "Background condition (value: 60000) deleted at index 0. Delta: 61"},
      {json::array({{{"kind", "background"}, {"value", "5.5"}}}), S::foreground, 10, {}, "longValue: 0"},
      {json::array({{{"kind", "background"}, {"value", "letters"}}}), S::foreground, 10, {}, "longValue: 0"},
      {json::array({{{"kind", "background"}}}), S::foreground, 10, {}, "longValue: 0"},
      {json::array({{{"kind", "background"}, {"value", "0"}}}), S::background, 10, {"background"},
       "(source: BACKGROUND)"},
      {json::array({{{"kind", "background"}, {"value", "0"}}}), S::killed, std::nullopt, {"background"},
       "(source: KILLED)"},
      {json::array({{{"kind", "kill"}}}), S::killed, std::nullopt, {}, "Kill delay (value: ) removed at index 0 after app kill"},
      {json::array({{{"kind", "kill"}}}), S::background, 10, {"kill"}, "Kill delay (value: ) condition kept at index 0"},
      {json::array({{{"kind", "date"}, {"value", "2000-01-01T00:00:00Z"}}}), S::foreground, 10, {},
       "Date delay (value: 2000-01-01T00:00:00Z) condition removed due to expired date at index 0"},
      {json::array({{{"kind", "date"}, {"value", "soon"}}}), S::foreground, 10, {},
       "Date delay (value: soon) condition removed due to parsing issue at index 0"},
      {json::array({{{"kind", "date"}}}), S::foreground, 10, {}, "Date delay (value: ) condition removed due to empty value"},
      {json::array({{{"kind", "date"}, {"value", "2999-01-01T10:00:00"}}}), S::foreground, 10, {"date"},
       "Date delay (value: 2999-01-01T10:00:00) kept at index 0"},
      {json::array({{{"kind", "date"}, {"value", "2999-05-01T12:00:00.250Z"}}}), S::killed, std::nullopt, {"date"}, "kept"},
      {json::array({{{"kind", "date"}, {"value", "2999-05-01T12:00:00+02:00"}}}), S::killed, std::nullopt, {"date"}, "kept"},
      {json::array({{{"kind", "nativeVersion"}, {"value", "1.2.3"}}}), S::foreground, 10, {},
       "Native version delay (value: 1.2.3) condition removed due to above limit at index 0"},
      {json::array({{{"kind", "nativeVersion"}, {"value", "1.3.0"}}}), S::foreground, 10, {"nativeVersion"},
       "Native version delay (value: 1.3.0) kept at index 0"},
      {json::array({{{"kind", "nativeVersion"}, {"value", "abc"}}}), S::foreground, 10, {},
       "Native version delay (value: abc) condition removed due to parsing issue at index 0: "},
      {json::array({{{"kind", "later"}, {"value", "99999999"}}}), S::background, 10, {"background"}, "kept"},
      {json::array({{{"value", "x"}}, {{"kind", "kill"}}, {{"kind", "date"}, {"value", "x"}}}), S::background, 10,
       {"kill"}, "Date delay (value: x) condition removed due to parsing issue at index 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list.dump());
    store(c.list.dump());
    // Set or removed for every case, so that no case inherits the timestamp of the one before it.
    if (c.backgroundFor) delays().setBackgroundTimestamp(now - *c.backgroundFor);
    else delays().unsetBackgroundTimestamp();
    // Several rows expect short texts such as "kept", which a line left from an earlier case would
    // satisfy.
    capture.clear();
    delays().checkCancelDelay(c.source);
    EXPECT_TRUE(capture.contains(c.line)) << c.line;
    std::vector<std::string> kinds;
    // Reads the list back from storage, so this checks what was written and not just what was
    // logged.
    for (const auto& condition : delays().storedConditions()) kinds.push_back(condition.kindText());
    EXPECT_EQ(kinds, c.kept);
    // Unlike setMultiDelay with an empty list, a check that leaves nothing must remove the key and
    // not store "[]".
    if (c.kept.empty()) {
      EXPECT_FALSE(stored()) << "the last condition takes the key with it";
      EXPECT_TRUE(capture.contains("All delays canceled from checkCancelDelay"));
    } else {
      // Rewritten compactly, each element exactly {"kind", "value"}.
      for (const auto& element : json::parse(*stored())) EXPECT_EQ(element.size(), 2u) << *stored();
    }
  }
}

// A stored list that is not a list is dropped with a warning; start-up goes on.
TEST_F(DelayConditionsTest, AnUnreadableStoredListIsDropped) {
  start();
  // Covers text that is not JSON, valid JSON of the wrong type, and a list cut off before its end.
  for (const char* text : {"not json", "{\"kind\": \"kill\"}", "", "[1, 2"}) {
    store(text);
    capture.clear();
    delays().checkCancelDelay(CancelDelaySource::foreground);
    EXPECT_FALSE(stored()) << text;
    // The warning is required just for text with at least one character; the removal is required
    // for all of them.
    if (*text) {
      EXPECT_TRUE(capture.contains("Stored delay conditions are not a list and are dropped")) << text;
    }
  }
  store("{{{");
  // No explicit check follows here: start-up itself has to evaluate the stored text and drop it.
  restart();
  EXPECT_FALSE(stored());
  EXPECT_TRUE(call("current").success);
}

TEST(DelayDateTest, TheAcceptedForms) {
  struct Case {
    const char* text;
    bool parses;
  };
  // Date and time must be joined by "T", and a fraction needs three digits: ".250" parses, ".25"
  // does not. The zone may be "Z", an offset with a colon, or left out. A month of 13 is refused,
  // not rolled over into the next year.
  const Case cases[] = {
      {"2030-05-01T12:00:00.250Z", true}, {"2030-05-01T12:00:00Z", true},   {"2030-05-01T12:00:00+02:00", true},
      {"2030-05-01T12:00:00.250", true},  {"2030-05-01T12:00:00", true},    {"2030-05-01 12:00:00", false},
      {"2030-05-01", false},              {"2030-13-01T12:00:00Z", false},  {"2030-05-01T12:00:00.25", false},
      {"soon", false},                    {"", false},                      {"2030-05-01T12:00:00+0200", false},
  };
  for (const auto& c : cases) EXPECT_EQ(DelayUpdateUtils::parseDelayDate(c.text).has_value(), c.parses) << c.text;
  const auto utc = DelayUpdateUtils::parseDelayDate("2030-05-01T12:00:00.250Z");
  // 14:00 at two hours ahead of UTC is 12:00 UTC, the same instant as the line above.
  const auto offset = DelayUpdateUtils::parseDelayDate("2030-05-01T14:00:00.250+02:00");
  ASSERT_TRUE(utc && offset);
  EXPECT_EQ(*utc, *offset);
  // A remainder of 250 shows that the fraction is carried into the result and not merely accepted
  // by the parser.
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(utc->time_since_epoch()).count() % 1000, 250);
}

// Time in the background is time on the monotonic clock: a wall clock set back while the app is in
// the background does not hold the update, nor does one set forward let it go early. A move to the
// background that an earlier process stored has only the wall clock to be measured by.
TEST_F(DelayConditionsTest, TimeInTheBackgroundIsMeasuredOnTheMonotonicClock) {
  start();
  const auto clock = std::make_shared<FakeClock>();
  core().settings().setClock(clock);
  const std::string list = R"([{"kind":"background","value":"60000"}])";
  // Evaluated at each call, so a stored timestamp follows the wall clock as earlier cases have
  // left it.
  const auto wallMs = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock->wallNow().time_since_epoch()).count();
  };
  struct Case {
    const char* name;
    std::function<void()> toBackground;
    std::chrono::milliseconds wallStep;  // while in the background
    std::chrono::milliseconds spent;     // in the background, on the monotonic clock
    bool kept;
  };
  const auto thisProcess = [&] { delays().noteMovedToBackground(); };
  // Writes the timestamp key directly and skips noteMovedToBackground, so this process has no
  // monotonic reading for the move. A negative age puts the timestamp in the future.
  const auto earlierProcess = [&](std::chrono::milliseconds ago) {
    // The age is captured by value because the parameter is gone by the time the returned function
    // runs.
    return [&, ago] {
      defaults->set(DelayUpdateUtils::BACKGROUND_TIMESTAMP_KEY, wallMs() - ago.count());
      defaults->synchronize();
    };
  };
  // All rows are held against a delay of 60000 ms. In the first the wall clock ends up behind its
  // start, yet 61 s of monotonic time meet the delay. In the second a day passes on the wall clock
  // but 30 s do not suffice. The last row gives an elapsed time of minus one hour, which counts as
  // not met.
  const Case cases[] = {
      {"set back an hour, a minute and more spent", thisProcess, -1h, 61s, false},
      {"set forward a day, half a minute spent", thisProcess, 24h, 30s, true},
      {"unchanged, half a minute spent", thisProcess, 0s, 30s, true},
      {"an earlier process's move, 61 s ago", earlierProcess(61s), 0s, 0s, false},
      {"an earlier process's move, from a wall clock since set back", earlierProcess(-1h), 0s, 0s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Must also clear what the previous move left behind: the 30 s of the third case would
    // otherwise keep the delay in the fourth, which expects it gone.
    delays().unsetBackgroundTimestamp();
    store(list);
    // The move has to come before the clock changes below, since they stand for what happens while
    // the app is in the background.
    c.toBackground();
    clock->stepWall(c.wallStep);
    clock->advance(c.spent);
    delays().checkCancelDelay(CancelDelaySource::foreground);
    EXPECT_EQ(delays().hasDelayConditions(), c.kept);
  }
}

}  // namespace
}  // namespace updater::plugin::test
