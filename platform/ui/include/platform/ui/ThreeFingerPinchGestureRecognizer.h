// Recognises a pinch of exactly three fingers: once three touches are down, spreading or closing
// them by 12 % of their span (the mean distance of the touches from their centroid) recognises it.
// Discrete: from possible it goes to recognised, failed or cancelled once per gesture, and returns
// to possible when every finger has lifted.
//
// Toolkit-neutral: whoever owns the window's input feeds it the touches of one surface (the GTK
// presenter feeds GTK touch sequences), in one coordinate space. It never consumes a touch.
//
// Thread-safety: main thread only; the callbacks run there, inside the feeding call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace platform::ui {

class ThreeFingerPinchGestureRecognizer {
 public:
  enum class State { Possible, Recognized, Failed, Cancelled };
  struct Point {
    double x = 0;
    double y = 0;
  };
  using TouchId = std::uint64_t;
  using Action = std::function<void(ThreeFingerPinchGestureRecognizer&)>;

  static constexpr double kPinchThreshold = 0.12;
  static constexpr std::size_t kTouchCount = 3;

  explicit ThreeFingerPinchGestureRecognizer(Action action) : action_(std::move(action)) {}
  ThreeFingerPinchGestureRecognizer(const ThreeFingerPinchGestureRecognizer&) = delete;
  ThreeFingerPinchGestureRecognizer& operator=(const ThreeFingerPinchGestureRecognizer&) = delete;

  // Called when a touch leaves exactly three active touches with a positive span.
  std::function<void()> onTrackingStarted;
  // Asked just before the gesture is recognised; false makes it fail instead. None: yes.
  std::function<bool(ThreeFingerPinchGestureRecognizer&)> shouldBegin;

  void touchBegan(TouchId id, Point at);
  void touchMoved(TouchId id, Point at);
  void touchEnded(TouchId id);
  void touchCancelled(TouchId id);
  // Back to possible with no span, scale 1 and no touches known.
  void reset();

  State state() const { return state_; }
  // The span when the third touch landed; 0 before.
  double initialSpan() const { return initialSpan_; }
  // The current span over the initial one; 1 before tracking.
  double scale() const { return scale_; }
  std::size_t activeTouchCount() const { return active_.size(); }
  // True when the scale is 12 % or more away from 1.
  static bool pastThreshold(double scale);

  // The mean distance of the points from their centroid; 0 for none.
  static double spanOf(const std::vector<Point>& points);

 private:
  double currentSpan() const;
  void fail() { state_ = State::Failed; }
  void resetWhenLifted();

  Action action_;
  State state_ = State::Possible;
  double initialSpan_ = 0;
  double scale_ = 1.0;
  std::map<TouchId, Point> active_;
};

}  // namespace platform::ui
