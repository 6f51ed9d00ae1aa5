/*
 * Shows share sheets, alerts and the loader overlay for one anchor widget, and watches its events
 * for the shake chord and the pinch. A share sheet lives in `sheet_` from presentShareSheet()
 * until finish(), which every button, dismissal and failure leads to; "Open With…" puts a chooser
 * on top of it first. Alerts run in a GtkAlertDialog whose callback clears `alert_`. Both give up
 * their state before the completion runs, so a completion may present again. Events come from one
 * process-wide handler that asks each registered presenter before GTK gets them.
 */
#include "platform/ui/gtk/GtkPresenter.h"

#include "platform/ui/gtk/GioLauncher.h"
#include "platform/ui/gtk/GtkAlertDialog.h"
#include "platform/ui/gtk/GtkLoaderOverlay.h"

#include <platform/Boundary.h>
#include <platform/Dispatch.h>

#include <gtk/gtk.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace platform::ui::gtk {
namespace {

// Starts at 1 because GTK's own response ids are negative, so the two sets cannot clash in the
// response handler.
enum Response { kCopy = 1, kOpen, kOpenWith, kEmail };

// What the clipboard offers: the items as text, and the URL items as a URI list as well, so a
// file manager pastes shared files as files.
struct ClipboardData {
  std::string text;
  std::vector<std::string> uris;
};
enum ClipboardTarget { kTextTarget = 1, kUriTarget };

// The clipboard asks for its content later, at each paste, when the sheet and its request are
// gone. The data is therefore a heap copy that the clipboard owns; the second callback deletes it
// when other content takes its place.
void copyToClipboard(const ShareRequest& request) {
  auto* data = new ClipboardData{shareText(request), shareURIs(request)};
  GtkTargetList* list = gtk_target_list_new(nullptr, 0);
  gtk_target_list_add_text_targets(list, kTextTarget);
  // Offered only when there are URIs, so a program that prefers a URI list over text does not
  // paste an empty one.
  if (!data->uris.empty()) gtk_target_list_add_uri_targets(list, kUriTarget);
  int count = 0;
  GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_with_data(
      clipboard, targets, static_cast<guint>(count),
      [](GtkClipboard*, GtkSelectionData* selection, guint info, gpointer owner) {
        auto* data = static_cast<ClipboardData*>(owner);
        if (info == kUriTarget) {
          std::vector<gchar*> uris;
          for (auto& uri : data->uris) uris.push_back(uri.data());
          // GTK expects a null-terminated array. The pointers borrow from `data`, and the array is
          // needed only during the call below.
          uris.push_back(nullptr);
          gtk_selection_data_set_uris(selection, uris.data());
        } else {
          gtk_selection_data_set_text(selection, data->text.c_str(), static_cast<gint>(data->text.size()));
        }
      },
      [](GtkClipboard*, gpointer owner) { delete static_cast<ClipboardData*>(owner); }, data);
  // Null with a count of 0 stands for every offered form, so a clipboard manager may keep the text
  // and the URIs after the application exits.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  gtk_target_table_free(targets, count);
  gtk_target_list_unref(list);
}

// The chooser lists the applications for the first URI: by the file's type for a file, by the
// scheme for anything else.
std::string contentTypeFor(const std::string& uri) {
  // A file named a.txt gives its type by name alone, text/plain, since no content is passed to the
  // guess. The scheme mailto gives x-scheme-handler/mailto. This default remains for a URI without
  // a scheme, or a file URI that yields no local path.
  std::string type = "application/octet-stream";
  char* scheme = g_uri_parse_scheme(uri.c_str());
  if (scheme && g_ascii_strcasecmp(scheme, "file") == 0) {
    if (char* path = g_filename_from_uri(uri.c_str(), nullptr, nullptr)) {
      char* guessed = g_content_type_guess(path, nullptr, 0, nullptr);
      if (guessed) type = guessed;
      g_free(guessed);
      g_free(path);
    }
  } else if (scheme) {
    type = std::string("x-scheme-handler/") + scheme;
  }
  g_free(scheme);
  return type;
}

// How an item reads in the sheet: a file by its path, anything else as given.
std::string displayText(const ShareItem& item) {
  if (item.kind == ShareItem::Kind::Url) {
    // Returns null for anything but a well-formed file URI, and the item then shows its raw value.
    if (char* path = g_filename_from_uri(item.value.c_str(), nullptr, nullptr)) {
      std::string text = path;
      g_free(path);
      return text;
    }
  }
  return item.value;
}

GtkWidget* label(const std::string& text) {
  GtkWidget* widget = gtk_label_new(text.c_str());
  gtk_label_set_xalign(GTK_LABEL(widget), 0);
  gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
  gtk_label_set_line_wrap_mode(GTK_LABEL(widget), PANGO_WRAP_WORD_CHAR);
  gtk_label_set_max_width_chars(GTK_LABEL(widget), 60);
  gtk_label_set_selectable(GTK_LABEL(widget), TRUE);
  return widget;
}

}  // namespace

