// The gestures that open the developer tools without any web UI: the shake (on the desktop the
// key chord Ctrl+Shift+M on the window) or a three-finger pinch over the web view, as
// "shakeMenuGesture" says. Either opens the preview menu during a session when the menu is on,
// else the channel selector when that is on, at most once per 1.2 s (on the monotonic clock).
//
// Thread-safety: the gestures, the refresh and the menus run on the main thread; the refresh may be
// scheduled from any thread, and the component destroyed on any (its recogniser goes on main).
#pragma once

#include "updater/plugin/base/UpdaterContext.h"
#include "updater/plugin/devtools/ChannelSelector.h"
#include "updater/plugin/devtools/DeveloperMenu.h"
#include "updater/plugin/previews/MenuAlerts.h"

#include <platform/ui/ThreeFingerPinchGestureRecognizer.h>

#include <chrono>
#include <memory>
#include <string>

namespace updater::plugin {

class MenuGestures {
 public:
  using Window = MenuAlerts::Window;
  static constexpr std::chrono::milliseconds kCooldown{1200};

  struct Parts {
    UpdaterContext& context;
    MenuAlerts& alerts;
    DeveloperMenu& menu;
    ChannelSelector& channels;
  };

  explicit MenuGestures(Parts parts) : p_(parts) {}
  // Hands the recogniser to the main thread, where the window's events reach it.
  ~MenuGestures();
  MenuGestures(const MenuGestures&) = delete;
  MenuGestures& operator=(const MenuGestures&) = delete;

  // Queues refreshPinchMenuGesture to the main queue.
  void schedulePinchMenuGestureRefresh();
  // Installs the shake handler on the window, and the pinch recogniser when the gesture is the
  // pinch and a menu switch is on; removes the recogniser otherwise. REQUIRES: main thread.
  void refreshPinchMenuGesture();
  void removePinchMenuGesture();

  void handleShakeMotion(const Window& window);
  void handleShakeMenuPinch(platform::ui::ThreeFingerPinchGestureRecognizer& recognizer);
  // True when a menu was opened.
  bool triggerShakeMenu(const std::string& source, const Window& window);

  // For tests: forgets the last opening, so the cooldown does not carry over.
  static void resetCooldownForTesting();

 private:
  Parts p_;
  // Main thread only.
  std::shared_ptr<platform::ui::ThreeFingerPinchGestureRecognizer> recognizer_;
  std::weak_ptr<platform::ui::Presenter> recognizerWindow_;
  std::weak_ptr<platform::ui::Presenter> shakeWindow_;
  bool pinchTriggered_ = false;
};

}  // namespace updater::plugin
