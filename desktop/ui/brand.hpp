// The brand pictures compiled into the program (logo, symbol, program icons) and the icons
// drawn from path texts on a 24 by 24 grid.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/gui/context.hpp"
#include "desktop/gui/geometry.hpp"
#include "desktop/gui/painter.hpp"

namespace tarvix::desktop::ui {

// An icon: one or more path texts, each parsed on its own.
using Icon = std::span<const std::string_view>;

struct BrandPicture {
  gui::Texture texture;
  float aspect = 1;  // width / height of the uploaded pixels
};

// The PNG files compiled into the program.
std::span<const unsigned char> logo_png();
std::span<const unsigned char> logo_dark_png();
std::span<const unsigned char> isologo_png();
std::span<const unsigned char> app_icon_png();
// The nine sizes of the two icon groups: 16, 20, 24, 32, 40, 48, 64, 128 and 256 pixels;
// `with_screens` is the second group, the symbol with a badge of two screens.
inline constexpr std::array<int, 9> kIconSizes{16, 20, 24, 32, 40, 48, 64, 128, 256};
std::span<const unsigned char> icon_png(int size, bool with_screens);

// RGBA pixels of a PNG whose colour type is RGBA and whose sides are at most
// `kBrandPictureSide`, or one of the brand pictures' texts.
inline constexpr std::uint32_t kBrandPictureSide = 8192;
std::expected<gui::Picture, std::string> decode_brand_png(std::span<const unsigned char> png);
// Averages blocks of k × k pixels (weighted by alpha) for a picture `height_points` high at
// that many pixels per point.
gui::Picture scale_brand_picture(const gui::Picture& picture, float pixels_per_point,
                                 float height_points);
BrandPicture brand_texture(gui::Context& context, std::string_view name,
                           std::span<const unsigned char> png, float height_points);
// "logotipo", "logotipo-oscuro" and "isologo", 34, 34 and 20 points high.
std::array<BrandPicture, 3> load_brand_pictures(gui::Context& context);

struct SvgSubpath {
  std::vector<gui::Vec2> points;
  bool closed = false;
  friend bool operator==(const SvgSubpath&, const SvgSubpath&) = default;
};

// The sub-paths (of at least two points) of a path text. A text whose numbers or arcs give
// no finite point is refused whole.
std::expected<std::vector<SvgSubpath>, std::string> parse_svg_path(std::string_view text);
// The same, with a refused text giving nothing.
std::vector<SvgSubpath> svg_path_to_shapes(std::string_view text);

void paint_svg_icon(const gui::Painter& painter, gui::Rect rect, Icon icon, gui::Colour colour,
                    float stroke_width);
void paint_star_icon(const gui::Painter& painter, gui::Rect rect, gui::Colour colour,
                     float stroke_width);

#define TARVIX_ICON(NAME, ...)                                                        \
  inline constexpr std::array<std::string_view,                                       \
                              std::initializer_list<const char*>{__VA_ARGS__}.size()> \
      NAME {                                                                          \
    __VA_ARGS__                                                                       \
  }

TARVIX_ICON(ICON_ARROW_RIGHT, "M5 12h14M13 6l6 6-6 6");
TARVIX_ICON(ICON_ARROW_LEFT, "M19 12H5M11 6l-6 6 6 6");
TARVIX_ICON(ICON_MONITOR, "M5 4h14a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2z",
            "M8 20h8M12 16v4");
TARVIX_ICON(ICON_WARNING, "M12 4l9 16H3z", "M12 10v4M12 17v.5");
TARVIX_ICON(ICON_POWER, "M12 3v7", "M7.5 6.2a7.5 7.5 0 1 0 9 0");
TARVIX_ICON(ICON_SHIELD_CHECK, "M12 3l7 3v5c0 4.5-3 8.3-7 10-4-1.7-7-5.5-7-10V6z", "M9 12l2 2 4-4");
TARVIX_ICON(ICON_KEYBOARD, "M3 7h18v10H3zM7 11h1M11 11h1M15 11h2M7 14h10");
TARVIX_ICON(ICON_CLIPBOARD, "M9 4h6v3H9zM9 5H6v16h12V5h-3M9 12h6M9 16h4");
TARVIX_ICON(ICON_FOLDER_UP, "M4 6h6l2 2h8v11H4zM12 11v5M9.5 13.5L12 11l2.5 2.5");
TARVIX_ICON(ICON_SLIDERS, "M4 7h10M18 7h2M4 17h4M12 17h8M14 4v6M8 14v6");
TARVIX_ICON(ICON_CIRCLE_CHECK, "M12 3a9 9 0 1 1 0 18a9 9 0 0 1 0-18z", "M8 12.5l2.5 2.5L16 9.5");
TARVIX_ICON(ICON_CIRCLE_ALERT, "M12 3a9 9 0 1 1 0 18a9 9 0 0 1 0-18z", "M12 7.5v5.5M12 16.5h.01");
TARVIX_ICON(ICON_SPEAKER_OFF, "M4 9.5h3.5L12 5.5v13l-4.5-4H4z", "M16 9.5l5 5", "M21 9.5l-5 5");
TARVIX_ICON(ICON_SPEAKER_ON, "M4 9.5h3.5L12 5.5v13l-4.5-4H4z", "M15.5 9a4 4 0 0 1 0 6",
            "M18 6.5a7.5 7.5 0 0 1 0 11");
TARVIX_ICON(ICON_RECORD, "M12 4a8 8 0 1 1 0 16a8 8 0 0 1 0-16z",
            "M12 9.6a2.4 2.4 0 1 1 0 4.8a2.4 2.4 0 0 1 0-4.8z",
            "M12 11a1 1 0 1 1 0 2a1 1 0 0 1 0-2z");
TARVIX_ICON(ICON_STAR, "M12 3l2.7 5.6 6.1.9-4.4 4.3 1 6.1L12 17l-5.4 2.9 1-6.1-4.4-4.3 6.1-.9z");
TARVIX_ICON(ICON_SIGN_OUT, "M10 4H5v16h5M14 8l4 4-4 4M18 12H9");
TARVIX_ICON(ICON_PENCIL, "M4 20l1-4L16 5l3 3L8 19zM14 7l3 3");
TARVIX_ICON(ICON_TRASH, "M5 7h14M10 7V4h4v3M7 7l1 13h8l1-13M10 11v6M14 11v6");
TARVIX_ICON(ICON_CLOSE, "M6 6l12 12M18 6L6 18");
TARVIX_ICON(ICON_COPY, "M11 9h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2h-8a2 2 0 0 1-2-2v-8a2 2 0 0 1 2-2z",
            "M5 15H4a1 1 0 0 1-1-1V4a1 1 0 0 1 1-1h10a1 1 0 0 1 1 1v1");
TARVIX_ICON(ICON_LOCK, "M7 11h10a2 2 0 0 1 2 2v6a2 2 0 0 1-2 2H7a2 2 0 0 1-2-2v-6a2 2 0 0 1 2-2z",
            "M8 11V7a4 4 0 0 1 8 0v4");
TARVIX_ICON(ICON_GEAR, "M15 12a3 3 0 1 1-6 0a3 3 0 0 1 6 0z",
            "M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 "
            "1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 "
            "0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 "
            "0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 "
            "2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 "
            "0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 "
            "1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z");
TARVIX_ICON(ICON_FULL_SCREEN, "M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5");
TARVIX_ICON(ICON_ARROW_UP, "M12 19V5M6 11l6-6 6 6");
TARVIX_ICON(ICON_FILE, "M6 3h8l4 4v14H6z", "M14 3v4h4");
TARVIX_ICON(ICON_FOLDER, "M3 6h6l2 2h10v11H3z");
TARVIX_ICON(ICON_SEARCH, "M11 4.5a6.5 6.5 0 1 1 0 13a6.5 6.5 0 0 1 0-13z", "M16 16l4.5 4.5");
TARVIX_ICON(ICON_SERVERS,
            "M5.5 3h13a1.5 1.5 0 0 1 1.5 1.5v4a1.5 1.5 0 0 1-1.5 1.5h-13A1.5 1.5 0 0 1 4 "
            "8.5v-4A1.5 1.5 0 0 1 5.5 3z",
            "M5.5 14h13a1.5 1.5 0 0 1 1.5 1.5v4a1.5 1.5 0 0 1-1.5 1.5h-13A1.5 1.5 0 0 1 4 "
            "19.5v-4A1.5 1.5 0 0 1 5.5 14z",
            "M8 6.5h.01M8 17.5h.01");

#undef TARVIX_ICON

// Every icon with its name, for the gallery and the tests.
struct NamedIcon {
  std::string_view name;
  Icon icon;
};
std::span<const NamedIcon> all_icons();

}  // namespace tarvix::desktop::ui
