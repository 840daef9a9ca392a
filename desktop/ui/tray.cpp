/*
 * Puts an icon in an X11 system tray from a detached thread and reports what the person picks.
 * spawn_tray makes a pipe and a shared record, starts the thread and waits for start() to say
 * whether the icon's window was made; run() then serves X events and pipe bytes in one loop. State
 * goes in through the record, followed by a byte 'r' that prompts a redraw, while 'c' ends the
 * loop. Choices go out through the event channel, followed by a repaint request. While the menu is
 * open, menu() runs its own loop over the same two sources.
 */
#include "desktop/ui/tray.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/log.hpp"
#include "desktop/gui/x11_canvas.hpp"
#include "desktop/ui/brand.hpp"
#include "desktop/ui/fonts.hpp"
#include "os/thread_priority.hpp"
#include "os/utf.hpp"

namespace tarvix::desktop::ui {

std::string tray_tooltip_text(std::string_view tooltip) {
  std::string out;
  std::size_t units = 0;
  for (char32_t c : os::utf8_to_utf32(tooltip)) {
    std::size_t n = c > 0xFFFF ? 2 : 1;
    // Stops at the first character that does not fit, so the result is a prefix. After 126 plain
    // letters an emoji would need two units, 126 + 2 = 128, and the text ends at 126.
    if (units + n > 127) break;
    units += n;
    out += os::utf32_to_utf8(std::u32string(1, c));
  }
  return out;
}

namespace {

using Clock = std::chrono::steady_clock;
namespace x = gui::x11;

// What the window side and the thread share besides the record: the wake-up pipe.
struct Wake {
  int read_fd = -1, write_fd = -1;
  // Runs when the last holder lets go. The handle and the thread share one Wake, so neither can
  // write to or read from a descriptor the other has already closed.
  ~Wake() {
    if (read_fd >= 0) close(read_fd);
    if (write_fd >= 0) close(write_fd);
  }
  // The byte carries no state: 'r' says the shared record changed and 'c' says the thread must
  // end.
  void post(char c) const {
    if (write_fd >= 0) (void)!write(write_fd, &c, 1);
  }
};

constexpr unsigned kMenuTextPx = 14;
constexpr int kItemH = 28, kSepH = 9, kMenuPadX = 16, kMenuW = 180;
constexpr std::uint32_t kWhite = 0xFFFFFF, kText = 0x1D2327, kHover = 0xE9EEF0, kBorder = 0xC9D0D5,
                        kLine = 0xE1E6E9;
constexpr auto kTooltipDelay = std::chrono::milliseconds(500);

// Everything the tray does with Xlib, on the one thread that opened the display. start() must have
// returned true before run() is called, since run() uses the connection without checking it.
class TrayThread {
 public:
  TrayThread(TraySpawn spawn, std::shared_ptr<TrayShared> shared, std::shared_ptr<Wake> wake)
      : spawn_(std::move(spawn)),
        shared_(std::move(shared)),
        wake_(std::move(wake)),
        font_(inter_font().instances.front().second, kMenuTextPx) {}

  // The windows go before the connection they belong to. A start() that failed at the display
  // leaves nothing to release.
  ~TrayThread() {
    if (!d_) return;
    if (tooltip_) XDestroyWindow(d_, tooltip_);
    if (icon_) XDestroyWindow(d_, icon_);
    XCloseDisplay(d_);
  }

