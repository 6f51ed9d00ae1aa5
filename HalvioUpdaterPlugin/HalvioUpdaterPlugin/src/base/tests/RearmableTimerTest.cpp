// The re-armable timer: only the last arming goes off, cancel stops it, and armed() says what the
// plugin's time-outs rely on.
#include "updater/plugin/base/RearmableTimer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

namespace updater::plugin {
namespace {

namespace dispatch = platform::dispatch;
using std::chrono::milliseconds;

constexpr milliseconds kShort{20};
constexpr milliseconds kPatience{10000};

class RearmableTimerTest : public ::testing::Test {
 protected:
  // Waits for a task armed on `sentinel` after the ones under test, with the same or a later
  // deadline: once it has run, so has every earlier one that was still armed.
  void waitPast(milliseconds delay) {
    dispatch::Semaphore ran;
    RearmableTimer sentinel;
    sentinel.arm(delay, [&ran] { ran.signal(); });
    ASSERT_TRUE(ran.waitFor(kPatience));
    main_.drain();
  }

  dispatch::MainLoopThread main_;
};

TEST_F(RearmableTimerTest, OnlyTheLastArmingGoesOff) {
  RearmableTimer timer;
  std::atomic<int> first{0};
  std::atomic<int> last{0};
  timer.arm(kShort, [&first] { ++first; });
  timer.arm(kShort, [&last] { ++last; });
  waitPast(kShort * 2);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(last, 1);
  // A one-shot that went off stays armed until it is cancelled.
  EXPECT_TRUE(timer.armed());
  timer.cancel();
  EXPECT_FALSE(timer.armed());
}

TEST_F(RearmableTimerTest, CancelStopsEitherKind) {
  std::atomic<int> ran{0};
  RearmableTimer oneShot;
  oneShot.arm(kShort, [&ran] { ++ran; });
  oneShot.cancel();
  RearmableTimer repeating;
  repeating.armRepeating(kShort, [&ran] {
    ++ran;
    return true;
  });
  EXPECT_TRUE(repeating.armed());
  repeating.cancel();
  EXPECT_FALSE(repeating.armed());
  waitPast(kShort * 3);
  EXPECT_EQ(ran, 0);
}

TEST_F(RearmableTimerTest, ARepeatingTimerTicksUntilItsTickGivesFalseOrAnotherArmingReplacesIt) {
  RearmableTimer timer;
  dispatch::Semaphore third;
  std::atomic<int> ticks{0};
  timer.armRepeating(milliseconds(5), [&] {
    if (++ticks < 3) return true;
    third.signal();
    return false;
  });
  ASSERT_TRUE(third.waitFor(kPatience));
  main_.drain();
  EXPECT_FALSE(timer.armed());

  std::atomic<int> replaced{0};
  std::atomic<int> oneShot{0};
  timer.armRepeating(milliseconds(5), [&replaced] {
    ++replaced;
    return true;
  });
  timer.arm(kShort, [&oneShot] { ++oneShot; });
  waitPast(kShort * 2);
  const int afterReplacing = replaced;
  waitPast(kShort * 2);
  EXPECT_EQ(replaced, afterReplacing);
  EXPECT_EQ(oneShot, 1);
  EXPECT_EQ(ticks, 3);
}

}  // namespace
}  // namespace updater::plugin
