#include "platform/ui/gtk/testing/WindowTesting.h"

// X11's macros (None, Bool, Status) stay in this file.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

namespace platform::ui::gtk::testing {

void clickThroughServer(GtkWidget* widget) {
  GdkWindow* target = gtk_widget_get_window(widget);
  // Windows of tests running beside this one share the display; ours goes on top first.
  gdk_window_raise(gtk_widget_get_window(gtk_widget_get_toplevel(widget)));
  int x = 0, y = 0;
  gdk_window_get_origin(target, &x, &y);
  Display* display = GDK_WINDOW_XDISPLAY(target);
  XTestFakeMotionEvent(display, -1, x + gdk_window_get_width(target) / 2, y + gdk_window_get_height(target) / 2, 0);
  XTestFakeButtonEvent(display, 1, True, 0);
  XTestFakeButtonEvent(display, 1, False, 0);
  XSync(display, False);
}

}  // namespace platform::ui::gtk::testing
