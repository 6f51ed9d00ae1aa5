// Where the developer tools present, and their two message alerts. The window of the desktop is the
// application's one window, reached through its presenter; the top of it is the dialog it shows,
// if any. The tools present one dialog at a time: what they ask to present while one of their
// own dialogs is up follows once it has closed; while a dialog of someone else is up (the share
// sheet) nothing is shown, and the request is answered at once: logged, its completion run without
// an action and its `refused` called, so no caller waits for a dialog that never comes.
//
// Thread-safety: main thread only (the window's presenter is made and used there), except the two
// message alerts and the "Later" presents, which queue themselves to it.
#pragma once

#include "updater/plugin/base/UpdaterContext.h"

#include <platform/ui/Presenter.h>

#include <deque>
#include <memory>
#include <string>

namespace updater::plugin {

class MenuAlerts {
 public:
  // A window as the tools hold it: weakly, so that an action of a closed window does nothing.
  using Window = std::weak_ptr<platform::ui::Presenter>;

  explicit MenuAlerts(UpdaterContext& context) : context_(context) {}

  // The application's window (the bridge's view controller's presenter), or none.
  std::shared_ptr<platform::ui::Presenter> activeWindow() const;
  // True when a dialog is on top of the window (so a tool that refuses to stack does nothing).
  static bool hasDialogOnTop(const std::shared_ptr<platform::ui::Presenter>& window);
  // Presents the request over the window now, or after the tools' own dialog that is up. When the
  // window is gone or shows a dialog of someone else, nothing is shown: the completion runs at once
  // without an action, and `refused` after it. Main thread.
  void presentOnTopViewController(const Window& window, platform::ui::AlertRequest request,
                                  platform::ui::Presenter::AlertCompletion completion = nullptr,
                                  std::function<void()> refused = nullptr);
  // presentOnTopViewController and presentDismissable from any thread: queued to main, and presented
  // there only while the plugin lives (else nothing runs, the completion neither).
  void presentLater(const Window& window, platform::ui::AlertRequest request,
                    platform::ui::Presenter::AlertCompletion completion = nullptr, std::function<void()> refused = nullptr);
  void presentDismissableLater(const Window& window, platform::ui::AlertRequest request,
                               std::function<void(platform::ui::AlertId)> shown,
                               platform::ui::Presenter::AlertCompletion completion,
                               std::function<void()> refused = nullptr);
  // Logs the message at error (info) level and queues the "Error" ("Success") alert with "OK".
  void showMenuErrorAlert(const std::string& message, const Window& window);
  void showMenuSuccessAlert(const std::string& message, const Window& window);

  // An alert that dismisses itself (progress, loading): presented like the others; its id is
  // handed to `shown` once it is up. Main thread.
  void presentDismissable(const Window& window, platform::ui::AlertRequest request,
                          std::function<void(platform::ui::AlertId)> shown,
                          platform::ui::Presenter::AlertCompletion completion, std::function<void()> refused = nullptr);

 private:
  struct Pending {
    Window window;
    platform::ui::AlertRequest request;
    std::function<void(platform::ui::AlertId)> shown;
    platform::ui::Presenter::AlertCompletion completion;
    std::function<void()> refused;
  };
  void present(Pending pending);
  void refuse(Pending pending);
  void presentNext();
  void messageAlert(const std::string& title, const std::string& message, const Window& window);

  UpdaterContext& context_;
  // Main thread only.
  bool ownDialogUp_ = false;
  std::deque<Pending> pending_;
};

}  // namespace updater::plugin
