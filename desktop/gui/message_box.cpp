/*
 * Lays out, paints and runs a modal box on an X connection of its own, without the toolkit's
 * runner. The text is wrapped first, because the number of lines sets the window's height;
 * everything is then painted once into a memory canvas, and each Expose event only copies that
 * picture to the window. The loop blocks the caller until a key, the button, the close request or
 * the window's destruction ends it.
 */
#include "desktop/gui/message_box.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "desktop/gui/x11_canvas.hpp"
#include "os/utf.hpp"

namespace tarvix::desktop::gui {
namespace {

constexpr int kWidth = 500;
constexpr int kPad = 22;
constexpr int kIcon = 34;
constexpr unsigned kTextPx = 15;
constexpr int kLine = 22;
constexpr int kButtonW = 110, kButtonH = 32;

// The text in lines no wider than `width`, breaking at blanks.
std::vector<std::u32string> wrap(x11::Font& font, const std::u32string& text, int width) {
  std::vector<std::u32string> lines;
  std::u32string paragraph;
  // Breaks the paragraph gathered so far into lines, greedily: each word joins the line while the
  // whole still fits.
  auto flush = [&] {
    std::u32string line;
    std::size_t i = 0;
    // The bound includes the size itself, so an empty paragraph still runs once and yields an
    // empty line; that is how blank lines in the text survive.
    while (i <= paragraph.size()) {
      std::size_t j = paragraph.find(U' ', i);
      if (j == std::u32string::npos) j = paragraph.size();
      std::u32string word = paragraph.substr(i, j - i);
      std::u32string trial = line.empty() ? word : line + U' ' + word;
      // A word wider than the limit is not split: it takes a line of its own and runs over.
      if (!line.empty() && font.width(trial) > width) {
        lines.push_back(line);
        line = word;
      } else {
        line = trial;
      }
      i = j + 1;
    }
    lines.push_back(line);
    paragraph.clear();
  };
  for (char32_t c : text) {
    if (c == U'\n')
      flush();
    else
      paragraph.push_back(c);
  }
  // The last paragraph has no line break after it to flush it.
  flush();
  return lines;
}

}  // namespace

bool show_message_box(const MessageBox& box) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  x11::Font font(box.font, kTextPx);
  int text_x = kPad + kIcon + 16;
  auto lines = wrap(font, os::utf8_to_utf32(box.text), kWidth - text_x - kPad);
  // The taller of icon and text decides: one line gives 22 + 34 + 20 + 32 + 22 = 130 pixels, three
  // lines give 22 + 66 + 20 + 32 + 22 = 162.
  int height =
      kPad + std::max(kIcon, static_cast<int>(lines.size()) * kLine) + 20 + kButtonH + kPad;
  int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = WhitePixel(d, screen);
  // StructureNotifyMask brings the MapNotify and DestroyNotify events that the loop below handles.
  attrs.event_mask =
      ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
  int x = (DisplayWidth(d, screen) - kWidth) / 2, y = (DisplayHeight(d, screen) - height) / 2;
  Window w = XCreateWindow(d, root, x, y, kWidth, static_cast<unsigned>(height), 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XStoreName(d, w, box.caption.c_str());
  // XStoreName sets the older title property; this one states that the bytes are UTF-8, so
  // accented letters show properly.
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(box.caption.data()),
                  static_cast<int>(box.caption.size()));
  XClassHint hint{const_cast<char*>("tarvix"), const_cast<char*>("tarvix")};
  XSetClassHint(d, w, &hint);
  Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&type), 1);
  XSizeHints size{};
  // Equal minimum and maximum sizes ask the window manager for a fixed size, which the picture
  // painted once relies on. The hints are set before mapping, so that they hold from the first
  // showing.
  size.flags = PMinSize | PMaxSize | PPosition;
  size.min_width = size.max_width = kWidth;
  size.min_height = size.max_height = height;
  size.x = x;
  size.y = y;
  XSetWMNormalHints(d, w, &size);
  // With this protocol the close button sends a message. Without it, a window manager would
  // usually cut the connection, and Xlib would end the process.
  Atom wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d, w, &wm_delete, 1);
  XMapRaised(d, w);

  x11::Canvas cv{kWidth, height,
                 std::vector<std::uint32_t>(std::size_t(kWidth) * height, 0xFFFFFF)};
  // The error mark: a red disc with a white bar and dot.
  int cx = kPad + kIcon / 2, cy = kPad + kIcon / 2;
  for (int py = kPad; py < kPad + kIcon; ++py)
    for (int px = kPad; px < kPad + kIcon; ++px) {
      // Distance from the pixel's centre to the disc's edge, negative inside. Coverage falls from
      // full at -0.5 to none at 0.5, which smooths the rim; exactly on the edge it is half.
      float dist = std::hypot(px + 0.5f - cx, py + 0.5f - cy) - kIcon / 2.0f;
      cv.blend(px, py, 0xB8352D, static_cast<unsigned>(std::clamp(0.5f - dist, 0.0f, 1.0f) * 255));
    }
  cv.fill(cx - 2, cy - 10, cx + 2, cy + 4, 0xFFFFFF);
  cv.fill(cx - 2, cy + 7, cx + 2, cy + 11, 0xFFFFFF);
  int baseline = kPad + 16;
  for (auto& line : lines) {
    font.draw(cv, text_x, baseline, line, 0x1D2327);
    baseline += kLine;
  }
  int bx = kWidth - kPad - kButtonW, by = height - kPad - kButtonH;
  cv.fill(bx, by, bx + kButtonW, by + kButtonH, 0x00807E);
  auto label = os::utf8_to_utf32(box.button);
  font.draw(cv, bx + (kButtonW - font.width(label)) / 2, by + kButtonH / 2 + 5, label, 0xFFFFFF);

  // When no image comes back the loop still runs, so the box can be closed though nothing is
  // painted.
  XImage* image = x11::canvas_image(d, cv);
  GC gc = XCreateGC(d, w, 0, nullptr);
  bool done = false;
  while (!done) {
    XEvent e;
    XNextEvent(d, &e);
    switch (e.type) {
      case Expose:
        if (image) XPutImage(d, w, gc, image, 0, 0, 0, 0, kWidth, static_cast<unsigned>(height));
        break;
      case MapNotify:
        // X refuses the focus to a window that is not viewable, so it is asked for here and not
        // right after XMapRaised.
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        break;
      case KeyPress: {
        // Index 0 is the key without modifiers, so Shift or Caps Lock makes no difference.
        KeySym k = XLookupKeysym(&e.xkey, 0);
        if (k == XK_Return || k == XK_KP_Enter || k == XK_Escape || k == XK_space) done = true;
        break;
      }
      // The release decides, so moving off the button before letting go does not close the box.
      case ButtonRelease:
        if (e.xbutton.x >= bx && e.xbutton.x < bx + kButtonW && e.xbutton.y >= by &&
            e.xbutton.y < by + kButtonH)
          done = true;
        break;
      case ClientMessage:
        if (static_cast<Atom>(e.xclient.data.l[0]) == wm_delete) done = true;
        break;
      case DestroyNotify:
        done = true;
        break;
      default:
        break;
    }
  }
  if (image) XDestroyImage(image);
  XFreeGC(d, gc);
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return true;
}

}  // namespace tarvix::desktop::gui
