// A Presenter for tests without a window: it records what it is asked to show and the test ends
// each sheet or alert with the outcome it chooses, as a user would. The shake and touches are the
// test's to make.
//
// Main thread only, like every Presenter.
#pragma once

#include "platform/ui/Presenter.h"

#include <platform/Dispatch.h>

#include <stdexcept>
#include <vector>

namespace platform::ui {

class ScriptedPresenter : public Presenter {
 public:
  struct ShownAlert {
    AlertId id = 0;
    AlertRequest request;
    std::vector<std::string> messages;  // the message as shown, then every replacement
  };

  bool isPresenting() const override {
    mainOnly("ScriptedPresenter::isPresenting");
    return static_cast<bool>(completion_) || static_cast<bool>(alertCompletion_);
  }

  void presentShareSheet(ShareRequest request, ShareCompletion completion) override {
    mainOnly("ScriptedPresenter::presentShareSheet");
    if (isPresenting()) throw std::logic_error("something is already up");
    shown_.push_back(std::move(request));
    completion_ = std::move(completion);
  }

  // Every request shown so far, in order.
  const std::vector<ShareRequest>& shown() const { return shown_; }

  // Closes the sheet that is up with the outcome. REQUIRES: a share sheet is up.
  void finish(const ShareOutcome& outcome) {
    mainOnly("ScriptedPresenter::finish");
    if (!completion_) throw std::logic_error("no share sheet is up");
    auto completion = std::move(completion_);
    completion_ = nullptr;
    completion(outcome);
  }

  AlertId presentAlert(AlertRequest request, AlertCompletion completion) override {
    mainOnly("ScriptedPresenter::presentAlert");
    if (isPresenting()) throw std::logic_error("something is already up");
    ShownAlert shown{++lastId_, std::move(request), {}};
    if (shown.request.message) shown.messages.push_back(*shown.request.message);
    alerts_.push_back(std::move(shown));
    alertCompletion_ = std::move(completion);
    return lastId_;
  }
  void setAlertMessage(AlertId id, const std::string& message) override {
    mainOnly("ScriptedPresenter::setAlertMessage");
    if (alertCompletion_ && !alerts_.empty() && alerts_.back().id == id) alerts_.back().messages.push_back(message);
  }
  void dismissAlert(AlertId id) override {
    mainOnly("ScriptedPresenter::dismissAlert");
    if (alertCompletion_ && !alerts_.empty() && alerts_.back().id == id) endAlert({std::nullopt, std::nullopt});
  }

  // Every alert shown so far, in order; the last one is up while isAlertUp().
  const std::vector<ShownAlert>& alerts() const { return alerts_; }
  bool isAlertUp() const { return static_cast<bool>(alertCompletion_); }
  // The alert that is up. REQUIRES: isAlertUp().
  const ShownAlert& currentAlert() const {
    if (!alertCompletion_) throw std::logic_error("no alert is up");
    return alerts_.back();
  }
  // Taps the action of that title, with the text typed in the text field. REQUIRES: such an
  // action on the alert that is up.
  void choose(const std::string& title, std::optional<std::string> text = std::nullopt) {
    mainOnly("ScriptedPresenter::choose");
    auto index = currentAlert().request.actionNamed(title);
    if (!index) throw std::logic_error("the alert has no action \"" + title + "\"");
    endAlert({index, std::move(text)});
  }

  bool showLoaderOverlay() override {
    mainOnly("ScriptedPresenter::showLoaderOverlay");
    if (!canCover_) return false;
    loaderShown_ = true;
    ++loaderShows_;
    return true;
  }
  void hideLoaderOverlay() override {
    mainOnly("ScriptedPresenter::hideLoaderOverlay");
    loaderShown_ = false;
  }
  bool isLoaderOverlayShown() const override { return loaderShown_; }
  // How many times the overlay was shown or raised.
  int loaderShows() const { return loaderShows_; }
  // False makes showLoaderOverlay find no content to cover.
  void setCanCover(bool canCover) { canCover_ = canCover; }

  void setShakeHandler(std::function<void()> handler) override {
    mainOnly("ScriptedPresenter::setShakeHandler");
    shake_ = std::move(handler);
  }
  void setPinchRecognizer(std::shared_ptr<ThreeFingerPinchGestureRecognizer> recognizer) override {
    mainOnly("ScriptedPresenter::setPinchRecognizer");
    pinch_ = std::move(recognizer);
  }
  std::shared_ptr<ThreeFingerPinchGestureRecognizer> pinchRecognizer() const override { return pinch_; }
  // The key chord of the shake; false when no handler is set.
  bool shake() {
    mainOnly("ScriptedPresenter::shake");
    if (!shake_) return false;
    auto handler = shake_;
    handler();
    return true;
  }

 private:
  // Like the window it stands for, it is used on the main thread only.
  static void mainOnly(const char* what) { platform::dispatch::requireMainThread(what); }
  void endAlert(AlertOutcome outcome) {
    auto completion = std::move(alertCompletion_);
    alertCompletion_ = nullptr;
    completion(outcome);
  }

  std::vector<ShareRequest> shown_;
  ShareCompletion completion_;
  std::vector<ShownAlert> alerts_;
  AlertCompletion alertCompletion_;
  AlertId lastId_ = 0;
  bool loaderShown_ = false;
  int loaderShows_ = 0;
  bool canCover_ = true;
  std::function<void()> shake_;
  std::shared_ptr<ThreeFingerPinchGestureRecognizer> pinch_;
};

}  // namespace platform::ui
