// Build tool: draws the program's own brand pictures (the symbol, the logo with its lettering,
// the icon sets) and writes them as RGBA PNG files.
//   brand_maker BOLD_FONT.ttf FOLDER
// Shapes are drawn from distance functions, so every size is sharp and smooth at its edges;
// the lettering is the bold instance of the program's font, rasterised by FreeType.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include <spng.h>

namespace {

struct Rgb {
  float r, g, b;
};

constexpr Rgb kTeal{0, 128, 126};
constexpr Rgb kTealDeep{0, 96, 94};
constexpr Rgb kWhite{255, 255, 255};
constexpr Rgb kLetteringLight{62, 70, 77};  // grey lettering for the light look
constexpr Rgb kLetteringDark{232, 236, 237};

// Straight-alpha canvas in floats; painting is "over".
struct Canvas {
  int w, h;
  std::vector<float> px;  // r, g, b, a (0..1 alpha, colours 0..255)
  Canvas(int width, int height) : w(width), h(height), px(std::size_t(width) * height * 4, 0) {}
  void blend(int x, int y, Rgb c, float cover) {
    if (cover <= 0 || x < 0 || y < 0 || x >= w || y >= h) return;
    float* p = &px[(std::size_t(y) * w + x) * 4];
    float a = std::min(cover, 1.0f);
    float out_a = a + p[3] * (1 - a);
    if (out_a <= 0) return;
    p[0] = (c.r * a + p[0] * p[3] * (1 - a)) / out_a;
    p[1] = (c.g * a + p[1] * p[3] * (1 - a)) / out_a;
    p[2] = (c.b * a + p[2] * p[3] * (1 - a)) / out_a;
    p[3] = out_a;
  }
  // Fills where the signed distance (in pixels, negative inside) is below zero, with a
  // one-pixel soft edge.
  void fill(const std::function<float(float, float)>& distance, Rgb c, int x0 = 0, int y0 = 0,
            int x1 = -1, int y1 = -1) {
    if (x1 < 0) x1 = w;
    if (y1 < 0) y1 = h;
    for (int y = std::max(0, y0); y < std::min(h, y1); ++y)
      for (int x = std::max(0, x0); x < std::min(w, x1); ++x)
        blend(x, y, c, std::clamp(0.5f - distance(x + 0.5f, y + 0.5f), 0.0f, 1.0f));
  }
};

float rounded_box(float px, float py, float cx, float cy, float hw, float hh, float r) {
  float qx = std::fabs(px - cx) - hw + r, qy = std::fabs(py - cy) - hh + r;
  float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
  return outside + std::min(std::max(qx, qy), 0.0f) - r;
}
float circle(float px, float py, float cx, float cy, float r) {
  return std::hypot(px - cx, py - cy) - r;
}
float ring(float px, float py, float cx, float cy, float r, float width) {
  return std::fabs(circle(px, py, cx, cy, r)) - width / 2;
}

// The symbol in the square (ox, oy, side): a teal tile with a white T whose stem ends in a
// small link ring, the mark of a computer reached from afar.
void draw_symbol(Canvas& c, float ox, float oy, float s) {
  auto u = [&](float v) { return v * s; };
  c.fill(
      [&](float x, float y) {
        return rounded_box(x, y, ox + u(0.5f), oy + u(0.5f), u(0.5f), u(0.5f), u(0.22f));
      },
      kTeal);
  // Top bar of the T.
  c.fill(
      [&](float x, float y) {
        return rounded_box(x, y, ox + u(0.5f), oy + u(0.33f), u(0.27f), u(0.075f), u(0.06f));
      },
      kWhite);
  // Stem.
  c.fill(
      [&](float x, float y) {
        return rounded_box(x, y, ox + u(0.44f), oy + u(0.52f), u(0.075f), u(0.25f), u(0.06f));
      },
      kWhite);
  // Link ring beside the stem's foot.
  c.fill([&](float x,
             float y) { return ring(x, y, ox + u(0.68f), oy + u(0.66f), u(0.085f), u(0.055f)); },
         kWhite);
}

// The round badge of the second icon: two screens, one behind the other.
void draw_badge(Canvas& c, float s) {
  auto u = [&](float v) { return v * s; };
  float cx = u(0.77f), cy = u(0.77f);
  c.fill([&](float x, float y) { return circle(x, y, cx, cy, u(0.23f)); }, kWhite);
  c.fill([&](float x, float y) { return circle(x, y, cx, cy, u(0.195f)); }, kTealDeep);
  float line = std::max(u(0.028f), 0.9f);
  auto screen = [&](float sx, float sy) {
    c.fill(
        [&](float x, float y) {
          return std::fabs(rounded_box(x, y, sx, sy, u(0.075f), u(0.055f), u(0.02f))) - line / 2;
        },
        kWhite);
  };
  screen(cx - u(0.035f), cy - u(0.03f));
  screen(cx + u(0.04f), cy + u(0.035f));
}

bool write_png(const std::string& path, const Canvas& c) {
  std::vector<std::uint8_t> bytes(std::size_t(c.w) * c.h * 4);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    float v = (i % 4 == 3) ? c.px[i] * 255.0f : c.px[i];
    bytes[i] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0f, 255.0f)));
  }
  // Fully transparent pixels carry no colour, so the files stay small and equal.
  for (std::size_t i = 0; i < bytes.size(); i += 4)
    if (bytes[i + 3] == 0) bytes[i] = bytes[i + 1] = bytes[i + 2] = 0;
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_ihdr ihdr{};
  ihdr.width = static_cast<std::uint32_t>(c.w);
  ihdr.height = static_cast<std::uint32_t>(c.h);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  int rc = spng_set_png_file(ctx, f);
  if (rc == 0) rc = spng_set_ihdr(ctx, &ihdr);
  if (rc == 0)
    rc = spng_encode_image(ctx, bytes.data(), bytes.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  spng_ctx_free(ctx);
  return std::fclose(f) == 0 && rc == 0;
}

