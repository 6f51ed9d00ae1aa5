// The Presenter of a GTK window. Its share sheet is a modal dialog over the window with one button
// per activity: "Copy" (the clipboard), "Open" (the default application of each URI), "Open With…"
// (an application the user picks in the desktop's chooser, for every URI) and "E-mail" (a mailto:
// URI with the title as subject and the items as body); "Cancel", Escape or closing the dialog
// dismiss it. The two open activities need at least one URL item and are greyed out without one.
//
// Every launch goes through the Launcher, so tests put a RecordingLauncher in place.
//
// Main thread only.
#pragma once

#include "platform/ui/Launcher.h"
#include "platform/ui/Presenter.h"

#include <memory>

typedef struct _GtkWidget GtkWidget;

namespace platform::ui::gtk {

// Widget names of the share sheet's buttons.
inline constexpr const char* kShareCopyButton = "share-copy";
inline constexpr const char* kShareOpenButton = "share-open";
inline constexpr const char* kShareOpenWithButton = "share-open-with";
inline constexpr const char* kShareEmailButton = "share-email";
inline constexpr const char* kShareCancelButton = "share-cancel";

class GtkPresenter : public Presenter {
 public:
  // `anchor` is any widget of the window (held by reference); sheets are transient for its
  // toplevel window once it has one. A null launcher means the desktop's (GioLauncher).
  explicit GtkPresenter(GtkWidget* anchor, std::shared_ptr<Launcher> launcher = nullptr);
  // Dismisses a sheet that is still up (its completion hears a cancel).
  ~GtkPresenter() override;
  GtkPresenter(const GtkPresenter&) = delete;
  GtkPresenter& operator=(const GtkPresenter&) = delete;

  bool isPresenting() const override;
  void presentShareSheet(ShareRequest request, ShareCompletion completion) override;

  void setLauncher(std::shared_ptr<Launcher> launcher);

  // The sheet's dialog while it is up, and the desktop's application chooser while the user picks
  // an application for "Open With…"; null otherwise.
  GtkWidget* shareDialog() const;
  GtkWidget* applicationChooser() const;

 private:
  struct Sheet;
  void showApplicationChooser();
  // Closes whatever is up, then runs the completion.
  void finish(const ShareOutcome& outcome);

  GtkWidget* anchor_;
  std::shared_ptr<Launcher> launcher_;
  std::unique_ptr<Sheet> sheet_;
};

}  // namespace platform::ui::gtk
