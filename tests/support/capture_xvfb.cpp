/*
 * Starts a private Xvfb server and makes it this process's display, then offers windows that draw
 * and record input on it. An XvfbDisplay has to exist before a TestWindow, which finds the server
 * through DISPLAY, and should outlive it, since the window's destructor still talks to the server.
 * Received events pass through pump(), which turns them into entries of events_; events() and
 * typed() both call it first and read the same growing list.
 */
#include "tests/support/capture_xvfb.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrender.h>
#include <X11/keysym.h>

#include <clocale>
#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace tarvix::testing {

XvfbDisplay::XvfbDisplay(int width, int height) {
  // Saved before the constructor overwrites it, so the destructor can restore the value, or unset
  // the variable if there was none.
  if (const char* d = std::getenv("DISPLAY")) old_display_ = d;
  auto number_file = dir_ / "display";
  Child::Options o;
  o.stdout_file = number_file;
  o.stderr_file = dir_ / "xvfb.log";
  // -displayfd picks a free display number itself; -noreset keeps monitors and layouts when
  // the last client goes.
  server_ = Child({"Xvfb", "-displayfd", "1", "-screen", "0",
                   std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
                   "-noreset", "+extension", "RANDR"},
                  o);
  bool up = wait_until(
      [&] {
        // The trailing newline shows that the number is complete; without this check a first digit
        // could be taken for the whole number.
        std::string s = read_file(number_file);
        return !s.empty() && s.back() == '\n';
      },
      std::chrono::seconds(20));
  if (!up) throw std::runtime_error("Xvfb did not start: " + read_file(dir_ / "xvfb.log"));
  std::string n = read_file(number_file);
  // Drops the newline: "12\n" becomes display ":12".
  n.pop_back();
  name_ = ":" + n;
  setenv("DISPLAY", name_.c_str(), 1);
}