// Every presenter sees the events of its window before GTK hands them to any widget, as a capture
// phase would: the content's own handlers (the web view's among them) cannot hide a touch from
// the pinch or a key chord from the shake.
std::vector<GtkPresenter*>& GtkPresenter::presenters() {
  static std::vector<GtkPresenter*> all;
  return all;
}

void GtkPresenter::tapEvents() {
  static bool tapped = false;
  if (tapped) return;
  tapped = true;
  // GDK has a single event handler, and this replaces the one GTK installed. Whatever no presenter
  // takes must therefore go to gtk_main_do_event(), or the whole application stops reacting. The
  // handler stays after the last presenter is gone; the loop is then empty and events pass
  // straight through.
  gdk_event_handler_set(
      [](GdkEvent* event, gpointer) {
        // A copy: a handler may make or drop presenters.
        const std::vector<GtkPresenter*> all = presenters();
        for (GtkPresenter* presenter : all) {
          const auto& now = presenters();
          // An earlier presenter's handler may have deleted this one, which leaves a dangling
          // pointer in the copy. The search compares addresses only, so it is valid even then.
          if (std::find(now.begin(), now.end(), presenter) == now.end()) continue;
          bool taken = false;
          platform::atBoundary("the window's gesture handler", [&] { taken = presenter->capture(event); });
          if (taken) return;
        }
        gtk_main_do_event(event);
      },
      nullptr, nullptr);
}

// The state of one share sheet; `sheet_` being set is what makes it count as up. `dialog` turns
// null when the widget is destroyed from outside, and `chooser` is set only while the user picks
// an application.
struct GtkPresenter::Sheet {
  ShareRequest request;
  ShareCompletion completion;
  GtkWidget* dialog = nullptr;
  GtkWidget* chooser = nullptr;
};

GtkPresenter::GtkPresenter(GtkWidget* anchor, std::shared_ptr<Launcher> launcher)
    : anchor_(anchor), launcher_(launcher ? std::move(launcher) : std::make_shared<GioLauncher>()) {
  platform::dispatch::requireMainThread("GtkPresenter::GtkPresenter");
  // Without an anchor sheets and alerts still open, just with no parent window. There is no loader
  // overlay, and the presenter is not registered for events.
  if (!anchor_) return;
  g_object_ref(anchor_);
  if (GTK_IS_OVERLAY(anchor_)) loader_ = std::make_unique<GtkLoaderOverlay>(anchor_);
  // GDK delivers touch events only to windows that asked for them.
  gtk_widget_add_events(anchor_, GDK_TOUCH_MASK);
  presenters().push_back(this);
  tapEvents();
}

