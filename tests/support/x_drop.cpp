#include "tests/support/x_drop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>

#include <string>

namespace tarvix::testing {
namespace {

struct Atoms {
  Atom aware, enter, position, status, drop, finished, selection, action_copy, uri_list;
  explicit Atoms(Display* d)
      : aware(XInternAtom(d, "XdndAware", False)),
        enter(XInternAtom(d, "XdndEnter", False)),
        position(XInternAtom(d, "XdndPosition", False)),
        status(XInternAtom(d, "XdndStatus", False)),
        drop(XInternAtom(d, "XdndDrop", False)),
        finished(XInternAtom(d, "XdndFinished", False)),
        selection(XInternAtom(d, "XdndSelection", False)),
        action_copy(XInternAtom(d, "XdndActionCopy", False)),
        uri_list(XInternAtom(d, "text/uri-list", False)) {}
};

void send_message(Display* d, Window to, Atom type, long a, long b, long c, long e, long f) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = to;
  ev.xclient.message_type = type;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = a;
  ev.xclient.data.l[1] = b;
  ev.xclient.data.l[2] = c;
  ev.xclient.data.l[3] = e;
  ev.xclient.data.l[4] = f;
  XSendEvent(d, to, False, NoEventMask, &ev);
  XFlush(d);
}

}  // namespace

std::string drop_files(unsigned long target, int x, int y,
                       const std::vector<std::filesystem::path>& files,
                       std::chrono::milliseconds limit) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return "no hay pantalla X";
  Atoms a(d);
  Window source = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, a.selection, source, CurrentTime);
  std::string list;
  for (const auto& f : files) list += "file://" + std::filesystem::absolute(f).string() + "\r\n";
  Window to = static_cast<Window>(target);
  auto src = static_cast<long>(source);
  send_message(d, to, a.enter, src, 5L << 24, static_cast<long>(a.uri_list), 0, 0);
  send_message(d, to, a.position, src, 0, (static_cast<long>(x) << 16) | y, CurrentTime,
               static_cast<long>(a.action_copy));
  std::string error = "la ventana no ha contestado";
  bool dropped = false;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!XPending(d)) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, 20);
      continue;
    }
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type == ClientMessage && ev.xclient.message_type == a.status && !dropped) {
      if ((ev.xclient.data.l[1] & 1) == 0) {
        error = "la ventana no acepta lo que se le suelta";
        break;
      }
      dropped = true;
      send_message(d, to, a.drop, src, 0, CurrentTime, 0, 0);
    } else if (ev.type == SelectionRequest) {
      XSelectionRequestEvent& r = ev.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.requestor = r.requestor;
      reply.xselection.selection = r.selection;
      reply.xselection.target = r.target;
      reply.xselection.time = r.time;
      reply.xselection.property = None;
      if (r.target == a.uri_list) {
        XChangeProperty(d, r.requestor, r.property, a.uri_list, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()),
                        static_cast<int>(list.size()));
        reply.xselection.property = r.property;
      }
      XSendEvent(d, r.requestor, False, NoEventMask, &reply);
      XFlush(d);
    } else if (ev.type == ClientMessage && ev.xclient.message_type == a.finished) {
      error.clear();
      break;
    }
  }
  XDestroyWindow(d, source);
  XCloseDisplay(d);
  return error;
}

}  // namespace tarvix::testing
