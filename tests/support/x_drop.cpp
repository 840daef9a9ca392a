/*
 * Acts as the source of an XDND drag on an X connection of its own. over() announces the drag and
 * its position and waits for the target's status; drop() or leave() ends it. The target fetches
 * the file list through the XdndSelection selection, which until() serves while it waits for the
 * expected reply, so the list is handed over only during those waits. Errors come back as text,
 * with empty meaning success.
 */
#include "tests/support/x_drop.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <poll.h>

#include <optional>
#include <string>

namespace tarvix::testing {
namespace {

struct Atoms {
  Atom aware, enter, position, status, leave, drop, finished, selection, action_copy, uri_list;
  explicit Atoms(Display* d)
      : aware(XInternAtom(d, "XdndAware", False)),
        enter(XInternAtom(d, "XdndEnter", False)),
        position(XInternAtom(d, "XdndPosition", False)),
        status(XInternAtom(d, "XdndStatus", False)),
        leave(XInternAtom(d, "XdndLeave", False)),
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

struct FileDrag::State {
  Display* d = nullptr;
  // Empty until the display is open, since atoms are numbers given out by one X server.
  std::optional<Atoms> a;
  Window source = 0;
  Window target = 0;  // the window the drag is over; 0 when none
  std::string list;

  long src() const { return static_cast<long>(source); }

  // Serves the files' list until a client message of that type comes; false after the limit.
  bool until(Atom type, std::chrono::milliseconds limit, XClientMessageEvent* got) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      // XPending comes before poll because Xlib may already have read events into its own queue,
      // where poll on the socket would not see them.
      if (!XPending(d)) {
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        poll(&p, 1, 20);
        continue;
      }
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == SelectionRequest) {
        XSelectionRequestEvent& r = ev.xselectionrequest;
        XEvent reply{};
        reply.xselection.type = SelectionNotify;
        reply.xselection.requestor = r.requestor;
        reply.xselection.selection = r.selection;
        reply.xselection.target = r.target;
        reply.xselection.time = r.time;
        // None tells the requestor it was refused, and stays for any target but text/uri-list; for
        // that one the data is stored on its window before the notify goes out.
        reply.xselection.property = None;
        if (r.target == a->uri_list) {
          XChangeProperty(d, r.requestor, r.property, a->uri_list, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(list.data()),
                          static_cast<int>(list.size()));
          reply.xselection.property = r.property;
        }
        XSendEvent(d, r.requestor, False, NoEventMask, &reply);
        XFlush(d);
      } else if (ev.type == ClientMessage && ev.xclient.message_type == type) {
        *got = ev.xclient;
        return true;
      }
    }
    return false;
  }
};

FileDrag::FileDrag(const std::vector<std::filesystem::path>& files) : s_(std::make_unique<State>()) {
  s_->d = XOpenDisplay(nullptr);
  if (!s_->d) return;
  s_->a.emplace(s_->d);
  s_->source = XCreateSimpleWindow(s_->d, DefaultRootWindow(s_->d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(s_->d, s_->a->selection, s_->source, CurrentTime);
  for (const auto& f : files) s_->list += "file://" + std::filesystem::absolute(f).string() + "\r\n";
}

FileDrag::~FileDrag() {
  if (!s_->d) return;
  XDestroyWindow(s_->d, s_->source);
  XCloseDisplay(s_->d);
}

std::string FileDrag::over(unsigned long window, int x, int y, std::chrono::milliseconds limit) {
  if (!s_->d) return "no hay pantalla X";
  const Atoms& a = *s_->a;
  auto to = static_cast<Window>(window);
  if (s_->target != to) {
    if (s_->target) leave();
    // The top byte is protocol version 5; the low bit, left 0, says that the types fit in this
    // message's last three fields.
    send_message(s_->d, to, a.enter, s_->src(), 5L << 24, static_cast<long>(a.uri_list), 0, 0);
    s_->target = to;
  }
  // Packs the root position as x in the high 16 bits and y in the low 16, so (200, 150) becomes
  // 13107350; both must be from 0 to 65535.
  send_message(s_->d, to, a.position, s_->src(), 0, (static_cast<long>(x) << 16) | y, CurrentTime,
               static_cast<long>(a.action_copy));
  XClientMessageEvent status{};
  if (!s_->until(a.status, limit, &status)) return "la ventana no ha contestado";
  // Bit 0 is the window's yes. After a no the target stays set, so another over() on the same
  // window sends only a new position.
  if ((status.data.l[1] & 1) == 0) return "la ventana no acepta lo que se le suelta";
  return {};
}

void FileDrag::leave() {
  if (!s_->d || !s_->target) return;
  send_message(s_->d, s_->target, s_->a->leave, s_->src(), 0, 0, 0, 0);
  s_->target = 0;
}

std::string FileDrag::drop(std::chrono::milliseconds limit) {
  if (!s_->d) return "no hay pantalla X";
  if (!s_->target) return "no se arrastra sobre ninguna ventana";
  send_message(s_->d, s_->target, s_->a->drop, s_->src(), 0, CurrentTime, 0, 0);
  // Cleared before the wait, because the drop has ended the drag even if no reply comes; the next
  // over() starts with a new enter.
  s_->target = 0;
  XClientMessageEvent finished{};
  if (!s_->until(s_->a->finished, limit, &finished)) return "la ventana no ha contestado";
  return {};
}

std::string drop_files(unsigned long window, int x, int y,
                       const std::vector<std::filesystem::path>& files,
                       std::chrono::milliseconds limit) {
  FileDrag drag(files);
  if (std::string error = drag.over(window, x, y, limit); !error.empty()) return error;
  return drag.drop(limit);
}

}  // namespace tarvix::testing
