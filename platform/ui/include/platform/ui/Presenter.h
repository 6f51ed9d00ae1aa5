// What a window presents above its content, and the window's gestures.
//
// One sheet or alert at a time: while one is up the presenter is presenting, and a caller that
// wants to show another waits until it has closed (its completion runs once it has). The loader
// overlay is a layer of its own over the content: it may be up together with an alert.
//
// A desktop window has no motion sensor, so the shake is a key chord on the window
// (Ctrl+Shift+M); the three-finger pinch is recognised over the content's touch events.
//
// Implementations: gtk::GtkPresenter over a GTK window, ScriptedPresenter for tests without one.
//
// Thread-safety: main thread only. Completions and gesture handlers run on the main thread.
#pragma once

#include "platform/ui/Alert.h"
#include "platform/ui/ShareSheet.h"
#include "platform/ui/ThreeFingerPinchGestureRecognizer.h"

#include <functional>
#include <memory>

namespace platform::ui {

class Presenter {
 public:
  using ShareCompletion = std::function<void(const ShareOutcome&)>;
  using AlertCompletion = std::function<void(const AlertOutcome&)>;

  virtual ~Presenter() = default;

  // True while a sheet or an alert this presenter showed is still up.
  virtual bool isPresenting() const = 0;
  // Shows the share sheet over the window. The completion runs exactly once, when the sheet has
  // closed (isPresenting() is false again by then).
  // REQUIRES: !isPresenting().
  virtual void presentShareSheet(ShareRequest request, ShareCompletion completion) = 0;

  // Shows the alert or action sheet over the window, modal. The completion runs exactly once, when
  // it has closed: with the action chosen, or with none when dismissAlert closed it or the window
  // went away. Closing the dialog by the window manager or Escape chooses its cancel action; an
  // alert without one stays up.
  // REQUIRES: !isPresenting().
  virtual AlertId presentAlert(AlertRequest request, AlertCompletion completion) = 0;
  // Replaces the message of that alert while it is up.
  virtual void setAlertMessage(AlertId id, const std::string& message) = 0;
  // Closes that alert if it is still up; its completion hears no action.
  virtual void dismissAlert(AlertId id) = 0;

  // A dimmed layer over the whole content with a spinning indicator, taking every pointer and
  // touch event so none reaches the content. Showing it while it is up brings it to the front.
  // False when there is no content to cover.
  virtual bool showLoaderOverlay() = 0;
  virtual void hideLoaderOverlay() = 0;
  virtual bool isLoaderOverlayShown() const = 0;

  // The shake: called for Ctrl+Shift+M on the window, which nothing else then sees. None removes it.
  virtual void setShakeHandler(std::function<void()> handler) = 0;
  // Feeds the content's touches to the recogniser (never consuming them); none removes it. The
  // presenter holds it until it is replaced.
  virtual void setPinchRecognizer(std::shared_ptr<ThreeFingerPinchGestureRecognizer> recognizer) = 0;
  virtual std::shared_ptr<ThreeFingerPinchGestureRecognizer> pinchRecognizer() const = 0;
};

}  // namespace platform::ui