GtkPresenter::~GtkPresenter() {
  platform::dispatch::requireMainThread("GtkPresenter::~GtkPresenter");
  // Completions run first, while all members are still intact, and the loader goes before the
  // anchor it sits on is released.
  if (sheet_) finish(ShareOutcome::cancelled());
  // `alert_` is emptied before finish(), so the alert's callback finds nothing to take over. The
  // temporary keeps the dialog object alive until finish() has returned.
  if (alert_) std::exchange(alert_, nullptr)->finish({std::nullopt, std::nullopt});
  loader_.reset();
  auto& all = presenters();
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
  if (anchor_) g_object_unref(anchor_);
}

bool GtkPresenter::isPresenting() const { return sheet_ != nullptr || alert_ != nullptr; }

GtkWidget* GtkPresenter::alertDialog() const { return alert_ ? alert_->dialog() : nullptr; }
GtkWidget* GtkPresenter::loaderOverlay() const { return loader_ ? loader_->layer() : nullptr; }

AlertId GtkPresenter::presentAlert(AlertRequest request, AlertCompletion completion) {
  platform::dispatch::requireMainThread("GtkPresenter::presentAlert");
  if (isPresenting()) throw std::logic_error("a sheet is already up");
  GtkWidget* top = anchor_ ? gtk_widget_get_toplevel(anchor_) : nullptr;
  // For a widget that is not in a window yet, gtk_widget_get_toplevel() returns its topmost
  // ancestor, or the widget itself. The checks turn that case into an alert without a parent.
  GtkWindow* parent = top && gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top) ? GTK_WINDOW(top) : nullptr;
  // Ids count up from 1 and are not handed out again, so an id kept from an ended alert matches
  // nothing in setAlertMessage() or dismissAlert().
  const AlertId id = ++lastAlertId_;
  alert_ = std::make_unique<GtkAlertDialog>(id, std::move(request), parent,
                                            [this, completion = std::move(completion)](const AlertOutcome& outcome) {
                                              // Gone before the completion runs, so it may present the next one.
                                              std::unique_ptr<GtkAlertDialog> ended = std::move(alert_);
                                              // `ended` deletes the dialog object when this
                                              // callback returns, still inside
                                              // GtkAlertDialog::finish(), which is why that method
                                              // touches no member after the call. The completion
                                              // may also delete the presenter, so `this` is not
                                              // used after it.
                                              if (completion) completion(outcome);
                                            });
  return id;
}

void GtkPresenter::setAlertMessage(AlertId id, const std::string& message) {
  platform::dispatch::requireMainThread("GtkPresenter::setAlertMessage");
  if (alert_ && alert_->id() == id) alert_->setMessage(message);
}

void GtkPresenter::dismissAlert(AlertId id) {
  platform::dispatch::requireMainThread("GtkPresenter::dismissAlert");
  // The completion still runs, with neither an action nor a text.
  if (alert_ && alert_->id() == id) alert_->finish({std::nullopt, std::nullopt});
}

bool GtkPresenter::showLoaderOverlay() {
  platform::dispatch::requireMainThread("GtkPresenter::showLoaderOverlay");
  // There is a loader only when the anchor is a GtkOverlay; false tells the caller that nothing
  // was shown.
  if (!loader_) return false;
  loader_->show();
  return true;
}

void GtkPresenter::hideLoaderOverlay() {
  platform::dispatch::requireMainThread("GtkPresenter::hideLoaderOverlay");
  if (loader_) loader_->hide();
}

bool GtkPresenter::isLoaderOverlayShown() const { return loader_ && loader_->layer(); }

void GtkPresenter::setShakeHandler(std::function<void()> handler) {
  platform::dispatch::requireMainThread("GtkPresenter::setShakeHandler");
  shake_ = std::move(handler);
}

void GtkPresenter::setPinchRecognizer(std::shared_ptr<ThreeFingerPinchGestureRecognizer> recognizer) {
  platform::dispatch::requireMainThread("GtkPresenter::setPinchRecognizer");
  pinch_ = std::move(recognizer);
}

