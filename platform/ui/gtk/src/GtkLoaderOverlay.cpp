/*
 * Creates the dimming layer with its spinner on show() and drops it on hide(). `layer_` is
 * non-null exactly while the layer is shown, and a second show() just raises it. The object holds
 * one reference to the overlay for its whole life and one to the layer while it is up.
 */
#include "platform/ui/gtk/GtkLoaderOverlay.h"

#include <gtk/gtk.h>

#include <initializer_list>

namespace platform::ui::gtk {
namespace {

// The selectors repeat the widget names kLoaderOverlay and kLoaderSpinner, so a changed name must
// change here too.
constexpr const char* kCss =
    "#loader-overlay { background-color: rgba(0, 0, 0, 0.18); }"
    "#loader-spinner { color: #ffffff; }";

// A provider added to one style context does not reach the widget's children, so the layer and the
// spinner each need this call.
void style(GtkWidget* widget, GtkCssProvider* css) {
  gtk_style_context_add_provider(gtk_widget_get_style_context(widget), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

GtkLoaderOverlay::GtkLoaderOverlay(GtkWidget* overlay) : overlay_(overlay) { g_object_ref(overlay_); }

GtkLoaderOverlay::~GtkLoaderOverlay() {
  hide();
  g_object_unref(overlay_);
}

void GtkLoaderOverlay::show() {
  if (layer_) {
    gtk_overlay_reorder_overlay(GTK_OVERLAY(overlay_), layer_, -1);
    return;
  }
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css, kCss, -1, nullptr);
  layer_ = gtk_event_box_new();
  // The overlay takes over the floating reference when the layer is added. This one is ours, and
  // hide() releases it.
  g_object_ref(layer_);
  gtk_widget_set_name(layer_, kLoaderOverlay);
  gtk_event_box_set_visible_window(GTK_EVENT_BOX(layer_), TRUE);
  gtk_widget_set_app_paintable(layer_, FALSE);
  gtk_widget_add_events(layer_, GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK | GDK_TOUCH_MASK | GDK_SCROLL_MASK |
                                    GDK_SMOOTH_SCROLL_MASK | GDK_POINTER_MOTION_MASK);
  style(layer_, css);
  // Everything that lands on the layer ends there.
  for (const char* signal : {"button-press-event", "button-release-event", "touch-event", "scroll-event",
                             "motion-notify-event"})
    g_signal_connect(layer_, signal, G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; }),
                     nullptr);
  GtkWidget* spinner = gtk_spinner_new();
  gtk_widget_set_name(spinner, kLoaderSpinner);
  gtk_widget_set_size_request(spinner, 48, 48);
  gtk_widget_set_halign(spinner, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(spinner, GTK_ALIGN_CENTER);
  style(spinner, css);
  gtk_spinner_start(GTK_SPINNER(spinner));
  gtk_container_add(GTK_CONTAINER(layer_), spinner);
  // The two style contexts keep their own references to the provider.
  g_object_unref(css);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), layer_);
  gtk_widget_show_all(layer_);
}

void GtkLoaderOverlay::hide() {
  if (!layer_) return;
  GtkWidget* layer = layer_;
  layer_ = nullptr;
  if (GtkWidget* spinner = gtk_bin_get_child(GTK_BIN(layer))) gtk_spinner_stop(GTK_SPINNER(spinner));
  // If the overlay was destroyed first, the layer has no parent any more and only our reference is
  // left to drop.
  if (gtk_widget_get_parent(layer) == overlay_) gtk_container_remove(GTK_CONTAINER(overlay_), layer);
  g_object_unref(layer);
}

}  // namespace platform::ui::gtk
