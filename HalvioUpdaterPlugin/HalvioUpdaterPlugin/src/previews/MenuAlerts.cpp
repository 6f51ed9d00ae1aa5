/*
 * Shows alerts one at a time over a window and tells the requester how each one ended. Requests
 * pass through one gate, which shows them, queues them behind a dialog of this class, or refuses
 * them when the window is gone or a foreign dialog is up. The flag for an own dialog and the queue
 * have no lock, because they are meant to be touched on the main thread only. The variants that
 * present later hop to the main queue first, and the message helpers build on them.
 */
#include "updater/plugin/previews/MenuAlerts.h"

#include "updater/records/Text.h"

#include <runtime/BridgeViewController.h>

#include <platform/Dispatch.h>

namespace updater::plugin {

namespace dispatch = platform::dispatch;
using platform::ui::AlertRequest;

// Returns null when there is no bridge or no view controller yet; hasDialogOnTop reads a null
// window as having no dialog.
std::shared_ptr<platform::ui::Presenter> MenuAlerts::activeWindow() const {
  dispatch::requireMainThread("MenuAlerts::activeWindow");
  auto bridge = context_.bridge();
  auto controller = bridge ? bridge->viewController() : nullptr;
  return controller ? controller->presenter() : nullptr;
}

bool MenuAlerts::hasDialogOnTop(const std::shared_ptr<platform::ui::Presenter>& window) {
  return window && window->isPresenting();
}

// Passes no shown callback, so the caller never learns the alert's id; presentDismissable is the
// variant that hands it over.
void MenuAlerts::presentOnTopViewController(const Window& window, AlertRequest request,
                                            platform::ui::Presenter::AlertCompletion completion,
                                            std::function<void()> refused) {
  dispatch::requireMainThread("MenuAlerts::presentOnTopViewController");
  present({window, std::move(request), nullptr, std::move(completion), std::move(refused)});
}

void MenuAlerts::presentDismissable(const Window& window, AlertRequest request,
                                    std::function<void(platform::ui::AlertId)> shown,
                                    platform::ui::Presenter::AlertCompletion completion, std::function<void()> refused) {
  dispatch::requireMainThread("MenuAlerts::presentDismissable");
  present({window, std::move(request), std::move(shown), std::move(completion), std::move(refused)});
}

// May be called from another thread, since the work is posted to the main queue. The block holds a
// bare this and relies on whileAlive to tie it to the plugin's life.
void MenuAlerts::presentLater(const Window& window, AlertRequest request,
                              platform::ui::Presenter::AlertCompletion completion, std::function<void()> refused) {
  dispatch::mainQueue().async(context_.whileAlive([this, window, request = std::move(request),
                                                   completion = std::move(completion), refused = std::move(refused)] {
    presentOnTopViewController(window, request, completion, refused);
  }));
}

void MenuAlerts::presentDismissableLater(const Window& window, AlertRequest request,
                                         std::function<void(platform::ui::AlertId)> shown,
                                         platform::ui::Presenter::AlertCompletion completion,
                                         std::function<void()> refused) {
  dispatch::mainQueue().async(context_.whileAlive([this, window, request = std::move(request), shown = std::move(shown),
                                                   completion = std::move(completion), refused = std::move(refused)] {
    presentDismissable(window, request, shown, completion, refused);
  }));
}

// The completion gets a default outcome before the refused callback runs, so a requester waiting
// on the completion is released even though no alert appeared.
void MenuAlerts::refuse(Pending pending) {
  if (pending.completion) pending.completion(platform::ui::AlertOutcome{});
  if (pending.refused) pending.refused();
}

void MenuAlerts::present(Pending pending) {
  auto presenter = pending.window.lock();
  if (!presenter) return refuse(std::move(pending));
  // Tested before isPresenting, because an own dialog makes that true as well and the request
  // would then be refused instead of queued.
  if (ownDialogUp_) {
    pending_.push_back(std::move(pending));
    return;
  }
  if (presenter->isPresenting()) {
    // Someone else's dialog came up after the request was made.
    context_.logger().info("UIAlertController is already presented");
    return refuse(std::move(pending));
  }
  // Set before presenting, so a request arriving during presentAlert is queued.
  ownDialogUp_ = true;
  auto completion = std::move(pending.completion);
  const platform::ui::AlertId id =
      presenter->presentAlert(std::move(pending.request), context_.whileAlive([this, completion](const platform::ui::AlertOutcome& outcome) {
        // Cleared before the completion runs, so a follow-up dialog can go up at once. If A is
        // showing, B is queued and A's completion presents C, then C appears next and B waits
        // until C closes.
        ownDialogUp_ = false;
        if (completion) completion(outcome);
        // The completion may have presented the next step itself; anything queued follows it.
        if (!ownDialogUp_) presentNext();
      }));
  // Reached only for an alert that was handed to the presenter; a refused request never reports an
  // id.
  if (pending.shown) pending.shown(id);
}

void MenuAlerts::presentNext() {
  // A refused request leaves the flag down, so the loop moves on to the next one; it stops once a
  // dialog is up, and that dialog's completion resumes the queue.
  while (!pending_.empty() && !ownDialogUp_) {
    Pending next = std::move(pending_.front());
    pending_.pop_front();
    present(std::move(next));
  }
}

void MenuAlerts::messageAlert(const std::string& title, const std::string& message, const Window& window) {
  presentLater(window, AlertRequest{platform::ui::AlertStyle::Alert, title, message, {{"OK"}}, std::nullopt, false});
}

void MenuAlerts::showMenuErrorAlert(const std::string& message, const Window& window) {
  // Only the log line is escaped; the alert shows the message as given.
  context_.logger().error(text::escapedForLog(message));
  messageAlert("Error", message, window);
}

void MenuAlerts::showMenuSuccessAlert(const std::string& message, const Window& window) {
  context_.logger().info(text::escapedForLog(message));
  messageAlert("Success", message, window);
}

}  // namespace updater::plugin
