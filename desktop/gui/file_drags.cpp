/*
 * Hooks Xlib's conversion of ClientMessage events on one connection, so that XDND messages are
 * noticed while the events still go on to their reader. The hook keeps the set of windows under a
 * drag and raises a flag when that set changes; the two query functions read this state without
 * asking the server. Until watch_file_drags has run, both answer false.
 */
#include "desktop/gui/file_drags.hpp"

#include <set>

#include <X11/Xlib.h>
#include <X11/Xlibint.h>
// Xlib's own header defines these as macros.
#undef min
#undef max

namespace tarvix::desktop::gui {
namespace {

using WireToEvent = Bool (*)(Display*, XEvent*, xEvent*);

WireToEvent g_next = nullptr;
Display* g_display = nullptr;
Atom g_enter = None, g_position = None, g_leave = None, g_drop = None;
std::set<Window> g_over;
bool g_changed = false;

// Position messages repeat during a drag, so only a real change of state raises the flag: enter,
// position, position, leave gives two changes.
void note(Window window, bool over) {
  bool was = g_over.contains(window);
  if (was == over) return;
  if (over)
    g_over.insert(window);
  else
    g_over.erase(window);
  g_changed = true;
}

// Runs inside the connection's reading, with its lock held: it only takes note.
Bool on_client_message(Display* d, XEvent* re, xEvent* event) {
  Bool kept = g_next ? g_next(d, re, event) : False;
  if (kept && re->type == ClientMessage) {
    const XClientMessageEvent& m = re->xclient;
    if (m.message_type == g_enter || m.message_type == g_position)
      note(m.window, true);
    else if (m.message_type == g_leave || m.message_type == g_drop)
      note(m.window, false);
  }
  return kept;
}

}  // namespace

void watch_file_drags(void* display) {
  auto* d = static_cast<Display*>(display);
  if (!d || g_display) return;
  g_display = d;
  // The atoms come before the hook, which compares against them and cannot ask the server while
  // the connection's lock is held.
  g_enter = XInternAtom(d, "XdndEnter", False);
  g_position = XInternAtom(d, "XdndPosition", False);
  g_leave = XInternAtom(d, "XdndLeave", False);
  g_drop = XInternAtom(d, "XdndDrop", False);
  g_next = XESetWireToEvent(d, ClientMessage, on_client_message);
}

bool files_dragged_over(unsigned long window) {
  return g_over.contains(static_cast<Window>(window));
}

bool take_file_drag_change() {
  bool changed = g_changed;
  g_changed = false;
  return changed;
}

}  // namespace tarvix::desktop::gui
