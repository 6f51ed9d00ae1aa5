/*
 * Plays scripted touches into the recognizer and compares what it reports. Scripts are lists of
 * steps put together with operator+ from small builders, and feed runs one script on a new
 * recognizer and gathers the callbacks and states in an Outcome. Nothing carries over between two
 * feed calls, so a test of successive gestures has to put them in one script. The fingers stay on
 * one horizontal line, which keeps the spans easy to work out by hand.
 */
#include "platform/ui/ThreeFingerPinchGestureRecognizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace platform::ui {
namespace {

using R = ThreeFingerPinchGestureRecognizer;
using State = R::State;

// One touch change: finger `id` begins, moves, ends or is cancelled at `x` on a line.
struct Step {
  enum Op { Begin, Move, End, Cancel } op;
  R::TouchId id;
  // Stays 0 for End and Cancel, which feed passes on by id alone.
  double x = 0;
};

// Fingers 1, 2, 3 at -d, 0, +d (around 500) span 2d/3: d = 150 is a span of 100 points.
std::vector<Step> threeDown(double d) { return {{Step::Begin, 1, 500 - d}, {Step::Begin, 2, 500}, {Step::Begin, 3, 500 + d}}; }
// The fingers move one after the other, so the recognizer also sees a lopsided span in between:
// from d = 150, spreadTo(168) gives 108 after finger 1 and 112 after finger 3.
std::vector<Step> spreadTo(double d) { return {{Step::Move, 1, 500 - d}, {Step::Move, 3, 500 + d}}; }
std::vector<Step> liftAll() { return {{Step::End, 1}, {Step::End, 2}, {Step::End, 3}}; }
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Outcome {
  int actions = 0;
  int trackings = 0;
  State state = State::Possible;
  double scaleAtAction = 0;
  // One entry for each step, so the entry before the last is the state just before the final step.
  std::vector<State> statesAfterEachStep;
};

Outcome feed(const std::vector<Step>& steps, bool allowBegin = true) {
  Outcome run;
  R recognizer([&](R& r) {
    ++run.actions;
    run.scaleAtAction = r.scale();
    // The state must already have changed when the action runs, since a handler may read it.
    EXPECT_EQ(r.state(), State::Recognized);
  });
  recognizer.onTrackingStarted = [&] { ++run.trackings; };
  recognizer.shouldBegin = [&](R&) { return allowBegin; };
  for (const auto& step : steps) {
    switch (step.op) {
      case Step::Begin: recognizer.touchBegan(step.id, {step.x, 300}); break;
      case Step::Move: recognizer.touchMoved(step.id, {step.x, 300}); break;
      case Step::End: recognizer.touchEnded(step.id); break;
      case Step::Cancel: recognizer.touchCancelled(step.id); break;
    }
    run.statesAfterEachStep.push_back(recognizer.state());
  }
  run.state = recognizer.state();
  return run;
}

TEST(ThreeFingerPinchGestureRecognizerTest, SpanIsTheMeanDistanceFromTheCentroid) {
  EXPECT_EQ(R::spanOf({}), 0);
  // The centroid is 500 and the distances are 150, 0 and 150, so the mean is 100.
  EXPECT_DOUBLE_EQ(R::spanOf({{350, 300}, {500, 300}, {650, 300}}), 100);
  // A right triangle's corners around their centroid (1, 1): distances √2, √5, √5 over 3.
  EXPECT_DOUBLE_EQ(R::spanOf({{0, 0}, {3, 0}, {0, 3}}), (std::sqrt(2.0) + 2 * std::sqrt(5.0)) / 3);
  // A span of zero cannot serve as the base of a scale, which is why the case with three fingers
  // on one spot fails without tracking.
  EXPECT_EQ(R::spanOf({{7, 7}, {7, 7}, {7, 7}}), 0);
}

TEST(ThreeFingerPinchGestureRecognizerTest, GesturesAndTheirOutcomes) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int actions;
    int trackings;
    State before;  // the state before the last step (the fingers still down)
  };
  // Each script ends by moving finger 2 to 500, where it already is. That step leaves the span
  // alone and only makes the second-last state the one after the gesture proper. The spans start
  // at 100, so 166.5 gives a scale of 1.11, 168 gives 1.12 and 132 gives 0.88.
  const Case cases[] = {
      {"spread by 11 %: not yet", threeDown(150) + spreadTo(166.5) + std::vector<Step>{{Step::Move, 2, 500}}, 0, 1,
       State::Possible},
      {"spread by 12 %: recognised once, however far it goes on",
       threeDown(150) + spreadTo(168) + spreadTo(200) + spreadTo(260) + std::vector<Step>{{Step::Move, 2, 500}}, 1, 1,
       State::Recognized},
      {"closed by 12 %", threeDown(150) + spreadTo(132) + std::vector<Step>{{Step::Move, 2, 500}}, 1, 1, State::Recognized},
      {"two fingers move before the third lands",
       std::vector<Step>{{Step::Begin, 1, 350}, {Step::Begin, 2, 500}, {Step::Move, 1, 300}, {Step::Begin, 3, 650}} +
           spreadTo(200) + std::vector<Step>{{Step::Move, 2, 500}},
       0, 0, State::Failed},
      {"a fourth finger", threeDown(150) + std::vector<Step>{{Step::Begin, 4, 900}} + spreadTo(200) +
                              std::vector<Step>{{Step::Move, 2, 500}},
       0, 1, State::Failed},
      {"three fingers on one spot", threeDown(0) + spreadTo(100) + std::vector<Step>{{Step::Move, 2, 500}}, 0, 0,
       State::Failed},
      {"a finger lifts before the pinch", threeDown(150) + std::vector<Step>{{Step::End, 3}, {Step::Begin, 3, 700}} +
                                              spreadTo(200) + std::vector<Step>{{Step::Move, 2, 500}},
       0, 1, State::Failed},
      {"the touches are cancelled", threeDown(150) + std::vector<Step>{{Step::Cancel, 1}, {Step::Move, 2, 500}}, 0, 1,
       State::Cancelled},
  };
  for (const auto& c : cases) {
    Outcome run = feed(c.steps);
    EXPECT_EQ(run.actions, c.actions) << c.name;
    EXPECT_EQ(run.trackings, c.trackings) << c.name;
    EXPECT_EQ(run.statesAfterEachStep[run.statesAfterEachStep.size() - 2], c.before) << c.name;
    // Every finger up: ready for the next gesture.
    std::vector<Step> lifted = c.steps + liftAll() + std::vector<Step>{{Step::End, 4}};
    // The whole script is replayed with the lifts added. Some of these lifts name a finger that is
    // already up or never came down, and they must do no harm.
    EXPECT_EQ(feed(lifted).state, State::Possible) << c.name;
  }
}

