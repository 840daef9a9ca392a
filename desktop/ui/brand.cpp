#include "desktop/ui/brand.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include <spng.h>

#include "os/invariant.hpp"

namespace tarvix::assets {
extern const std::span<const unsigned char> logotipo_png;
extern const std::span<const unsigned char> logotipo_oscuro_png;
#define TARVIX_ICON_SIZE(S)                                   \
  extern const std::span<const unsigned char> icon_##S##_png; \
  extern const std::span<const unsigned char> icon_screens_##S##_png;
TARVIX_ICON_SIZE(16)
TARVIX_ICON_SIZE(20)
TARVIX_ICON_SIZE(24)
TARVIX_ICON_SIZE(32)
TARVIX_ICON_SIZE(40)
TARVIX_ICON_SIZE(48)
TARVIX_ICON_SIZE(64)
TARVIX_ICON_SIZE(128)
TARVIX_ICON_SIZE(256)
#undef TARVIX_ICON_SIZE
}  // namespace tarvix::assets

namespace tarvix::desktop::ui {

using gui::Vec2;

std::span<const unsigned char> logo_png() {
  return assets::logotipo_png;
}
std::span<const unsigned char> logo_dark_png() {
  return assets::logotipo_oscuro_png;
}
std::span<const unsigned char> isologo_png() {
  return assets::icon_64_png;
}
std::span<const unsigned char> app_icon_png() {
  return assets::icon_256_png;
}

std::span<const unsigned char> icon_png(int size, bool with_screens) {
  switch (size) {
#define TARVIX_ICON_CASE(S) \
  case S:                   \
    return with_screens ? assets::icon_screens_##S##_png : assets::icon_##S##_png;
    TARVIX_ICON_CASE(16)
    TARVIX_ICON_CASE(20)
    TARVIX_ICON_CASE(24)
    TARVIX_ICON_CASE(32)
    TARVIX_ICON_CASE(40)
    TARVIX_ICON_CASE(48)
    TARVIX_ICON_CASE(64)
    TARVIX_ICON_CASE(128)
    TARVIX_ICON_CASE(256)
#undef TARVIX_ICON_CASE
  }
  return {};
}

std::expected<gui::Picture, std::string> decode_brand_png(std::span<const unsigned char> png) {
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) return std::unexpected("the brand pictures fit in memory");
  spng_ihdr ihdr{};
  if (spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0 ||
      spng_get_ihdr(ctx.get(), &ihdr) != 0)
    return std::unexpected("the brand pictures are valid PNG files");
  if (ihdr.color_type != SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || ihdr.bit_depth != 8)
    return std::unexpected("the brand pictures are in colour");
  std::size_t size = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0)
    return std::unexpected("the brand pictures are valid PNG files");
  gui::Picture picture;
  picture.width = ihdr.width;
  picture.height = ihdr.height;
  try {
    picture.rgba.resize(size);
  } catch (const std::bad_alloc&) {
    return std::unexpected("the brand pictures fit in memory");
  }
  if (spng_decode_image(ctx.get(), picture.rgba.data(), size, SPNG_FMT_RGBA8, 0) != 0)
    return std::unexpected("the brand pictures are valid PNG files");
  return picture;
}

gui::Picture scale_brand_picture(const gui::Picture& picture, float pixels_per_point,
                                 float height_points) {
  auto target =
      static_cast<std::uint32_t>(std::ceil(std::max(pixels_per_point, 1.0f) * height_points));
  std::uint32_t k = std::max<std::uint32_t>(target ? picture.height / target : 1, 1);
  gui::Picture out;
  out.width = picture.width / k;
  out.height = picture.height / k;
  out.rgba.resize(std::size_t(out.width) * out.height * 4);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      std::uint64_t a = 0, r = 0, g = 0, b = 0;
      for (std::uint32_t dy = 0; dy < k; ++dy) {
        for (std::uint32_t dx = 0; dx < k; ++dx) {
          const std::uint8_t* p =
              &picture.rgba[(std::size_t(y * k + dy) * picture.width + (x * k + dx)) * 4];
          a += p[3];
          r += std::uint64_t(p[0]) * p[3];
          g += std::uint64_t(p[1]) * p[3];
          b += std::uint64_t(p[2]) * p[3];
        }
      }
      std::uint8_t* q = &out.rgba[(std::size_t(y) * out.width + x) * 4];
      q[0] = static_cast<std::uint8_t>(a ? r / a : 0);
      q[1] = static_cast<std::uint8_t>(a ? g / a : 0);
      q[2] = static_cast<std::uint8_t>(a ? b / a : 0);
      q[3] = static_cast<std::uint8_t>(a / (std::uint64_t(k) * k));
    }
  }
  return out;
}

