// The program's typeface and colours: Inter in four weights, the light and dark palettes, and
// the text runs every screen makes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/gui/context.hpp"
#include "desktop/gui/fonts.hpp"
#include "desktop/gui/ui.hpp"

namespace tarvix::desktop::ui {

enum class Weight : std::uint8_t { Regular = 0, Medium = 1, Semibold = 2, Bold = 3 };

struct Palette {
  gui::Colour bg, surface, border, border_strong, text, text_muted, focus, accent_soft, accent_text,
      accent, accent_hover, on_accent, danger, danger_hover, warning, sunken, brand, error,
      error_soft, error_text, hover;
};

using gui::Colour;
inline constexpr Palette kLightPalette{
    Colour::rgb(255, 255, 255), Colour::rgb(242, 245, 246), Colour::rgb(225, 230, 233),
    Colour::rgb(201, 208, 213), Colour::rgb(29, 35, 39),    Colour::rgb(91, 101, 109),
    Colour::rgb(0, 163, 161),   Colour::rgb(223, 243, 242), Colour::rgb(0, 112, 110),
    Colour::rgb(0, 128, 126),   Colour::rgb(0, 111, 109),   Colour::rgb(255, 255, 255),
    Colour::rgb(184, 53, 45),   Colour::rgb(163, 45, 38),   Colour::rgb(180, 90, 0),
    Colour::rgb(233, 237, 240), Colour::rgb(0, 128, 126),   Colour::rgb(208, 59, 49),
    Colour::rgb(251, 228, 226), Colour::rgb(158, 42, 34),   Colour::rgb(233, 238, 240)};
inline constexpr Palette kDarkPalette{
    Colour::rgb(22, 25, 28),   Colour::rgb(31, 35, 39),    Colour::rgb(46, 51, 56),
    Colour::rgb(69, 76, 83),   Colour::rgb(232, 236, 237), Colour::rgb(160, 169, 176),
    Colour::rgb(44, 198, 195), Colour::rgb(23, 59, 58),    Colour::rgb(79, 211, 208),
    Colour::rgb(44, 198, 195), Colour::rgb(69, 210, 207),  Colour::rgb(6, 32, 31),
    Colour::rgb(200, 67, 58),  Colour::rgb(214, 82, 72),   Colour::rgb(240, 160, 75),
    Colour::rgb(13, 15, 17),   Colour::rgb(0, 128, 126),   Colour::rgb(239, 90, 80),
    Colour::rgb(58, 29, 27),   Colour::rgb(255, 138, 128), Colour::rgb(39, 44, 49)};

inline const Palette& palette_for(bool dark) {
  return dark ? kDarkPalette : kLightPalette;
}

// The toolkit's own: one opacity for every disabled control and area.
using gui::kDisabledOpacity;

// The Inter subset the program carries, with its four instances on the weight axis.
const gui::VariableFont& inter_font();

// Registers the four weights and their families, and sets the look of both themes.
void setup_fonts(gui::Context& context);
// The look of one theme's style with its palette (what setup_fonts writes).
void apply_palette(gui::Style& style, const Palette& palette);

gui::FontSelection font_id(float size, Weight weight);
gui::TextRun styled_text(std::string_view text, float size, Weight weight, gui::Colour colour);
gui::TextRun styled_text_owned(std::string text, float size, Weight weight, gui::Colour colour);

}  // namespace tarvix::desktop::ui