TEST(ThreeFingerPinchGestureRecognizerTest, TheScaleAtRecognitionIsPastTheThreshold) {
  Outcome run = feed(threeDown(150) + spreadTo(168));
  EXPECT_EQ(run.actions, 1);
  EXPECT_TRUE(R::pastThreshold(run.scaleAtAction));
  // Recognition comes with the last move, at a span of 112 over 100; the tolerance allows for
  // rounding.
  EXPECT_NEAR(run.scaleAtAction, 1.12, 1e-12);
  EXPECT_FALSE(R::pastThreshold(1.11));
  EXPECT_TRUE(R::pastThreshold(0.88));
}

TEST(ThreeFingerPinchGestureRecognizerTest, ADelegateThatSaysNoMakesItFail) {
  // The fingers are still down at the end, so the failure is still visible in the final state.
  Outcome run = feed(threeDown(150) + spreadTo(200), false);
  EXPECT_EQ(run.actions, 0);
  EXPECT_EQ(run.state, State::Failed);
}

TEST(ThreeFingerPinchGestureRecognizerTest, EachGestureMayBeRecognisedOnce) {
  // Two pinches in a row, every finger lifted in between: two actions.
  Outcome run = feed(threeDown(150) + spreadTo(200) + liftAll() + threeDown(150) + spreadTo(100));
  EXPECT_EQ(run.actions, 2);
  EXPECT_EQ(run.trackings, 2);
  // A move of a touch that began before the recogniser was fed changes nothing.
  EXPECT_EQ(feed({{Step::Move, 9, 100}}).state, State::Possible);
}

}  // namespace
}  // namespace platform::ui