BrandPicture brand_texture(gui::Context& context, std::string_view name,
                           std::span<const unsigned char> png, float height_points) {
  auto decoded = decode_brand_png(png);
  if (!decoded) {
    // The pictures are part of the program: one that does not decode is a broken build.
    os::broken_invariant(decoded.error());
  }
  gui::Picture scaled = scale_brand_picture(*decoded, context.pixels_per_point(), height_points);
  BrandPicture picture;
  picture.texture = context.load_texture(std::string(name), scaled, gui::TextureFilter::Linear);
  picture.aspect =
      scaled.height ? static_cast<float>(scaled.width) / static_cast<float>(scaled.height) : 1;
  return picture;
}

std::array<BrandPicture, 3> load_brand_pictures(gui::Context& context) {
  return {brand_texture(context, "logotipo", logo_png(), 34),
          brand_texture(context, "logotipo-oscuro", logo_dark_png(), 34),
          brand_texture(context, "isologo", isologo_png(), 20)};
}

// ---- Path texts -------------------------------------------------------------------------

namespace {

bool is_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The numbers of one command. A number too large for a float makes the whole text invalid.
std::optional<std::vector<float>> read_numbers(std::string_view text) {
  std::vector<float> out;
  std::string buffer;
  bool bad = false;
  auto flush = [&] {
    if (buffer.empty()) return;
    float v = 0;
    auto [end, ec] =
        std::from_chars(buffer.data(), buffer.data() + buffer.size(), v, std::chars_format::fixed);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && !std::isfinite(v)))
      bad = true;
    else if (ec == std::errc() && end == buffer.data() + buffer.size())
      out.push_back(v);
    buffer.clear();
  };
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      buffer += c;
    } else if (c == '-') {
      flush();
      buffer = "-";
    } else if (c == '.') {
      if (buffer.find('.') == std::string::npos) {
        buffer += '.';
      } else {
        flush();
        buffer = ".";
      }
    } else {
      flush();
    }
  }
  flush();
  if (bad) return std::nullopt;
  return out;
}

float vector_angle(float ux, float uy, float vx, float vy) {
  return std::atan2(ux * vy - uy * vx, ux * vx + uy * vy);
}

bool finite(Vec2 p) {
  return std::isfinite(p.x) && std::isfinite(p.y);
}

}  // namespace