  bool start() {
    d_ = XOpenDisplay(nullptr);
    if (!d_) {
      core::log_line("sin icono en la bandeja: la pantalla X no abre");
      return false;
    }
    screen_ = DefaultScreen(d_);
    root_ = RootWindow(d_, screen_);
    selection_ = XInternAtom(d_, fmt::format("_NET_SYSTEM_TRAY_S{}", screen_).c_str(), False);
    opcode_ = XInternAtom(d_, "_NET_SYSTEM_TRAY_OPCODE", False);
    manager_ = XInternAtom(d_, "MANAGER", False);
    XSetWindowAttributes a{};
    // ParentRelative lets the host's own background show through the icon's window; draw_icon()
    // reads it back to blend the picture over it.
    a.background_pixmap = ParentRelative;
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | EnterWindowMask |
                   LeaveWindowMask | StructureNotifyMask;
    icon_ = XCreateWindow(d_, root_, 0, 0, 22, 22, 0, CopyFromParent, InputOutput, CopyFromParent,
                          CWBackPixmap | CWEventMask, &a);
    if (!icon_) {
      core::log_line("sin icono en la bandeja: no se puede crear su ventana");
      return false;
    }
    name(icon_, "Tarvix", "tarvix-bandeja");
    // The size a tray host gives the icon before its own layout decides.
    XSizeHints size{};
    size.flags = PMinSize | PBaseSize;
    size.min_width = size.min_height = size.base_width = size.base_height = 24;
    XSetWMNormalHints(d_, icon_, &size);
    // Xlib takes a format-32 property as an array of long, even where long has 64 bits, so the
    // element type must stay long.
    long info[2] = {0, 1};  // XEmbed version 0, mapped
    Atom xembed = XInternAtom(d_, "_XEMBED_INFO", False);
    XChangeProperty(d_, icon_, xembed, xembed, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(info), 2);
    // Tray hosts announce themselves with a MANAGER message on the root window, sent under this
    // mask. It is selected before dock() so that a host appearing just after the owner is looked
    // up is still noticed.
    XSelectInput(d_, root_, StructureNotifyMask);
    dock();
    XFlush(d_);
    return true;
  }

