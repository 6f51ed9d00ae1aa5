/*
 * Tracks touches by id and recognises three fingers spreading or closing from the change in their
 * span. touchBegan stores the starting span when the third finger lands, and touchMoved compares
 * the current span with it. After the state has left Possible, touches are still tracked but
 * decide nothing, so that the last lift is noticed and resets everything for the next gesture.
 */
#include "platform/ui/ThreeFingerPinchGestureRecognizer.h"

#include <platform/Dispatch.h>

#include <cmath>

namespace platform::ui {

// Moving all fingers together leaves the span unchanged. Points at x = 0, 30 and 60 on one line
// have their centroid at 30 and a span of (30 + 0 + 30) / 3 = 20.
double ThreeFingerPinchGestureRecognizer::spanOf(const std::vector<Point>& points) {
  if (points.empty()) return 0;
  double cx = 0, cy = 0;
  for (const auto& p : points) {
    cx += p.x;
    cy += p.y;
  }
  cx /= static_cast<double>(points.size());
  cy /= static_cast<double>(points.size());
  double sum = 0;
  for (const auto& p : points) sum += std::hypot(p.x - cx, p.y - cy);
  return sum / static_cast<double>(points.size());
}

bool ThreeFingerPinchGestureRecognizer::pastThreshold(double scale) {
  // A spread of exactly 12 % counts, whatever the rounding of the two spans.
  return std::fabs(scale - 1.0) >= kPinchThreshold - 1e-9;
}

double ThreeFingerPinchGestureRecognizer::currentSpan() const {
  std::vector<Point> points;
  points.reserve(active_.size());
  for (const auto& [id, p] : active_) points.push_back(p);
  return spanOf(points);
}

void ThreeFingerPinchGestureRecognizer::touchBegan(TouchId id, Point at) {
  platform::dispatch::requireMainThread("ThreeFingerPinchGestureRecognizer::touchBegan");
  active_[id] = at;
  if (state_ != State::Possible) return;
  if (active_.size() > kTouchCount) {
    fail();
  } else if (active_.size() == kTouchCount) {
    initialSpan_ = currentSpan();
    scale_ = 1.0;
    // Three touches on one point have span 0, which touchMoved could not divide by.
    if (initialSpan_ > 0) {
      if (onTrackingStarted) onTrackingStarted();
    } else {
      fail();
    }
  }
  // Fewer than three: a third finger may still come.
}

void ThreeFingerPinchGestureRecognizer::touchMoved(TouchId id, Point at) {
  platform::dispatch::requireMainThread("ThreeFingerPinchGestureRecognizer::touchMoved");
  auto it = active_.find(id);
  // A touch that began before this recogniser was fed is not one of its touches.
  if (it == active_.end()) return;
  it->second = at;
  if (state_ != State::Possible) return;
  // Moving with one or two fingers down already fails the gesture; a third finger landing later
  // does not revive it.
  if (active_.size() != kTouchCount || initialSpan_ <= 0) {
    fail();
    return;
  }
  // From a span of 20, 22.4 gives 1.12 and 17.6 gives 0.88; both are enough.
  scale_ = currentSpan() / initialSpan_;
  if (!pastThreshold(scale_)) return;
  if (shouldBegin && !shouldBegin(*this)) {
    fail();
    return;
  }
  // Set before the action runs, so the callback sees the recognised state.
  state_ = State::Recognized;
  if (action_) action_(*this);
}

void ThreeFingerPinchGestureRecognizer::touchEnded(TouchId id) {
  platform::dispatch::requireMainThread("ThreeFingerPinchGestureRecognizer::touchEnded");
  if (!active_.erase(id)) return;
  if (state_ == State::Possible) fail();
  resetWhenLifted();
}

void ThreeFingerPinchGestureRecognizer::touchCancelled(TouchId id) {
  platform::dispatch::requireMainThread("ThreeFingerPinchGestureRecognizer::touchCancelled");
  if (!active_.erase(id)) return;
  if (state_ == State::Possible) state_ = State::Cancelled;
  resetWhenLifted();
}

void ThreeFingerPinchGestureRecognizer::resetWhenLifted() {
  if (active_.empty()) reset();
}

void ThreeFingerPinchGestureRecognizer::reset() {
  platform::dispatch::requireMainThread("ThreeFingerPinchGestureRecognizer::reset");
  state_ = State::Possible;
  initialSpan_ = 0;
  scale_ = 1.0;
  active_.clear();
}

}  // namespace platform::ui
