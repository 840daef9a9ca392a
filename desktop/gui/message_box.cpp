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

#include <ft2build.h>
#include FT_FREETYPE_H

#include "os/utf.hpp"

namespace tarvix::desktop::gui {
namespace {

constexpr int kWidth = 500;
constexpr int kPad = 22;
constexpr int kIcon = 34;
constexpr unsigned kTextPx = 15;
constexpr int kLine = 22;
constexpr int kButtonW = 110, kButtonH = 32;

struct Canvas {
  int w, h;
  std::vector<std::uint32_t> px;  // 0xRRGGBB
  void fill(int x0, int y0, int x1, int y1, std::uint32_t c) {
    for (int y = std::max(0, y0); y < std::min(h, y1); ++y)
      for (int x = std::max(0, x0); x < std::min(w, x1); ++x) px[std::size_t(y) * w + x] = c;
  }
  void blend(int x, int y, std::uint32_t c, unsigned a) {
    if (x < 0 || y < 0 || x >= w || y >= h || a == 0) return;
    std::uint32_t& d = px[std::size_t(y) * w + x];
    auto mix = [&](int shift) {
      unsigned s = (c >> shift) & 0xFF, t = (d >> shift) & 0xFF;
      return ((s * a + t * (255 - a)) / 255) << shift;
    };
    d = mix(16) | mix(8) | mix(0);
  }
};

struct Font {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  bool ok = false;
  explicit Font(std::span<const unsigned char> bytes) {
    ok = !FT_Init_FreeType(&lib) &&
         !FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) &&
         !FT_Set_Pixel_Sizes(face, 0, kTextPx);
  }
  ~Font() {
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }
  int advance(char32_t c) {
    if (!ok || FT_Load_Char(face, c, FT_LOAD_DEFAULT)) return static_cast<int>(kTextPx) / 2;
    return static_cast<int>(face->glyph->advance.x >> 6);
  }
  int width(const std::u32string& s) {
    int w = 0;
    for (char32_t c : s) w += advance(c);
    return w;
  }
  void draw(Canvas& cv, int x, int baseline, const std::u32string& s, std::uint32_t colour) {
    if (!ok) return;
    for (char32_t c : s) {
      if (FT_Load_Char(face, c, FT_LOAD_RENDER)) continue;
      FT_GlyphSlot g = face->glyph;
      for (unsigned r = 0; r < g->bitmap.rows; ++r)
        for (unsigned col = 0; col < g->bitmap.width; ++col)
          cv.blend(x + g->bitmap_left + static_cast<int>(col),
                   baseline - g->bitmap_top + static_cast<int>(r), colour,
                   g->bitmap.buffer[r * static_cast<unsigned>(g->bitmap.pitch) + col]);
      x += static_cast<int>(g->advance.x >> 6);
    }
  }
};

// The text in lines no wider than `width`, breaking at blanks.
std::vector<std::u32string> wrap(Font& font, const std::u32string& text, int width) {
  std::vector<std::u32string> lines;
  std::u32string paragraph;
  auto flush = [&] {
    std::u32string line;
    std::size_t i = 0;
    while (i <= paragraph.size()) {
      std::size_t j = paragraph.find(U' ', i);
      if (j == std::u32string::npos) j = paragraph.size();
      std::u32string word = paragraph.substr(i, j - i);
      std::u32string trial = line.empty() ? word : line + U' ' + word;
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
  flush();
  return lines;
}

}  // namespace

bool show_message_box(const MessageBox& box) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  Font font(box.font);
  int text_x = kPad + kIcon + 16;
  auto lines = wrap(font, os::utf8_to_utf32(box.text), kWidth - text_x - kPad);
  int height =
      kPad + std::max(kIcon, static_cast<int>(lines.size()) * kLine) + 20 + kButtonH + kPad;
  int screen = DefaultScreen(d);
  Window root = RootWindow(d, screen);
  XSetWindowAttributes attrs{};
  attrs.background_pixel = WhitePixel(d, screen);
  attrs.event_mask =
      ExposureMask | KeyPressMask | ButtonPressMask | ButtonReleaseMask | StructureNotifyMask;
  int x = (DisplayWidth(d, screen) - kWidth) / 2, y = (DisplayHeight(d, screen) - height) / 2;
  Window w = XCreateWindow(d, root, x, y, kWidth, static_cast<unsigned>(height), 0, CopyFromParent,
                           InputOutput, CopyFromParent, CWBackPixel | CWEventMask, &attrs);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XStoreName(d, w, box.caption.c_str());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(box.caption.data()),
                  static_cast<int>(box.caption.size()));
  XClassHint hint{const_cast<char*>("tarvix"), const_cast<char*>("tarvix")};
  XSetClassHint(d, w, &hint);
  Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DIALOG", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&type), 1);
  XSizeHints size{};
  size.flags = PMinSize | PMaxSize | PPosition;
  size.min_width = size.max_width = kWidth;
  size.min_height = size.max_height = height;
  size.x = x;
  size.y = y;
  XSetWMNormalHints(d, w, &size);
  Atom wm_delete = XInternAtom(d, "WM_DELETE_WINDOW", False);
  XSetWMProtocols(d, w, &wm_delete, 1);
  XMapRaised(d, w);

  Canvas cv{kWidth, height, std::vector<std::uint32_t>(std::size_t(kWidth) * height, 0xFFFFFF)};
  // The error mark: a red disc with a white bar and dot.
  int cx = kPad + kIcon / 2, cy = kPad + kIcon / 2;
  for (int py = kPad; py < kPad + kIcon; ++py)
    for (int px = kPad; px < kPad + kIcon; ++px) {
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

  Visual* visual = DefaultVisual(d, screen);
  int depth = DefaultDepth(d, screen);
  XImage* image = nullptr;
  if (depth >= 24) {
    auto* data = static_cast<char*>(std::malloc(cv.px.size() * 4));
    std::memcpy(data, cv.px.data(), cv.px.size() * 4);
    image = XCreateImage(d, visual, static_cast<unsigned>(depth), ZPixmap, 0, data, kWidth,
                         static_cast<unsigned>(height), 32, 0);
  }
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
        XSetInputFocus(d, w, RevertToParent, CurrentTime);
        break;
      case KeyPress: {
        KeySym k = XLookupKeysym(&e.xkey, 0);
        if (k == XK_Return || k == XK_KP_Enter || k == XK_Escape || k == XK_space) done = true;
        break;
      }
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