  void run() {
    for (;;) {
      // The queue is emptied before poll: Xlib may already have read events off the socket, and
      // poll would not wake for those. XPending also flushes pending requests.
      while (XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        handle(e);
      }
      int timeout = -1;
      // With a tooltip pending, poll sleeps no longer than what is left of the delay; a moment
      // already past becomes 0, because a negative timeout would wait without end.
      if (tooltip_due_) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*tooltip_due_ - Clock::now());
        timeout = static_cast<int>(std::max<long long>(left.count(), 0));
      }
      pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_->read_fd, POLLIN, 0}};
      poll(fds, 2, timeout);
      if (tooltip_due_ && Clock::now() >= *tooltip_due_) {
        tooltip_due_.reset();
        show_tooltip();
      }
      if (fds[1].revents & POLLIN) {
        char c[64];
        ssize_t n = read(wake_->read_fd, c, sizeof c);
        for (ssize_t i = 0; i < n; ++i) {
          if (c[i] == 'c') return;
          // Several bytes may have gathered. Each redraws from the record as it is now, so the
          // last state is the one left on screen.
          refresh();
        }
        if (n == 0) return;
      }
    }
  }

 private:
  void name(Window w, const std::string& title, const char* cls) {
    XStoreName(d_, w, title.c_str());
    Atom utf8 = XInternAtom(d_, "UTF8_STRING", False);
    XChangeProperty(d_, w, XInternAtom(d_, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(title.data()),
                    static_cast<int>(title.size()));
    XClassHint hint{const_cast<char*>(cls), const_cast<char*>("Tarvix")};
    XSetClassHint(d_, w, &hint);
  }

  // Asks the tray host that owns the selection to take the icon.
  void dock() {
    Window owner = XGetSelectionOwner(d_, selection_);
    if (owner == None) return;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = owner;
    e.xclient.message_type = opcode_;
    e.xclient.format = 32;
    e.xclient.data.l[0] = CurrentTime;
    e.xclient.data.l[1] = 0;  // request dock
    e.xclient.data.l[2] = static_cast<long>(icon_);
    XSendEvent(d_, owner, False, NoEventMask, &e);
    XFlush(d_);
  }

  // Copies both values under the lock, so no drawing or X call holds up set_state().
  std::pair<std::string, bool> state() {
    std::lock_guard lock(shared_->mutex);
    return {shared_->tooltip, shared_->inside == 1};
  }

  void refresh() {
    draw_icon();
    if (tooltip_) show_tooltip();
  }

  // Draws the icon over the host's background: clears the window, reads the result back, then
  // blends in the picture scaled to the shorter side and centred.
  void draw_icon() {
    XWindowAttributes wa;
    // XGetImage on a window that is not viewable is an X error, so an undocked or hidden icon is
    // left alone; a later map or expose event draws it.
    if (!XGetWindowAttributes(d_, icon_, &wa) || wa.map_state != IsViewable) return;
    int w = wa.width, h = wa.height;
    if (w <= 0 || h <= 0) return;
    XClearWindow(d_, icon_);
    // Light grey stands in for the background if it cannot be read back.
    x::Canvas cv{w, h, std::vector<std::uint32_t>(std::size_t(w) * h, 0xEEEEEE)};
    if (XImage* bg = XGetImage(d_, icon_, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h),
                               AllPlanes, ZPixmap)) {
      for (int py = 0; py < h; ++py)
        for (int px = 0; px < w; ++px)
          cv.px[std::size_t(py) * w + px] =
              static_cast<std::uint32_t>(XGetPixel(bg, px, py)) & 0xFFFFFF;
      XDestroyImage(bg);
    }
    bool inside = state().second;
    int side = std::min(w, h);
    int size = kIconSizes.back();
    // Takes the first listed size that covers the side, so the picture is normally shrunk; if none
    // does, the last one is enlarged.
    for (int s : kIconSizes)
      if (s >= side) {
        size = s;
        break;
      }
    auto picture = decode_brand_png(icon_png(size, inside));
    if (picture) {
      int ox = (w - side) / 2, oy = (h - side) / 2;
      // Source pixels per drawn pixel. A 48-pixel picture on a 24-pixel side gives 2, so drawn
      // column 5 averages source columns 10 and 11. When enlarging, x1 and y1 still lie at least
      // one past x0 and y0, so a block is not empty.
      double k = static_cast<double>(picture->width) / side;
      for (int py = 0; py < side; ++py)
        for (int px = 0; px < side; ++px) {
          // The mean of the source block under this pixel.
          int x0 = static_cast<int>(px * k), x1 = std::max(x0 + 1, static_cast<int>((px + 1) * k));
          int y0 = static_cast<int>(py * k), y1 = std::max(y0 + 1, static_cast<int>((py + 1) * k));
          double r = 0, g = 0, b = 0, al = 0;
          int n = 0;
          for (int sy = y0; sy < y1 && sy < static_cast<int>(picture->height); ++sy)
            for (int sx = x0; sx < x1 && sx < static_cast<int>(picture->width); ++sx) {
              const std::uint8_t* q = &picture->rgba[(std::size_t(sy) * picture->width + sx) * 4];
              double qa = q[3] / 255.0;
              // Colours are weighted by their opacity so that transparent pixels do not darken the
              // edges. One opaque red pixel and one transparent one give r = 255 and al = 1: the
              // colour stays 255 and the opacity becomes 1 / 2 * 255, rounded to 128.
              r += q[0] * qa;
              g += q[1] * qa;
              b += q[2] * qa;
              al += qa;
              ++n;
            }
          if (n == 0 || al <= 0) continue;
          auto ch = [&](double v) {
            return static_cast<std::uint32_t>(std::clamp(v / al, 0.0, 255.0));
          };
          std::uint32_t colour = ch(r) << 16 | ch(g) << 8 | ch(b);
          cv.blend(ox + px, oy + py, colour, static_cast<unsigned>(std::lround(al / n * 255)));
        }
    }
    put(icon_, cv);
  }

  void put(Window w, const x::Canvas& cv) {
    XImage* image = x::canvas_image(d_, cv);
    if (!image) return;
    GC gc = XCreateGC(d_, w, 0, nullptr);
    XPutImage(d_, w, gc, image, 0, 0, 0, 0, static_cast<unsigned>(cv.w),
              static_cast<unsigned>(cv.h));
    XFreeGC(d_, gc);
    XDestroyImage(image);
    XFlush(d_);
  }

  // Makes and maps a borderless window that the window manager leaves alone, moved to fit the
  // screen: 180 wide at x = 1900 on a 1920 screen lands at 1740. The inner max keeps the clamp's
  // upper bound from going below 0 when the window is larger than the screen.
  Window popup(int x, int y, int w, int h, const std::string& title, const char* cls) {
    XSetWindowAttributes a{};
    a.override_redirect = True;
    a.background_pixel = kWhite;
    a.event_mask = ExposureMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                   KeyPressMask | LeaveWindowMask;
    int sw = DisplayWidth(d_, screen_), sh = DisplayHeight(d_, screen_);
    x = std::clamp(x, 0, std::max(0, sw - w));
    y = std::clamp(y, 0, std::max(0, sh - h));
    Window p = XCreateWindow(d_, root_, x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                             CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWBackPixel | CWEventMask, &a);
    name(p, title, cls);
    XMapRaised(d_, p);
    return p;
  }

  // Builds the window anew each time, because its width follows the text; refresh() uses this to
  // update a tooltip already on screen.
  void show_tooltip() {
    std::string text = tray_tooltip_text(state().first);
    std::u32string line = os::utf8_to_utf32(text);
    int w = font_.width(line) + 16, h = 26;
    if (tooltip_) XDestroyWindow(d_, tooltip_);
    int ix = 0, iy = 0;
    Window child;
    // Once docked, the icon is a child of the host's window, so its place on the screen has to be
    // asked for.
    XTranslateCoordinates(d_, icon_, root_, 0, 0, &ix, &iy, &child);
    // Above the icon with a gap of 4, or below it when there is no room: an icon at y = 1050 gives
    // 1020, while one at the top edge gives -30 and so 30.
    int y = iy - h - 4;
    if (y < 0) y = iy + 30;
    tooltip_ = popup(ix, y, w, h, text, "tarvix-globo");
    // Waits until the server has mapped the window; pixels put into an unmapped window would be
    // lost.
    XSync(d_, False);
    x::Canvas cv{w, h, std::vector<std::uint32_t>(std::size_t(w) * h, kWhite)};
    frame(cv);
    font_.draw(cv, 8, 18, line, kText);
    put(tooltip_, cv);
  }

  // Also cancels a tooltip still waiting for its delay, so leaving the icon early shows nothing.
  void hide_tooltip() {
    tooltip_due_.reset();
    if (!tooltip_) return;
    XDestroyWindow(d_, tooltip_);
    tooltip_ = 0;
    XFlush(d_);
  }

  static void frame(x::Canvas& cv) {
    cv.fill(0, 0, cv.w, 1, kBorder);
    cv.fill(0, cv.h - 1, cv.w, cv.h, kBorder);
    cv.fill(0, 0, 1, cv.h, kBorder);
    cv.fill(cv.w - 1, 0, cv.w, cv.h, kBorder);
  }

  // 1 open, 2 quit, 0 nothing chosen.
  int menu(int x, int y) {
    std::u32string items[2] = {os::utf8_to_utf32(spawn_.open_text),
                               os::utf8_to_utf32(spawn_.quit_text)};
    int w = std::max(
        {kMenuW, font_.width(items[0]) + 2 * kMenuPadX, font_.width(items[1]) + 2 * kMenuPadX});
    int h = 2 * kItemH + kSepH + 8;
    Window m = popup(x, y, w, h, "Tarvix", "tarvix-menu");
    // The menu must be viewable before the focus and the grabs below, which X refuses on an
    // unmapped window.
    XSync(d_, False);
    // With the heights above, rows 4 to 31 are item 1 and rows 41 to 68 are item 2. The strip
    // between them and the margins give 0, so a release there leaves the menu open.
    auto item_at = [&](int py) {
      if (py >= 4 && py < 4 + kItemH) return 1;
      if (py >= 4 + kItemH + kSepH && py < 4 + 2 * kItemH + kSepH) return 2;
      return 0;
    };
    int hover = 0;
    auto draw = [&] {
      x::Canvas cv{w, h, std::vector<std::uint32_t>(std::size_t(w) * h, kWhite)};
      frame(cv);
      for (int i = 1; i <= 2; ++i) {
        int top = 4 + (i - 1) * (kItemH + kSepH);
        if (hover == i) cv.fill(1, top, w - 1, top + kItemH, kHover);
        font_.draw(cv, kMenuPadX, top + 19, items[i - 1], kText);
      }
      cv.fill(8, 4 + kItemH + kSepH / 2, w - 8, 5 + kItemH + kSepH / 2, kLine);
      put(m, cv);
    };
    draw();
    // The menu takes the focus, as a tray's menu does: a window that keeps the whole keyboard
    // while it has the focus (a session window) lets it go, so the menu's keys reach the menu
    // and not the remote computer.
    XSetInputFocus(d_, m, RevertToPointerRoot, CurrentTime);
    // Like a popup menu of the system: every click goes to it until one is chosen or it goes.
    for (int tries = 0; tries < 50; ++tries) {
      // Another client may still hold the pointer, so the grab is tried for about half a second.
      // After that the menu goes on without it.
      if (XGrabPointer(d_, m, False, ButtonPressMask | ButtonReleaseMask | PointerMotionMask,
                       GrabModeAsync, GrabModeAsync, None, None, CurrentTime) == GrabSuccess)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The keyboard is taken again every little while until the window that held it has seen
    // the focus go; the menu's events are served meanwhile.
    auto grab_keyboard = [&] {
      return XGrabKeyboard(d_, m, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess;
    };
    bool keyboard = grab_keyboard();
    Clock::time_point keyboard_given_up = Clock::now() + std::chrono::seconds(2);
    int chosen = -1;
    while (chosen < 0) {
      while (chosen < 0 && XPending(d_)) {
        XEvent e;
        XNextEvent(d_, &e);
        // Events of other windows, such as an expose of the icon, still get their usual handling
        // while the menu is open.
        if (e.xany.window != m) {
          handle(e);
          continue;
        }
        switch (e.type) {
          case Expose:
            draw();
            break;
          case MotionNotify: {
            bool in = e.xmotion.x >= 0 && e.xmotion.x < w;
            int now = in ? item_at(e.xmotion.y) : 0;
            if (now != hover) {
              hover = now;
              draw();
            }
            break;
          }
          case ButtonPress:
            // Under the grab, positions are relative to the menu even when the pointer is
            // elsewhere, so a press outside has a negative or too large coordinate and closes the
            // menu.
            if (e.xbutton.x < 0 || e.xbutton.y < 0 || e.xbutton.x >= w || e.xbutton.y >= h)
              chosen = 0;
            break;
          case ButtonRelease:
            if (e.xbutton.x >= 0 && e.xbutton.x < w && item_at(e.xbutton.y) != 0)
              chosen = item_at(e.xbutton.y);
            break;
          case KeyPress:
            if (XLookupKeysym(&e.xkey, 0) == XK_Escape) chosen = 0;
            break;
          default:
            break;
        }
      }
      if (chosen >= 0) break;
      bool retrying = !keyboard && Clock::now() < keyboard_given_up;
      pollfd fds[2] = {{ConnectionNumber(d_), POLLIN, 0}, {wake_->read_fd, POLLIN, 0}};
      // Wakes every 20 ms while the keyboard is still to be grabbed and the two seconds last;
      // otherwise sleeps until an event or a byte comes.
      poll(fds, 2, retrying ? 20 : -1);
      if (retrying) keyboard = grab_keyboard();
      if (fds[1].revents & POLLIN) {
        char c[64];
        ssize_t n = read(wake_->read_fd, c, sizeof c);
        bool closing = n == 0;
        for (ssize_t i = 0; i < n; ++i) closing = closing || c[i] == 'c';
        if (closing) {
          wake_->post('c');  // seen again by the main loop, which ends the thread
          chosen = 0;
        } else {
          draw_icon();
        }
      }
    }
    XUngrabPointer(d_, CurrentTime);
    XUngrabKeyboard(d_, CurrentTime);
    XDestroyWindow(d_, m);
    XFlush(d_);
    return chosen;
  }

  // The event is queued before the repaint is asked for, so the frame it causes can find it.
  void send(TrayEvent e) {
    spawn_.events.send(e);
    spawn_.repaint.request_repaint();
  }

  void handle(XEvent& e) {
    if (e.xany.window == root_ && e.type == ClientMessage) {
      if (e.xclient.message_type == manager_ &&
          static_cast<Atom>(e.xclient.data.l[1]) == selection_)
        dock();  // a new tray host: the icon is added again
      return;
    }
    if (e.xany.window != icon_) return;
    switch (e.type) {
      case Expose:
        // One exposure may arrive as several events; count is 0 on the last, so the icon is drawn
        // once.
        if (e.xexpose.count == 0) draw_icon();
        break;
      case MapNotify:
      case ConfigureNotify:
        draw_icon();
        break;
      case EnterNotify:
        tooltip_due_ = Clock::now() + kTooltipDelay;
        break;
      case LeaveNotify:
        hide_tooltip();
        break;
      case ButtonPress:
        hide_tooltip();
        break;
      // Acts on release, so the menu opens with the button already up and the opening click cannot
      // pick an item.
      case ButtonRelease:
        if (e.xbutton.button == Button1) {
          send(TrayEvent::Open);
        } else if (e.xbutton.button == Button3) {
          int chosen = menu(e.xbutton.x_root, e.xbutton.y_root);
          if (chosen == 1) send(TrayEvent::Open);
          if (chosen == 2) send(TrayEvent::Quit);
        }
        break;
      default:
        break;
    }
  }

  TraySpawn spawn_;
  std::shared_ptr<TrayShared> shared_;
  std::shared_ptr<Wake> wake_;
  x::Font font_;
  Display* d_ = nullptr;
  int screen_ = 0;
  Window root_ = 0, icon_ = 0, tooltip_ = 0;
  Atom selection_ = 0, opcode_ = 0, manager_ = 0;
  // Set while the pointer is on the icon and its tooltip has not been shown yet; run() derives its
  // timeout from it.
  std::optional<Clock::time_point> tooltip_due_;
};

class X11TrayHandle final : public TrayHandle {
 public:
  X11TrayHandle(std::shared_ptr<TrayShared> shared, std::shared_ptr<Wake> wake)
      : shared_(std::move(shared)), wake_(std::move(wake)) {}
  // Asks the thread to end without waiting for it; the thread's own shares of the record and the
  // pipe keep both valid until it has finished.
  ~X11TrayHandle() override { wake_->post('c'); }
  void set_state(std::string tooltip, bool inside) override {
    {
      // The lock ends with this block, before the wake-up, so the woken thread does not find it
      // held by this call.
      std::lock_guard lock(shared_->mutex);
      shared_->tooltip = std::move(tooltip);
      shared_->inside = inside ? 1 : 0;
    }
    wake_->post('r');
  }

 private:
  std::shared_ptr<TrayShared> shared_;
  std::shared_ptr<Wake> wake_;
};

}  // namespace

