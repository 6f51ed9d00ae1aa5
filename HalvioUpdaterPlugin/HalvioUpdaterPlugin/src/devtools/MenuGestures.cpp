/*
 * Opens the preview menu or the channel selector on a shake or a three-finger pinch.
 * refreshPinchMenuGesture hooks the active window and adds or removes the pinch recognizer to suit
 * the settings, so it has to run again when either changes. Both gestures end in triggerShakeMenu,
 * which picks the menu and applies one cooldown shared across the process.
 */
#include "updater/plugin/devtools/MenuGestures.h"

#include <platform/Dispatch.h>

#include <atomic>

namespace updater::plugin {

namespace dispatch = platform::dispatch;
using Recognizer = platform::ui::ThreeFingerPinchGestureRecognizer;

namespace {

// The last opening of a menu, shared by both gestures and every plugin; none yet is the minimum.
std::atomic<std::int64_t> lastShakeMenuTriggerTime{std::numeric_limits<std::int64_t>::min()};

// Uses the steady clock, so changing the device's time can neither stretch nor cut short the
// cooldown.
std::int64_t monotonicMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// The recognizer is a UI object, so its last reference is handed to the main thread, wherever the
// plugin itself is destroyed.
MenuGestures::~MenuGestures() { dispatch::releaseOnMain(std::move(recognizer_)); }

void MenuGestures::resetCooldownForTesting() { lastShakeMenuTriggerTime = std::numeric_limits<std::int64_t>::min(); }

// Can be called off the main thread, which the refresh itself requires.
void MenuGestures::schedulePinchMenuGestureRefresh() {
  dispatch::mainQueue().async(p_.context.whileAlive([this] { refreshPinchMenuGesture(); }));
}

void MenuGestures::refreshPinchMenuGesture() {
  dispatch::requireMainThread("MenuGestures::refreshPinchMenuGesture");
  auto window = p_.alerts.activeWindow();
  // The handler is set only when the active window differs from the last one hooked, so repeated
  // refreshes do not set it again.
  if (window && shakeWindow_.lock() != window) {
    // Every window answers the shake; what it opens is decided when it comes.
    window->setShakeHandler(p_.context.whileAlive([this, weak = Window(window)] { handleShakeMotion(weak); }));
    shakeWindow_ = window;
  }
  const auto f = p_.context.fields();
  const bool wanted = f.settings.shakeMenuGesture == "threeFingerPinch" && (f.shakeMenuEnabled || f.shakeChannelSelectorEnabled);
  if (!wanted || !window) {
    removePinchMenuGesture();
    return;
  }
  // Keeps a recognizer that is still in place. If the window has changed or now holds another
  // recognizer, a new one is attached.
  if (recognizer_ && recognizerWindow_.lock() == window && window->pinchRecognizer() == recognizer_) return;
  removePinchMenuGesture();
  auto alive = p_.context.alive();
  auto recognizer = std::make_shared<Recognizer>(p_.context.whileAlive([this](Recognizer& r) { handleShakeMenuPinch(r); }));
  recognizer->onTrackingStarted =
      p_.context.whileAlive([this] { p_.context.logger().info("Three finger pinch tracking started"); });
  // Checks `alive` itself because it has to answer true even when the plugin has gone.
  recognizer->shouldBegin = [alive, this](Recognizer&) {
    // Each new gesture may open a menu once.
    if (auto plugin = alive.lock()) pinchTriggered_ = false;
    return true;
  };
  window->setPinchRecognizer(recognizer);
  recognizer_ = std::move(recognizer);
  recognizerWindow_ = window;
  p_.context.logger().info("Three finger pinch menu gesture initialized");
}

void MenuGestures::removePinchMenuGesture() {
  dispatch::requireMainThread("MenuGestures::removePinchMenuGesture");
  if (!recognizer_) return;
  // Cleared only if the window still holds this plugin's recognizer, so one set by somebody else
  // stays.
  if (auto window = recognizerWindow_.lock(); window && window->pinchRecognizer() == recognizer_)
    window->setPinchRecognizer(nullptr);
  recognizer_.reset();
  recognizerWindow_.reset();
  pinchTriggered_ = false;
  p_.context.logger().info("Three finger pinch menu gesture stopped");
}

void MenuGestures::handleShakeMotion(const Window& window) {
  dispatch::requireMainThread("MenuGestures::handleShakeMotion");
  if (!p_.context.bridge() || window.expired()) return;
  if (p_.context.read([](const UpdaterFields& f) { return f.settings.shakeMenuGesture; }) != "shake") return;
  triggerShakeMenu("Shake", window);
}

void MenuGestures::handleShakeMenuPinch(Recognizer& recognizer) {
  dispatch::requireMainThread("MenuGestures::handleShakeMenuPinch");
  // `pinchTriggered_` keeps further callbacks of the same pinch from opening a second menu.
  if (recognizer.state() != Recognizer::State::Recognized || pinchTriggered_ || !Recognizer::pastThreshold(recognizer.scale()))
    return;
  if (p_.context.read([](const UpdaterFields& f) { return f.settings.shakeMenuGesture; }) != "threeFingerPinch") return;
  if (!p_.context.bridge()) return;
  Window window = recognizerWindow_.lock() ? recognizerWindow_ : Window(p_.alerts.activeWindow());
  if (window.expired()) return;
  // Set before the attempt, so a pinch turned down by the cooldown is not tried again until a new
  // gesture begins.
  pinchTriggered_ = true;
  p_.context.logger().info("Three finger pinch detected");
  triggerShakeMenu("Three finger pinch", window);
}

// The preview menu takes precedence over the channel selector when both are available. Returns
// true only if one was handed over for presenting.
bool MenuGestures::triggerShakeMenu(const std::string& source, const Window& window) {
  dispatch::requireMainThread("MenuGestures::triggerShakeMenu");
  const auto f = p_.context.fields();
  const bool previewMenu = f.shakeMenuEnabled && f.previewSessionEnabled;
  if (previewMenu || f.shakeChannelSelectorEnabled) {
    const std::int64_t now = monotonicMilliseconds();
    const std::int64_t last = lastShakeMenuTriggerTime.load();
    // The minimum is tested first, since subtracting it from `now` would overflow. With a last
    // opening at 10000 and now at 10400, the gap is 400, and the gesture is ignored if the
    // cooldown is longer than that.
    if (last != std::numeric_limits<std::int64_t>::min() && now - last < kCooldown.count()) {
      p_.context.logger().info(source + " menu ignored because cooldown is active");
      return false;
    }
    // A menu that a dialog coming up meanwhile keeps from being presented gives the cooldown back,
    // so the next gesture is not held back by a menu nobody saw.
    auto refused = [now, last] {
      // The exchange succeeds only while the stored time is still this opening's, so a later
      // opening keeps its own. It needs a local copy because a failed exchange overwrites its
      // first argument.
      std::int64_t opened = now;
      lastShakeMenuTriggerTime.compare_exchange_strong(opened, last);
    };
    const bool opened = previewMenu ? p_.menu.showPreviewMenu(window, refused) : p_.channels.showChannelSelector(window, refused);
    // A menu that did not open leaves the stored time alone, so the next gesture can try at once.
    if (!opened) return false;
    lastShakeMenuTriggerTime = now;
    return true;
  }
  if (f.shakeMenuEnabled) p_.context.logger().info(source + " preview menu ignored because no preview session is active");
  return false;
}

}  // namespace updater::plugin
