/*
 * Hands out the pictures compiled into the program, uploads the brand ones as textures and paints
 * the line icons. A picture goes from its PNG bytes through decode_brand_png and
 * scale_brand_picture to a texture, at the pixel density the context has at that moment. Icons
 * skip textures: their path texts are parsed at each paint and their points mapped from the 24 by
 * 24 grid to the target rectangle. Nothing is cached here, so the caller keeps the textures that
 * load_brand_pictures returns.
 */
#include "desktop/ui/brand.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "os/invariant.hpp"

namespace tarvix::assets {
// The extern is needed: a const at namespace scope is otherwise private to its own source file and
// would not link with the definition elsewhere.
extern const std::span<const unsigned char> logotipo_png;
extern const std::span<const unsigned char> logotipo_oscuro_png;
// Declares the plain and the screens picture of one size by pasting the number into both names. A
// new size has to be added here, in the switch of icon_png and in kIconSizes.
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
  // Shown 20 points high by load_brand_pictures, so the 64 pixel icon leaves enough detail for
  // screens of up to 3.2 pixels per point.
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
  // A size outside the list gives an empty span rather than the nearest picture, so callers must
  // ask for an exact one.
  return {};
}

BrandPicture brand_texture(gui::Context& context, std::string_view name,
                           std::span<const unsigned char> png, float height_points) {
  auto decoded = decode_brand_png(png);
  if (!decoded) {
    // The pictures are part of the program: one that does not decode is a broken build.
    os::broken_invariant(decoded.error());
  }
  // Shrinking by whole blocks first leaves the linear filter less than a halving to do; it reads
  // only neighbouring texels and would skip detail in a stronger reduction.
  gui::Picture scaled = scale_brand_picture(*decoded, context.pixels_per_point(), height_points);
  BrandPicture picture;
  picture.texture = context.load_texture(std::string(name), scaled, gui::TextureFilter::Linear);
  // Taken from the scaled sides, as the whole-number division may have cut them unevenly; a
  // picture of no height counts as square.
  picture.aspect =
      scaled.height ? static_cast<float>(scaled.width) / static_cast<float>(scaled.height) : 1;
  return picture;
}

std::array<BrandPicture, 3> load_brand_pictures(gui::Context& context) {
  return {brand_texture(context, "logotipo", logo_png(), 34),
          brand_texture(context, "logotipo-oscuro", logo_dark_png(), 34),
          brand_texture(context, "isologo", isologo_png(), 20)};
}

void paint_svg_icon(const gui::Painter& painter, gui::Rect rect, Icon icon, gui::Colour colour,
                    float stroke_width) {
  gui::Stroke stroke{stroke_width, colour};
  // A width of zero or less, or a transparent colour, becomes one empty stroke, so no negative
  // width reaches the painter.
  if (stroke_width <= 0 || colour.is_transparent()) stroke = {0, gui::Colour::transparent()};
  for (std::string_view text : icon) {
    // Each sub-path is painted apart, so that no line joins the end of one to the start of the
    // next.
    for (const SvgSubpath& sub : svg_path_to_shapes(text)) {
      std::vector<Vec2> pts;
      pts.reserve(sub.points.size());
      // The axes scale separately: in a rectangle that starts at x = 100 and is 48 wide, grid x 12
      // lands on 124. A rectangle that is not square stretches the icon, while the stroke width
      // stays as given.
      for (Vec2 p : sub.points)
        pts.push_back(
            {rect.min.x + p.x / 24 * rect.width(), rect.min.y + p.y / 24 * rect.height()});
      painter.path(pts, sub.closed, gui::Colour::transparent(), stroke);
    }
  }
}

// Fills the star as a fan of triangles around an inner point, since its outline is concave, and
// then strokes the outline over the fill's edge.
void paint_star_icon(const gui::Painter& painter, gui::Rect rect, gui::Colour colour,
                     float stroke_width) {
  auto subs = svg_path_to_shapes(ICON_STAR[0]);
  if (subs.empty()) return;
  const auto& pts = subs.front().points;
  std::vector<gui::MeshVertex> vertices;
  // Vertex 0 is the hub, at 12 by 11.6 on the grid; from there each outline point is in direct
  // view, so no triangle leaves the star.
  vertices.push_back(
      {{rect.min.x + 0.5f * rect.width(), rect.min.y + 0.48333335f * rect.height()}, colour});
  for (Vec2 p : pts)
    vertices.push_back(
        {{rect.min.x + p.x / 24 * rect.width(), rect.min.y + p.y / 24 * rect.height()}, colour});
  std::vector<unsigned> indices;
  unsigned n = static_cast<unsigned>(pts.size());
  // Outline points are vertices 1 to n. For n = 10 the loop makes nine triangles, up to {0, 9,
  // 10}, and the line after it closes the fan with {0, 10, 1}.
  for (unsigned i = 1; i < n; ++i) indices.insert(indices.end(), {0, i, i + 1});
  indices.insert(indices.end(), {0, n, 1});
  painter.mesh(vertices, indices);
  paint_svg_icon(painter, rect, ICON_STAR, colour, stroke_width);
}

std::span<const NamedIcon> all_icons() {
  // Static, because the returned span points into it. An icon added to the header shows up here
  // only when it is listed by hand.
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
