// The top-level windows of a process, as another X client (a window manager, the user's desktop)
// sees them: the children of the root window whose _NET_WM_PID names the process.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <sys/types.h>

#include <functional>

namespace shelltest {

// Offers each top-level window of `pid` to `act` until it returns true, then flushes what it sent.
// False when no window was taken (none, or no display).
inline bool actOnWindowOf(pid_t pid, const std::function<bool(Display*, Window, const XWindowAttributes&)>& act) {
  Display* display = XOpenDisplay(nullptr);
  if (!display) return false;
  Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
  bool done = false;
  Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
  unsigned count = 0;
  if (pidAtom != None && XQueryTree(display, root, &root, &parent, &children, &count)) {
    for (unsigned i = 0; i < count && !done; ++i) {
      Atom type;
      int format;
      unsigned long items, after;
      unsigned char* value = nullptr;
      XWindowAttributes attributes;
      if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                             &value) == Success &&
          value && items == 1 && *reinterpret_cast<unsigned long*>(value) == static_cast<unsigned long>(pid) &&
          XGetWindowAttributes(display, children[i], &attributes))
        done = act(display, children[i], attributes);
      if (value) XFree(value);
    }
    if (children) XFree(children);
  }
  XFlush(display);
  XCloseDisplay(display);
  return done;
}

}  // namespace shelltest