XvfbDisplay::~XvfbDisplay() {
  // Harmless after an earlier stop(), because Child then has no process left and just returns its
  // status.
  server_.stop();
  if (old_display_) {
    setenv("DISPLAY", old_display_->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

bool XvfbDisplay::set_monitor(const std::string& monitor, int x, int y, int width, int height) {
  // xrandr wants pixels/millimetres for both sides, then the position. A quarter of the pixels as
  // millimetres gives about 100 dpi: 800 by 600 at (100, 0) becomes "800/200x600/150+100+0".
  std::string geometry = std::to_string(width) + "/" + std::to_string(width / 4) + "x" +
                         std::to_string(height) + "/" + std::to_string(height / 4) + "+" +
                         std::to_string(x) + "+" + std::to_string(y);
  return run({"xrandr", "--setmonitor", monitor, geometry, "none"}).status == 0;
}

bool XvfbDisplay::remove_monitor(const std::string& monitor) {
  return run({"xrandr", "--delmonitor", monitor}).status == 0;
}

bool XvfbDisplay::set_layout(const std::string& layout) {
  return run({"setxkbmap", layout}).status == 0;
}

TestWindow::TestWindow(int x, int y, int width, int height) : width_(width), height_(height) {
  d_ = XOpenDisplay(nullptr);
  if (d_ == nullptr) throw std::runtime_error("no X display for the test window");
  XSetWindowAttributes a{};
  // Keeps a window manager from moving, resizing or decorating the window, so the requested
  // coordinates hold.
  a.override_redirect = True;
  a.background_pixel = BlackPixel(d_, DefaultScreen(d_));
  a.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask |
                 KeyReleaseMask | ExposureMask | StructureNotifyMask;
  w_ = XCreateWindow(d_, DefaultRootWindow(d_), x, y, static_cast<unsigned>(width),
                     static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                     CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
  XMapRaised(d_, w_);
  XSync(d_, False);
  // Composed text through the built-in input method, so that dead keys combine.
  std::setlocale(LC_CTYPE, "C.UTF-8");
  XSetLocaleModifiers("@im=none");
  XIM im = XOpenIM(d_, nullptr, nullptr, nullptr);
  if (im != nullptr) {
    im_ = im;
    ic_ = XCreateIC(im, XNInputStyle, XIMPreeditNothing | XIMStatusNothing, XNClientWindow, w_,
                    XNFocusWindow, w_, nullptr);
  }
  // Mapping is asynchronous, and XSetInputFocus in focus() gives an X error on a window that is
  // not viewable yet.
  wait_until(
      [&] {
        XWindowAttributes wa{};
        XGetWindowAttributes(d_, w_, &wa);
        return wa.map_state == IsViewable;
      },
      std::chrono::seconds(5));
}

TestWindow::~TestWindow() {
  // The input context goes before its input method, and both go before the window and the
  // connection they use.
  if (ic_ != nullptr) XDestroyIC(static_cast<XIC>(ic_));
  if (im_ != nullptr) XCloseIM(static_cast<XIM>(im_));
  XDestroyWindow(d_, w_);
  XCloseDisplay(d_);
}

// The picture must hold width_ * height_ * 4 bytes, because XPutImage reads by the window's size
// and not by the vector's.
void TestWindow::draw(const std::vector<std::uint8_t>& bgra) {
  std::vector<std::uint8_t> copy = bgra;
  XImage* img = XCreateImage(d_, DefaultVisual(d_, DefaultScreen(d_)), 24, ZPixmap, 0,
                             reinterpret_cast<char*>(copy.data()), static_cast<unsigned>(width_),
                             static_cast<unsigned>(height_), 32, width_ * 4);
  GC gc = XCreateGC(d_, w_, 0, nullptr);
  XPutImage(d_, w_, gc, img, 0, 0, 0, 0, static_cast<unsigned>(width_),
            static_cast<unsigned>(height_));
  XFreeGC(d_, gc);
  // XDestroyImage would free the pixel data too, but the vector owns it, so the pointer is cleared
  // first.
  img->data = nullptr;
  XDestroyImage(img);
  XSync(d_, False);
}

void TestWindow::fill(int x, int y, int width, int height, std::uint32_t rgb) {
  GC gc = XCreateGC(d_, w_, 0, nullptr);
  XSetForeground(d_, gc, rgb);
  XFillRectangle(d_, w_, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XFreeGC(d_, gc);
  XSync(d_, False);
}

void TestWindow::focus() {
  XSetInputFocus(d_, w_, RevertToPointerRoot, CurrentTime);
  // The X focus alone brings key events; the input context needs its own focus for composing text.
  if (ic_ != nullptr) XSetICFocus(static_cast<XIC>(ic_));
  XSync(d_, False);
}

void TestWindow::set_cursor(const std::vector<std::uint32_t>& argb, int width, int height,
                            int hot_x, int hot_y) {
  // An ARGB picture becomes a cursor through RENDER.
  Pixmap pm =
      XCreatePixmap(d_, w_, static_cast<unsigned>(width), static_cast<unsigned>(height), 32);
  XImage* img = XCreateImage(
      d_, nullptr, 32, ZPixmap, 0, reinterpret_cast<char*>(const_cast<std::uint32_t*>(argb.data())),
      static_cast<unsigned>(width), static_cast<unsigned>(height), 32, width * 4);
  // Made for the pixmap, not the window: a GC works just with drawables of its own depth, here 32
  // bits.
  GC gc = XCreateGC(d_, pm, 0, nullptr);
  XPutImage(d_, pm, gc, img, 0, 0, 0, 0, static_cast<unsigned>(width),
            static_cast<unsigned>(height));
  img->data = nullptr;
  XDestroyImage(img);
  XFreeGC(d_, gc);
  XRenderPictFormat* fmt = XRenderFindStandardFormat(d_, PictStandardARGB32);
  Picture pic = XRenderCreatePicture(d_, pm, fmt, 0, nullptr);
  Cursor c =
      XRenderCreateCursor(d_, pic, static_cast<unsigned>(hot_x), static_cast<unsigned>(hot_y));
  XDefineCursor(d_, w_, c);
  // The picture, pixmap and cursor handles can go at once, since the server keeps the cursor alive
  // while the window uses it.
  XRenderFreePicture(d_, pic);
  XFreePixmap(d_, pm);
  XFreeCursor(d_, c);
  XSync(d_, False);
}

// Drains what has arrived without blocking, as XNextEvent is called just while XPending reports
// something.
void TestWindow::pump() {
  while (XPending(d_) > 0) {
    XEvent e;
    XNextEvent(d_, &e);
    // The input method sees events first and may swallow them. With a dead acute followed by e,
    // the presses it consumes are not recorded, and the composed "é" arrives in a later key event.
    if (XFilterEvent(&e, None)) continue;
    Event ev{};
    switch (e.type) {
      case MotionNotify:
        ev.kind = Event::Kind::Motion;
        ev.x = e.xmotion.x, ev.y = e.xmotion.y;
        ev.x_root = e.xmotion.x_root, ev.y_root = e.xmotion.y_root;
        ev.state = e.xmotion.state;
        break;
      case ButtonPress:
      case ButtonRelease:
        ev.kind = e.type == ButtonPress ? Event::Kind::ButtonDown : Event::Kind::ButtonUp;
        ev.x = e.xbutton.x, ev.y = e.xbutton.y;
        ev.x_root = e.xbutton.x_root, ev.y_root = e.xbutton.y_root;
        ev.button = e.xbutton.button;
        ev.state = e.xbutton.state;
        break;
      case KeyPress:
      case KeyRelease: {
        ev.kind = e.type == KeyPress ? Event::Kind::KeyDown : Event::Kind::KeyUp;
        ev.state = e.xkey.state;
        char buf[64] = {};
        KeySym sym = NoSymbol;
        if (e.type == KeyPress && ic_ != nullptr) {
          Status st = 0;
          int n = Xutf8LookupString(static_cast<XIC>(ic_), &e.xkey, buf, sizeof buf - 1, &sym, &st);
          // With other statuses buf holds no text, so ev.text stays empty and just the keysym
          // counts.
          if (st == XLookupChars || st == XLookupBoth)
            ev.text.assign(buf, static_cast<std::size_t>(n));
        } else {
          // Xutf8LookupString is defined for presses alone, so releases, and presses without an
          // input context, get a keysym but no text.
          XLookupString(&e.xkey, buf, sizeof buf - 1, &sym, nullptr);
        }
        ev.keysym = sym;
        break;
      }
      case MappingNotify:
        XRefreshKeyboardMapping(&e.xmapping);
        // Goes on with the outer loop, skipping the push_back below, so this event leaves no
        // entry.
        continue;
      default:
        continue;
    }
    events_.push_back(std::move(ev));
  }
}

// Returns a copy of the whole history; events_ is not cleared between calls, so a condition may
// look back at earlier events.
std::vector<TestWindow::Event> TestWindow::events() {
  pump();
  return events_;
}

std::string TestWindow::typed() {
  pump();
  std::string s;
  for (auto& e : events_) s += e.text;
  return s;
}

}  // namespace tarvix::testing
