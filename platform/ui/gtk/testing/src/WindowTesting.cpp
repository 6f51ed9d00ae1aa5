#include "platform/ui/gtk/testing/WindowTesting.h"

// X11's macros (None, Bool, Status) stay in this file.
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include <chrono>
#include <thread>

namespace platform::ui::gtk::testing {

void clickThroughServer(GtkWidget* widget) {
  GdkWindow* target = gtk_widget_get_window(widget);
  Display* display = GDK_WINDOW_XDISPLAY(target);
  const Window toplevel = GDK_WINDOW_XID(gtk_widget_get_window(gtk_widget_get_toplevel(widget)));
  // Tests running beside this one share the display: a pointer grab of theirs (a menu, a drag)
  // would take the click, so the pointer is ours first, for as long as the click takes. Our
  // windows still get its events as they select them.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (XGrabPointer(display, toplevel, True, ButtonPressMask | ButtonReleaseMask, GrabModeAsync, GrabModeAsync,
                      None, None, CurrentTime) != GrabSuccess &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // They raise their windows too: with the server held, nothing restacks between ours going on
  // top and the click.
  XGrabServer(display);
  gdk_window_raise(gtk_widget_get_window(gtk_widget_get_toplevel(widget)));
  int x = 0, y = 0;
  gdk_window_get_origin(target, &x, &y);
  XTestFakeMotionEvent(display, -1, x + gdk_window_get_width(target) / 2, y + gdk_window_get_height(target) / 2, 0);
  XTestFakeButtonEvent(display, 1, True, 0);
  XTestFakeButtonEvent(display, 1, False, 0);
  XUngrabServer(display);
  XUngrabPointer(display, CurrentTime);
  XSync(display, False);
}

}  // namespace platform::ui::gtk::testing