std::expected<std::vector<SvgSubpath>, std::string> parse_svg_path(std::string_view text) {
  std::vector<SvgSubpath> paths;
  bool have_path = false;
  Vec2 cur{0, 0}, start{0, 0};
  bool broken = false;
  auto line_to = [&](Vec2 p) {
    if (!finite(p)) broken = true;
    if (have_path) paths.back().points.push_back(p);
    cur = p;
  };

  std::size_t i = 0;
  while (i < text.size() && !is_letter(text[i])) ++i;
  while (i < text.size()) {
    char letter = text[i++];
    std::size_t begin = i;
    while (i < text.size() && !is_letter(text[i])) ++i;
    auto numbers = read_numbers(text.substr(begin, i - begin));
    if (!numbers) return std::unexpected("el trazado tiene un número que no cabe");
    const std::vector<float>& n = *numbers;
    bool rel = letter >= 'a' && letter <= 'z';
    char op = static_cast<char>(rel ? letter - 'a' + 'A' : letter);
    auto at = [&](float x, float y) { return rel ? Vec2{cur.x + x, cur.y + y} : Vec2{x, y}; };
    switch (op) {
      case 'M':
        for (std::size_t k = 0; k + 1 < n.size(); k += 2) {
          Vec2 p = at(n[k], n[k + 1]);
          if (k == 0) {
            paths.push_back({{p}, false});
            have_path = true;
            start = p;
            cur = p;
            if (!finite(p)) broken = true;
          } else {
            line_to(p);
          }
        }
        break;
      case 'L':
        for (std::size_t k = 0; k + 1 < n.size(); k += 2) line_to(at(n[k], n[k + 1]));
        break;
      case 'H':
        for (float v : n) line_to({rel ? cur.x + v : v, cur.y});
        break;
      case 'V':
        for (float v : n) line_to({cur.x, rel ? cur.y + v : v});
        break;
      case 'C':
        for (std::size_t k = 0; k + 5 < n.size(); k += 6) {
          Vec2 p0 = cur, p1 = at(n[k], n[k + 1]), p2 = at(n[k + 2], n[k + 3]),
               p3 = at(n[k + 4], n[k + 5]);
          for (int s = 1; s <= 10; ++s) {
            float t = static_cast<float>(s) / 10.0f, u = 1 - t;
            float a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, d = t * t * t;
            Vec2 p{a * p0.x + b * p1.x + c * p2.x + d * p3.x,
                   a * p0.y + b * p1.y + c * p2.y + d * p3.y};
            if (have_path) paths.back().points.push_back(p);
            if (!finite(p)) broken = true;
          }
          cur = p3;
        }
        break;
      case 'A':
        for (std::size_t k = 0; k + 6 < n.size(); k += 7) {
          float rx = n[k], ry = n[k + 1];
          bool large = n[k + 3] != 0, sweep = n[k + 4] != 0;
          Vec2 end = at(n[k + 5], n[k + 6]);
          if (rx == 0 || ry == 0 || end == cur) {
            line_to(end);
            continue;
          }
          rx = std::fabs(rx);
          ry = std::fabs(ry);
          float phi = n[k + 2] * 0.017453292f;
          float cp = std::cos(phi), sp = std::sin(phi);
          float dx2 = (cur.x - end.x) / 2, dy2 = (cur.y - end.y) / 2;
          float x1p = cp * dx2 + sp * dy2, y1p = -sp * dx2 + cp * dy2;
          float lambda = x1p * x1p / (rx * rx) + y1p * y1p / (ry * ry);
          if (!std::isfinite(lambda) || !std::isfinite(rx * rx * ry * ry))
            return std::unexpected("el trazado tiene un arco sin centro");
          if (lambda > 1) {
            rx *= std::sqrt(lambda);
            ry *= std::sqrt(lambda);
          }
          float num = rx * rx * ry * ry - rx * rx * y1p * y1p - ry * ry * x1p * x1p;
          float den = rx * rx * y1p * y1p + ry * ry * x1p * x1p;
          if (!std::isfinite(num) || !std::isfinite(den))
            return std::unexpected("el trazado tiene un arco sin centro");
          // Rounding can leave the numerator a hair below zero where the radii were just
          // scaled up: the centre is then the midpoint, not a square root of a negative.
          float coef = den > 0 ? std::sqrt(std::max(num / den, 0.0f)) : 0.0f;
          if (large == sweep) coef = -coef;
          float cxp = coef * rx * y1p / ry, cyp = -coef * ry * x1p / rx;
          float cx = cp * cxp - sp * cyp + (cur.x + end.x) / 2;
          float cy = sp * cxp + cp * cyp + (cur.y + end.y) / 2;
          float ux = (x1p - cxp) / rx, uy = (y1p - cyp) / ry;
          float vx = (-x1p - cxp) / rx, vy = (-y1p - cyp) / ry;
          float theta1 = vector_angle(1, 0, ux, uy);
          float dtheta = vector_angle(ux, uy, vx, vy);
          if (sweep && dtheta < 0) dtheta += 6.2831855f;
          if (!sweep && dtheta > 0) dtheta -= 6.2831855f;
          if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(theta1) ||
              !std::isfinite(dtheta) || !std::isfinite(rx) || !std::isfinite(ry))
            return std::unexpected("el trazado tiene un arco sin centro");
          // |Δθ| is below 2π here, so the steps stay few.
          int steps = std::max(static_cast<int>(std::ceil(std::fabs(dtheta) / 0.3f)), 2);
          for (int s = 1; s <= steps; ++s) {
            float th = theta1 + dtheta * static_cast<float>(s) / static_cast<float>(steps);
            Vec2 p{cx + rx * std::cos(th) * cp - ry * std::sin(th) * sp,
                   cy + rx * std::cos(th) * sp + ry * std::sin(th) * cp};
            if (s == steps) p = end;
            if (have_path) paths.back().points.push_back(p);
          }
          cur = end;
        }
        break;
      case 'Z':
        if (have_path) {
          SvgSubpath& p = paths.back();
          p.closed = true;
          if (p.points.size() >= 2 && p.points.back() == p.points.front()) p.points.pop_back();
          paths.push_back({{start}, false});
        }
        cur = start;
        break;
      default:
        break;
    }
    if (broken) return std::unexpected("el trazado da un punto que no es un número");
  }
  std::erase_if(paths, [](const SvgSubpath& p) { return p.points.size() < 2; });
  return paths;
}

