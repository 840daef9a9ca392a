// Drawing straight on X11 without the toolkit: an RGB canvas with alpha blending and text
// through FreeType, put on a window as one image (the failure box, the tray's pictures).
#pragma once

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H

namespace tarvix::desktop::gui::x11 {

// A canvas is a row-by-row pixel buffer; fill and blend clip at its edges, so coordinates may lie
// partly outside. Font renders glyphs from a typeface held in memory and lays their coverage on a
// canvas through blend. canvas_image copies the pixels into an XImage, so drawing has to come
// first. px must hold w * h entries, since its index is y * w + x.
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
    // Each channel is mixed alone and divided by 255, so it stays within its 8 bits: 255 over 0
    // with a = 128 gives 128. That needs a to be at most 255.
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
  unsigned px;
  Font(std::span<const unsigned char> bytes, unsigned pixels) : px(pixels) {
    // The chain stops at the first failure, and the destructor frees whatever was made by then.
    // FreeType reads from bytes without copying them, so they must outlive the Font.
    ok = !FT_Init_FreeType(&lib) &&
         !FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) &&
         !FT_Set_Pixel_Sizes(face, 0, px);
  }
  ~Font() {
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }
  int advance(char32_t c) {
    if (!ok || FT_Load_Char(face, c, FT_LOAD_DEFAULT)) return static_cast<int>(px) / 2;
    // Advances come in 1/64 pixel: 640 >> 6 is 10.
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
      // bitmap_top counts up from the baseline while rows count down: baseline 20 and top 12 start
      // the glyph at row 8.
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

// The canvas as an image of the display's default visual (depth 24 or more), or null.
inline XImage* canvas_image(Display* d, const Canvas& cv) {
  int screen = DefaultScreen(d);
  int depth = DefaultDepth(d, screen);
  if (depth < 24) return nullptr;
  // Taken from malloc because XDestroyImage frees the pixel data together with the image.
  auto* data = static_cast<char*>(std::malloc(cv.px.size() * 4));
  std::memcpy(data, cv.px.data(), cv.px.size() * 4);
  return XCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(depth), ZPixmap, 0, data,
                      static_cast<unsigned>(cv.w), static_cast<unsigned>(cv.h), 32, 0);
}

}  // namespace tarvix::desktop::gui::x11