// Returns true only for the shake chord, which then reaches no widget. Touches are reported to the
// pinch recogniser and passed on.
bool GtkPresenter::capture(GdkEvent* event) {
  if (!anchor_) return false;
  GtkWidget* target = gtk_get_event_widget(event);
  if (!target) return false;
  switch (event->type) {
    case GDK_KEY_PRESS: {
      // Keys go to the window that has the focus: the anchor's, not a dialog over it.
      if (gtk_widget_get_toplevel(target) != gtk_widget_get_toplevel(anchor_)) return false;
      const GdkEventKey& key = event->key;
      // The mask drops Caps Lock and Num Lock from the state, so Ctrl+Shift+M works with either
      // on. An additional Alt stays in `mods` and makes the comparison fail. Both key values are
      // accepted because Caps Lock together with Shift can turn M into m.
      const guint mods = key.state & gtk_accelerator_get_default_mod_mask();
      const bool chord = mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK) && (key.keyval == GDK_KEY_M || key.keyval == GDK_KEY_m);
      if (!chord || !shake_) return false;
      // The handler may replace `shake_` or delete this presenter. The copy keeps the running
      // function alive, and no member is read after it.
      auto handler = shake_;
      handler();
      return true;
    }
    case GDK_TOUCH_BEGIN:
    case GDK_TOUCH_UPDATE:
    case GDK_TOUCH_END:
    case GDK_TOUCH_CANCEL: {
      // Touches on a dialog over the window fail this test, because its widgets are not below the
      // anchor.
      if (target != anchor_ && !gtk_widget_is_ancestor(target, anchor_)) return false;
      // Held for the call: the recogniser's action may replace it.
      auto pinch = pinch_;
      if (!pinch) return false;
      const GdkEventTouch& touch = event->touch;
      // GDK keeps the same sequence pointer from a touch's begin to its end or cancel, so its
      // address serves as the finger's id. It is not dereferenced.
      const auto id = static_cast<ThreeFingerPinchGestureRecognizer::TouchId>(reinterpret_cast<std::uintptr_t>(touch.sequence));
      // Root coordinates share one origin. Window coordinates would depend on which widget each
      // finger landed on, and distances between fingers would be wrong.
      const ThreeFingerPinchGestureRecognizer::Point at{touch.x_root, touch.y_root};
      if (event->type == GDK_TOUCH_BEGIN) pinch->touchBegan(id, at);
      else if (event->type == GDK_TOUCH_UPDATE) pinch->touchMoved(id, at);
      else if (event->type == GDK_TOUCH_END) pinch->touchEnded(id);
      else pinch->touchCancelled(id);
      return false;  // the page gets every touch
    }
    default:
      return false;
  }
}

void GtkPresenter::setLauncher(std::shared_ptr<Launcher> launcher) {
  // The response handlers read `launcher_` at the moment of the click, so a sheet that is already
  // up uses the new launcher as well.
  launcher_ = launcher ? std::move(launcher) : std::make_shared<GioLauncher>();
}

GtkWidget* GtkPresenter::shareDialog() const { return sheet_ ? sheet_->dialog : nullptr; }
GtkWidget* GtkPresenter::applicationChooser() const { return sheet_ ? sheet_->chooser : nullptr; }

