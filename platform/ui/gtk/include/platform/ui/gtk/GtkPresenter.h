// The Presenter of a GTK window. Its share sheet is a modal dialog over the window with one button
// per activity: "Copy" (the clipboard), "Open" (the default application of each URI), "Open With…"
// (an application the user picks in the desktop's chooser, for every URI) and "E-mail" (a mailto:
// URI with the title as subject and the items as body); "Cancel", Escape or closing the dialog
// dismiss it. The two open activities need at least one URL item and are greyed out without one.
//
// Alerts and action sheets are modal dialogs over the window (GtkAlertDialog); the loader overlay is
// a layer of the anchor when the anchor is a GtkOverlay (GtkLoaderOverlay); the shake chord (on the
// anchor's window) and the touches for the pinch (on the anchor and what it holds) are taken from
// the display's events before any widget sees them.
//
// Every launch goes through the Launcher, so tests put a RecordingLauncher in place.
//
// Main thread only.
#pragma once

#include "platform/ui/Launcher.h"
#include "platform/ui/Presenter.h"

#include <memory>
#include <vector>

typedef struct _GtkWidget GtkWidget;
typedef union _GdkEvent GdkEvent;

namespace platform::ui::gtk {

// Widget names of the share sheet's buttons.
inline constexpr const char* kShareCopyButton = "share-copy";
inline constexpr const char* kShareOpenButton = "share-open";
inline constexpr const char* kShareOpenWithButton = "share-open-with";
inline constexpr const char* kShareEmailButton = "share-email";
inline constexpr const char* kShareCancelButton = "share-cancel";

class GtkAlertDialog;
class GtkLoaderOverlay;

class GtkPresenter : public Presenter {
 public:
  // `anchor` is any widget of the window (held by reference); sheets are transient for its
  // toplevel window once it has one, and a GtkOverlay anchor carries the loader overlay. A null
  // launcher means the desktop's (GioLauncher).
  explicit GtkPresenter(GtkWidget* anchor, std::shared_ptr<Launcher> launcher = nullptr);
  // Dismisses a sheet that is still up (its completion hears a cancel).
  ~GtkPresenter() override;
  GtkPresenter(const GtkPresenter&) = delete;
  GtkPresenter& operator=(const GtkPresenter&) = delete;

  bool isPresenting() const override;
  void presentShareSheet(ShareRequest request, ShareCompletion completion) override;
  AlertId presentAlert(AlertRequest request, AlertCompletion completion) override;
  void setAlertMessage(AlertId id, const std::string& message) override;
  void dismissAlert(AlertId id) override;
  bool showLoaderOverlay() override;
  void hideLoaderOverlay() override;
  bool isLoaderOverlayShown() const override;
  void setShakeHandler(std::function<void()> handler) override;
  void setPinchRecognizer(std::shared_ptr<ThreeFingerPinchGestureRecognizer> recognizer) override;
  std::shared_ptr<ThreeFingerPinchGestureRecognizer> pinchRecognizer() const override { return pinch_; }

  void setLauncher(std::shared_ptr<Launcher> launcher);

  // The sheet's dialog while it is up, and the desktop's application chooser while the user picks
  // an application for "Open With…"; null otherwise.
  GtkWidget* shareDialog() const;
  GtkWidget* applicationChooser() const;
  // The alert's dialog while one is up, the loader overlay's layer while it is shown; null otherwise.
  GtkWidget* alertDialog() const;
  GtkWidget* loaderOverlay() const;

 private:
  struct Sheet;
  void showApplicationChooser();
  // Closes whatever is up, then runs the completion.
  void finish(const ShareOutcome& outcome);
  // The anchor's events: the shake chord and the touches. True when the event is taken.
  bool capture(GdkEvent* event);
  static std::vector<GtkPresenter*>& presenters();
  static void tapEvents();

  GtkWidget* anchor_;
  std::shared_ptr<Launcher> launcher_;
  std::unique_ptr<Sheet> sheet_;
  std::unique_ptr<GtkAlertDialog> alert_;
  std::unique_ptr<GtkLoaderOverlay> loader_;
  AlertId lastAlertId_ = 0;
  std::function<void()> shake_;
  std::shared_ptr<ThreeFingerPinchGestureRecognizer> pinch_;
};

}  // namespace platform::ui::gtk
