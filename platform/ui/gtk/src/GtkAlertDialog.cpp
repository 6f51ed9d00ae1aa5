/*
 * Builds a modal GTK window from an alert request and turns whatever ends it into one outcome.
 * Buttons, Enter and the cancel path go through choose(), which adds the entered text and calls
 * finish(); the loss of the parent calls finish() directly, with no action. finish() closes the
 * window first and runs the callback last, because the callback may delete this object. A null
 * `dialog_` marks the alert as ended, and later calls then do nothing.
 */
#include "platform/ui/gtk/GtkAlertDialog.h"

#include <platform/Boundary.h>

#include <gtk/gtk.h>

#include <utility>

namespace platform::ui::gtk {
namespace {

// A label that shows its text as it is: no markup, no mnemonic.
GtkWidget* plainLabel(const std::string& text, const char* name) {
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_text(GTK_LABEL(label), text.c_str());
  gtk_label_set_use_markup(GTK_LABEL(label), FALSE);
  gtk_label_set_use_underline(GTK_LABEL(label), FALSE);
  gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
  // Without this cap a wrapping label asks for a width that grows with its text, and a long
  // message would stretch the window.
  gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_widget_set_name(label, name);
  return label;
}

}  // namespace

GtkAlertDialog::GtkAlertDialog(AlertId id, AlertRequest request, GtkWindow* parent, Finished finished)
    : id_(id), request_(std::move(request)), finished_(std::move(finished)) {
  dialog_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  // GTK holds its own reference to a toplevel and drops it on destruction. This second one keeps
  // `dialog_` valid until closeWidget() gives it back, even when the parent's end destroys the
  // window.
  g_object_ref_sink(dialog_);
  GtkWindow* window = GTK_WINDOW(dialog_);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_skip_taskbar_hint(window, TRUE);
  gtk_window_set_title(window, request_.title.c_str());
  gtk_window_set_modal(window, TRUE);
  gtk_window_set_destroy_with_parent(window, TRUE);
  gtk_window_set_resizable(window, FALSE);
  gtk_window_set_default_size(window, 360, -1);
  if (parent) {
    gtk_window_set_transient_for(window, parent);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER_ON_PARENT);
  }
  // An alert without a cancel action cannot be closed by the window manager.
  gtk_window_set_deletable(window, request_.cancelAction().has_value());

  GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 10);
  gtk_container_set_border_width(GTK_CONTAINER(content), 16);
  gtk_container_add(GTK_CONTAINER(dialog_), content);
  GtkWidget* title = plainLabel(request_.title, kAlertTitle);
  PangoAttrList* bold = pango_attr_list_new();
  pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
  gtk_label_set_attributes(GTK_LABEL(title), bold);
  pango_attr_list_unref(bold);
  gtk_box_pack_start(GTK_BOX(content), title, FALSE, FALSE, 0);
  message_ = plainLabel(request_.message.value_or(""), kAlertMessage);
  gtk_box_pack_start(GTK_BOX(content), message_, FALSE, FALSE, 0);
  if (request_.activityIndicator) {
    GtkWidget* spinner = gtk_spinner_new();
    gtk_widget_set_name(spinner, kAlertActivity);
    gtk_widget_set_size_request(spinner, 24, 24);
    gtk_spinner_start(GTK_SPINNER(spinner));
    gtk_box_pack_start(GTK_BOX(content), spinner, FALSE, FALSE, 0);
  }
  if (request_.textFieldPlaceholder) {
    entry_ = gtk_entry_new();
    gtk_widget_set_name(entry_, kAlertTextField);
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry_), request_.textFieldPlaceholder->c_str());
    g_signal_connect(entry_, "activate", G_CALLBACK(+[](GtkEntry*, gpointer data) {
                       auto& self = *static_cast<GtkAlertDialog*>(data);
                       platform::atBoundary("the alert's text field activate handler", [&] {
                         // With the actions {Cancel, Default, Default} Enter chooses index 1; with
                         // no default-style action it does nothing.
                         for (std::size_t i = 0; i < self.request_.actions.size(); ++i)
                           if (self.request_.actions[i].style == ActionStyle::Default) {
                             // The callback behind choose() may have deleted `self`, so the loop
                             // must not look at `request_` again.
                             self.choose(i);
                             return;
                           }
                       });
                     }),
                     this);
    gtk_box_pack_start(GTK_BOX(content), entry_, FALSE, FALSE, 0);
  }

  const bool sheet = request_.style == AlertStyle::ActionSheet;
  GtkWidget* buttons = gtk_button_box_new(sheet ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL);
  gtk_button_box_set_layout(GTK_BUTTON_BOX(buttons), sheet ? GTK_BUTTONBOX_EXPAND : GTK_BUTTONBOX_CENTER);
  gtk_box_set_spacing(GTK_BOX(buttons), 6);
  for (std::size_t i = 0; i < request_.actions.size(); ++i) {
    const AlertAction& action = request_.actions[i];
    GtkWidget* button = gtk_button_new_with_label(action.title.c_str());
    gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
    gtk_widget_set_name(button, (std::string(kAlertActionPrefix) + std::to_string(i)).c_str());
    if (action.style == ActionStyle::Destructive)
      gtk_style_context_add_class(gtk_widget_get_style_context(button), GTK_STYLE_CLASS_DESTRUCTIVE_ACTION);
    // The index travels inside the pointer value. Index 0 becomes a null pointer, which reads back
    // as 0, so the first button needs no special case.
    g_object_set_data(G_OBJECT(button), "alert-action", GSIZE_TO_POINTER(i));
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* button, gpointer data) {
                       platform::atBoundary("the alert's button handler", [&] {
                         static_cast<GtkAlertDialog*>(data)->choose(
                             GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(button), "alert-action")));
                       });
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(buttons), button);
  }
  gtk_box_pack_start(GTK_BOX(content), buttons, FALSE, FALSE, 4);

  g_signal_connect(dialog_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                     auto& self = *static_cast<GtkAlertDialog*>(data);
                     platform::atBoundary("the alert's delete-event handler", [&] {
                       // Without a cancel action the close request is swallowed and the dialog
                       // stays up.
                       if (auto cancel = self.request_.cancelAction()) self.choose(*cancel);
                     });
                     return TRUE;  // ours to destroy
                   }),
                   this);
  // Escape closes it as the window manager's close button does.
  g_signal_connect(dialog_, "key-press-event", G_CALLBACK(+[](GtkWidget* widget, GdkEventKey* key, gpointer) -> gboolean {
                     // FALSE lets the window hand every other key on to the text field and the
                     // buttons.
                     if (key->keyval != GDK_KEY_Escape) return FALSE;
                     // This raises a delete-event, so the handler above decides for Escape as
                     // well.
                     gtk_window_close(GTK_WINDOW(widget));
                     return TRUE;
                   }),
                   nullptr);
  // The parent window going away takes the dialog with it.
  g_signal_connect(dialog_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto& self = *static_cast<GtkAlertDialog*>(data);
                     // Reached when something other than closeWidget() destroys the window, since
                     // closeWidget() disconnects this handler first. The outcome carries neither
                     // an action nor a text.
                     platform::atBoundary("the alert's destroy handler", [&] { self.finish({std::nullopt, std::nullopt}); });
                   }),
                   this);
  gtk_widget_show_all(dialog_);
  gtk_window_present(window);
}

GtkAlertDialog::~GtkAlertDialog() {
  // After finish() there is nothing left to do here. That matters when the callback deletes this
  // object while finish() is still on the stack.
  finished_ = nullptr;
  closeWidget();
}

void GtkAlertDialog::setMessage(const std::string& message) {
  if (message_) gtk_label_set_text(GTK_LABEL(message_), message.c_str());
}

// The text has to be read before finish() destroys the entry. An alert without a text field
// reports no text, while a field left blank reports an empty string.
void GtkAlertDialog::choose(std::size_t action) {
  std::optional<std::string> text;
  if (entry_) text = gtk_entry_get_text(GTK_ENTRY(entry_));
  finish({action, std::move(text)});
}

// Clearing `dialog_` before anything else makes a nested call return at once. The handlers go
// before the widget does, otherwise gtk_widget_destroy() would come back through the destroy
// handler. `message_` and `entry_` die with the window, so they are cleared too and setMessage()
// becomes a no-op.
void GtkAlertDialog::closeWidget() {
  GtkWidget* dialog = std::exchange(dialog_, nullptr);
  if (!dialog) return;
  g_signal_handlers_disconnect_by_data(dialog, this);
  message_ = entry_ = nullptr;
  gtk_widget_destroy(dialog);
  g_object_unref(dialog);
}

void GtkAlertDialog::finish(const AlertOutcome& outcome) {
  if (!dialog_) return;
  closeWidget();
  // The callback is moved to a local, so it outlives this object if it deletes it, and no member
  // is touched after the call.
  if (auto finished = std::exchange(finished_, nullptr)) finished(outcome);
}

}  // namespace platform::ui::gtk