void GtkPresenter::presentShareSheet(ShareRequest request, ShareCompletion completion) {
  platform::dispatch::requireMainThread("GtkPresenter::presentShareSheet");
  if (sheet_) throw std::logic_error("a sheet is already up");
  sheet_ = std::make_unique<Sheet>();
  sheet_->request = std::move(request);
  sheet_->completion = std::move(completion);
  const ShareRequest& shared = sheet_->request;

  GtkWidget* dialog = gtk_dialog_new();
  sheet_->dialog = dialog;
  gtk_window_set_title(GTK_WINDOW(dialog), shared.subject.value_or("Share").c_str());
  gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_default_size(GTK_WINDOW(dialog), 420, -1);
  GtkWidget* top = anchor_ ? gtk_widget_get_toplevel(anchor_) : nullptr;
  // As in presentAlert(), an anchor outside a window leaves the dialog without a parent.
  if (top && gtk_widget_is_toplevel(top) && GTK_IS_WINDOW(top)) {
    gtk_window_set_transient_for(GTK_WINDOW(dialog), GTK_WINDOW(top));
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER_ON_PARENT);
  }

  GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
  gtk_container_set_border_width(GTK_CONTAINER(content), 16);
  gtk_box_set_spacing(GTK_BOX(content), 8);
  if (shared.subject) {
    GtkWidget* subject = label(*shared.subject);
    PangoAttrList* bold = pango_attr_list_new();
    pango_attr_list_insert(bold, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    gtk_label_set_attributes(GTK_LABEL(subject), bold);
    pango_attr_list_unref(bold);
    gtk_box_pack_start(GTK_BOX(content), subject, FALSE, FALSE, 0);
  }
  for (const auto& item : shared.items) gtk_box_pack_start(GTK_BOX(content), label(displayText(item)), FALSE, FALSE, 0);

  bool hasURIs = !shareURIs(shared).empty();
  struct ButtonSpec {
    const char* text;
    int response;
    const char* name;
    bool sensitive;
  };
  const ButtonSpec buttons[] = {
      {"_Cancel", GTK_RESPONSE_CANCEL, kShareCancelButton, true},
      {"_E-mail", kEmail, kShareEmailButton, true},
      {"Open _With…", kOpenWith, kShareOpenWithButton, hasURIs},
      {"_Open", kOpen, kShareOpenButton, hasURIs},
      {"_Copy", kCopy, kShareCopyButton, true},
  };
  for (const auto& spec : buttons) {
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), spec.text, spec.response);
    gtk_widget_set_name(button, spec.name);
    gtk_widget_set_sensitive(button, spec.sensitive);
  }
  // Enter copies, unless another button has the focus.
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kCopy);

  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
                     auto& self = *static_cast<GtkPresenter*>(data);
                     platform::atBoundary(
                         "the share sheet's response handler", [&] {
                           // While the chooser is up the sheet ignores its own buttons and close
                           // requests; the chooser's response decides what happens next.
                           if (!self.sheet_ || self.sheet_->chooser) return;
                           // This lives inside the sheet, which finish() destroys, so no branch
                           // may read it after calling finish().
                           const ShareRequest& request = self.sheet_->request;
                           switch (response) {
                             case kCopy:
                               copyToClipboard(request);
                               self.finish(ShareOutcome::done(kActivityCopyToClipboard));
                               return;
                             case kOpen:
                               // Stops at the first failure. With three URIs and the second
                               // refused, the first has already been opened, the third is not
                               // tried, and the outcome is that error.
                               for (const auto& uri : shareURIs(request))
                                 if (auto error = self.launcher_->openWithDefaultApplication(uri)) {
                                   self.finish(ShareOutcome::failed(*error));
                                   return;
                                 }
                               self.finish(ShareOutcome::done(kActivityOpenInDefaultApplication));
                               return;
                             case kEmail:
                               if (auto error = self.launcher_->openWithDefaultApplication(mailtoURI(request)))
                                 self.finish(ShareOutcome::failed(*error));
                               else
                                 self.finish(ShareOutcome::done(kActivitySendByEmail));
                               return;
                             case kOpenWith:
                               // Returns as soon as the chooser is shown. The sheet stays up
                               // beneath it and gets its outcome from the chooser's handler.
                               self.showApplicationChooser();
                               return;
                             default:  // Cancel, Escape, the close button
                               self.finish(ShareOutcome::cancelled());
                           }
                         },
                         [&](const std::string& text) { self.finish(ShareOutcome::failed(text)); });
                   }),
                   this);
  // The window going away takes the dialog with it: that dismisses the sheet.
  g_signal_connect(dialog, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                     auto& self = *static_cast<GtkPresenter*>(data);
                     if (self.sheet_ && self.sheet_->dialog == widget) {
                       // The widget is already being destroyed, so finish() must not find it and
                       // destroy it again.
                       self.sheet_->dialog = nullptr;
                       platform::atBoundary("the share sheet's destroy handler",
                                            [&] { self.finish(ShareOutcome::cancelled()); });
                     }
                   }),
                   this);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