std::vector<SvgSubpath> svg_path_to_shapes(std::string_view text) {
  auto parsed = parse_svg_path(text);
  return parsed ? std::move(*parsed) : std::vector<SvgSubpath>{};
}

void paint_svg_icon(const gui::Painter& painter, gui::Rect rect, Icon icon, gui::Colour colour,
                    float stroke_width) {
  gui::Stroke stroke{stroke_width, colour};
  if (stroke_width <= 0 || colour.is_transparent()) stroke = {0, gui::Colour::transparent()};
  for (std::string_view text : icon) {
    for (const SvgSubpath& sub : svg_path_to_shapes(text)) {
      std::vector<Vec2> pts;
      pts.reserve(sub.points.size());
      for (Vec2 p : sub.points)
        pts.push_back(
            {rect.min.x + p.x / 24 * rect.width(), rect.min.y + p.y / 24 * rect.height()});
      painter.path(pts, sub.closed, gui::Colour::transparent(), stroke);
    }
  }
}

void paint_star_icon(const gui::Painter& painter, gui::Rect rect, gui::Colour colour,
                     float stroke_width) {
  auto subs = svg_path_to_shapes(ICON_STAR[0]);
  if (subs.empty()) return;
  const auto& pts = subs.front().points;
  std::vector<gui::MeshVertex> vertices;
  vertices.push_back(
      {{rect.min.x + 0.5f * rect.width(), rect.min.y + 0.48333335f * rect.height()}, colour});
  for (Vec2 p : pts)
    vertices.push_back(
        {{rect.min.x + p.x / 24 * rect.width(), rect.min.y + p.y / 24 * rect.height()}, colour});
  std::vector<unsigned> indices;
  unsigned n = static_cast<unsigned>(pts.size());
  for (unsigned i = 1; i < n; ++i) indices.insert(indices.end(), {0, i, i + 1});
  indices.insert(indices.end(), {0, n, 1});
  painter.mesh(vertices, indices);
  paint_svg_icon(painter, rect, ICON_STAR, colour, stroke_width);
}

std::span<const NamedIcon> all_icons() {
  static const NamedIcon icons[] = {{"ICON_ARROW_RIGHT", ICON_ARROW_RIGHT},
                                    {"ICON_ARROW_LEFT", ICON_ARROW_LEFT},
                                    {"ICON_MONITOR", ICON_MONITOR},
                                    {"ICON_WARNING", ICON_WARNING},
                                    {"ICON_POWER", ICON_POWER},
                                    {"ICON_SHIELD_CHECK", ICON_SHIELD_CHECK},
                                    {"ICON_KEYBOARD", ICON_KEYBOARD},
                                    {"ICON_CLIPBOARD", ICON_CLIPBOARD},
                                    {"ICON_FOLDER_UP", ICON_FOLDER_UP},
                                    {"ICON_SLIDERS", ICON_SLIDERS},
                                    {"ICON_CIRCLE_CHECK", ICON_CIRCLE_CHECK},
                                    {"ICON_CIRCLE_ALERT", ICON_CIRCLE_ALERT},
                                    {"ICON_SPEAKER_OFF", ICON_SPEAKER_OFF},
                                    {"ICON_SPEAKER_ON", ICON_SPEAKER_ON},
                                    {"ICON_RECORD", ICON_RECORD},
                                    {"ICON_STAR", ICON_STAR},
                                    {"ICON_SIGN_OUT", ICON_SIGN_OUT},
                                    {"ICON_PENCIL", ICON_PENCIL},
                                    {"ICON_TRASH", ICON_TRASH},
                                    {"ICON_CLOSE", ICON_CLOSE},
                                    {"ICON_COPY", ICON_COPY},
                                    {"ICON_LOCK", ICON_LOCK},
                                    {"ICON_GEAR", ICON_GEAR},
                                    {"ICON_FULL_SCREEN", ICON_FULL_SCREEN},
                                    {"ICON_ARROW_UP", ICON_ARROW_UP},
                                    {"ICON_FILE", ICON_FILE},
                                    {"ICON_FOLDER", ICON_FOLDER},
                                    {"ICON_SEARCH", ICON_SEARCH},
                                    {"ICON_SERVERS", ICON_SERVERS}};
  return icons;
}

}  // namespace tarvix::desktop::ui
