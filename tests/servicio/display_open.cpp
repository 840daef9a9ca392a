// Kept apart: the X headers' macros clash with the program's own names.
#include <X11/Xlib.h>

bool display_opens() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  XCloseDisplay(d);
  return true;
}
