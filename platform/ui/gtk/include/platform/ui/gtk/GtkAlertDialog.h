// One alert or action sheet as a modal dialog window over a window: the title as the window's title
// and in bold, the message, the optional spinner and text field, and one button per action in the
// given order (side by side for an alert, stacked for an action sheet). Labels are plain text and
// buttons have no mnemonics, so no text from outside is read as markup. Closing the dialog (Escape,
// the window manager) chooses the cancel action, or does nothing without one; Enter in the text
// field chooses the first default-style action.
//
// Main thread only. The owner ends it; `finished` runs once, after the dialog is gone.
#pragma once

#include "platform/ui/Alert.h"

#include <functional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;

namespace platform::ui::gtk {

// Widget names inside the dialog; the buttons are "alert-action-<index>".
inline constexpr const char* kAlertTitle = "alert-title";
inline constexpr const char* kAlertMessage = "alert-message";
inline constexpr const char* kAlertTextField = "alert-text-field";
inline constexpr const char* kAlertActivity = "alert-activity";
inline constexpr const char* kAlertActionPrefix = "alert-action-";

class GtkAlertDialog {
 public:
  using Finished = std::function<void(const AlertOutcome&)>;

  // Shows it at once, transient for `parent` when there is one.
  GtkAlertDialog(AlertId id, AlertRequest request, GtkWindow* parent, Finished finished);
  // Closes a dialog that is still up without calling `finished`.
  ~GtkAlertDialog();
  GtkAlertDialog(const GtkAlertDialog&) = delete;
  GtkAlertDialog& operator=(const GtkAlertDialog&) = delete;

  AlertId id() const { return id_; }
  GtkWidget* dialog() const { return dialog_; }
  void setMessage(const std::string& message);
  // Closes it and reports the outcome (once; later calls do nothing).
  void finish(const AlertOutcome& outcome);

 private:
  void choose(std::size_t action);
  void closeWidget();

  const AlertId id_;
  const AlertRequest request_;
  Finished finished_;
  GtkWidget* dialog_ = nullptr;
  GtkWidget* message_ = nullptr;
  GtkWidget* entry_ = nullptr;
};

}  // namespace platform::ui::gtk