std::unique_ptr<TrayHandle> spawn_tray(TraySpawn spawn) {
  auto shared = std::make_shared<TrayShared>();
  // Copied here because spawn is moved into the thread below.
  shared->tooltip = spawn.tooltip;
  auto wake = std::make_shared<Wake>();
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  wake->read_fd = fds[0];
  wake->write_fd = fds[1];
  std::promise<bool> answer;
  std::future<bool> answered = answer.get_future();
  try {
    std::thread([spawn = std::move(spawn), shared, wake, answer = std::move(answer)]() mutable {
      os::name_current_thread("bandeja");
      TrayThread tray(std::move(spawn), shared, wake);
      bool ok = tray.start();
      // Answered before run(), which lasts as long as the icon does; the caller would otherwise
      // wait in vain.
      answer.set_value(ok);
      if (ok) tray.run();
    }).detach();
  } catch (const std::system_error&) {
    return nullptr;
  }
  // get() is reached only when the answer is ready, so the wait is bounded by the five seconds.
  if (answered.wait_for(std::chrono::seconds(5)) != std::future_status::ready || !answered.get())
    return nullptr;
  return std::make_unique<X11TrayHandle>(std::move(shared), std::move(wake));
}

void set_tray_state(TrayHandle& tray, std::string tooltip, bool inside) {
  tray.set_state(std::move(tooltip), inside);
}

}  // namespace tarvix::desktop::ui