// The sheet must be up, as its request and dialog are read here. With no URI there is nothing to
// open, and the sheet simply stays.
void GtkPresenter::showApplicationChooser() {
  auto uris = shareURIs(sheet_->request);
  if (uris.empty()) return;
  // Only the first URI decides the list: for a.txt and b.png the dialog offers applications for
  // text, and the chosen one still receives both.
  GtkWidget* chooser = gtk_app_chooser_dialog_new_for_content_type(
      GTK_WINDOW(sheet_->dialog), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
      contentTypeFor(uris.front()).c_str());
  // From here on the sheet's own response handler does nothing until this is null again.
  sheet_->chooser = chooser;
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkDialog* chooser, gint response, gpointer data) {
                     auto& self = *static_cast<GtkPresenter*>(data);
                     platform::atBoundary(
                         "the application chooser's response handler", [&] {
                           if (!self.sheet_ || self.sheet_->chooser != GTK_WIDGET(chooser)) return;
                           GAppInfo* app = response == GTK_RESPONSE_OK ? gtk_app_chooser_get_app_info(GTK_APP_CHOOSER(chooser))
                                                                       : nullptr;
                           // The id string belongs to the GAppInfo, so it is copied before the
                           // reference is dropped.
                           std::string id = app && g_app_info_get_id(app) ? g_app_info_get_id(app) : "";
                           if (app) g_object_unref(app);
                           // Backing out of the chooser returns to the sheet.
                           self.sheet_->chooser = nullptr;
                           // `chooser` is already null, so the destroy handler below finds no
                           // match and the sheet's buttons work again.
                           gtk_widget_destroy(GTK_WIDGET(chooser));
                           if (response != GTK_RESPONSE_OK) return;
                           // The launcher starts applications by desktop id, and a GAppInfo may
                           // have none.
                           if (id.empty()) {
                             self.finish(ShareOutcome::failed("the chosen application has no desktop id"));
                           } else if (auto error = self.launcher_->openWithApplication(id, shareURIs(self.sheet_->request))) {
                             self.finish(ShareOutcome::failed(*error));
                           } else {
                             self.finish(ShareOutcome::done(kActivityOpenWithApplication));
                           }
                         },
                         [&](const std::string& text) { self.finish(ShareOutcome::failed(text)); });
                   }),
                   this);
  g_signal_connect(chooser, "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer data) {
                     auto& self = *static_cast<GtkPresenter*>(data);
                     // Covers a chooser destroyed without a response. The sheet is not ended by
                     // this, only made usable again.
                     if (self.sheet_ && self.sheet_->chooser == widget) self.sheet_->chooser = nullptr;
                   }),
                   this);
  gtk_widget_show_all(chooser);
  gtk_window_present(GTK_WINDOW(chooser));
}

// The one way a share sheet ends. Moving `sheet_` to a local first makes a nested or second call
// return early, and leaves isPresenting() free of this sheet by the time the completion runs.
void GtkPresenter::finish(const ShareOutcome& outcome) {
  std::unique_ptr<Sheet> sheet = std::move(sheet_);
  if (!sheet) return;
  // The chooser goes first: it is destroyed with its parent, so the other order would leave a dead
  // pointer for the second round. Either may be null.
  for (GtkWidget* widget : {sheet->chooser, sheet->dialog}) {
    if (!widget) continue;
    // Must come before the destruction, so that neither widget's destroy handler calls back into
    // the presenter.
    g_signal_handlers_disconnect_by_data(widget, this);
    gtk_widget_destroy(widget);
  }
  // Runs last and through the local, because the completion may present another sheet or delete
  // this presenter.
  if (sheet->completion) sheet->completion(outcome);
}

}  // namespace platform::ui::gtk