// The lettering "tarvix" fitted into the box (x0, y0, width, height), centred down.
bool draw_lettering(Canvas& c, FT_Face face, float x0, float y0, float width, float height,
                    Rgb colour) {
  const char* word = "tarvix";
  auto measure = [&](unsigned size, int& left, int& top, int& right, int& bottom) {
    FT_Set_Pixel_Sizes(face, 0, size);
    int pen = 0;
    left = top = 1 << 30;
    right = bottom = -(1 << 30);
    for (const char* p = word; *p; ++p) {
      if (FT_Load_Char(face, static_cast<unsigned char>(*p), FT_LOAD_RENDER)) return false;
      FT_GlyphSlot g = face->glyph;
      left = std::min(left, pen + g->bitmap_left);
      right = std::max(right, pen + g->bitmap_left + static_cast<int>(g->bitmap.width));
      top = std::min(top, -g->bitmap_top);
      bottom = std::max(bottom, -g->bitmap_top + static_cast<int>(g->bitmap.rows));
      pen += static_cast<int>(g->advance.x >> 6);
    }
    return true;
  };
  unsigned size = 40;
  int l = 0, t = 0, r = 0, b = 0;
  while (true) {
    if (!measure(size + 8, l, t, r, b)) return false;
    if (r - l > width || b - t > height) break;
    size += 8;
  }
  if (!measure(size, l, t, r, b)) return false;
  int ox = static_cast<int>(x0) - l;
  int baseline = static_cast<int>(y0 + (height - (b - t)) / 2) - t;
  int pen = 0;
  for (const char* p = word; *p; ++p) {
    FT_Load_Char(face, static_cast<unsigned char>(*p), FT_LOAD_RENDER);
    FT_GlyphSlot g = face->glyph;
    for (unsigned row = 0; row < g->bitmap.rows; ++row)
      for (unsigned col = 0; col < g->bitmap.width; ++col) {
        float cover = g->bitmap.buffer[row * g->bitmap.pitch + col] / 255.0f;
        c.blend(ox + pen + g->bitmap_left + static_cast<int>(col),
                baseline - g->bitmap_top + static_cast<int>(row), colour, cover);
      }
    pen += static_cast<int>(g->advance.x >> 6);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "uso: brand_maker FUENTE_NEGRITA.ttf CARPETA\n");
    return 1;
  }
  std::string folder = argv[2];
  FT_Library ft;
  FT_Face face;
  if (FT_Init_FreeType(&ft) || FT_New_Face(ft, argv[1], 0, &face)) {
    std::fprintf(stderr, "brand_maker: no se puede leer la fuente %s\n", argv[1]);
    return 1;
  }
  bool ok = true;
  for (int size : {16, 20, 24, 32, 40, 48, 64, 128, 256}) {
    Canvas plain(size, size);
    draw_symbol(plain, 0, 0, static_cast<float>(size));
    ok = ok && write_png(folder + "/icono-" + std::to_string(size) + ".png", plain);
    draw_badge(plain, static_cast<float>(size));
    ok = ok && write_png(folder + "/icono-pantallas-" + std::to_string(size) + ".png", plain);
  }
  for (bool dark : {false, true}) {
    Canvas logo(2398, 584);
    draw_symbol(logo, 0, 0, 584);
    ok = ok && draw_lettering(logo, face, 584 + 120, 40, 2398 - 584 - 160, 504,
                              dark ? kLetteringDark : kLetteringLight);
    ok = ok && write_png(folder + (dark ? "/logotipo-oscuro.png" : "/logotipo.png"), logo);
  }
  FT_Done_Face(face);
  FT_Done_FreeType(ft);
  if (!ok) std::fprintf(stderr, "brand_maker: no se han podido escribir los dibujos\n");
  return ok ? 0 : 1;
}
