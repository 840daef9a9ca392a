/*
 * Supplies the fonts and colours that the screens draw with. setup_fonts registers Inter at four
 * weights, puts the fallback fonts behind each family and then writes one palette into each of the
 * two theme styles. Afterwards the screens reach a weight through font_id, which returns the
 * family name registered here, usually by way of the text run helpers. It therefore has to run
 * before text is drawn with those families.
 */
#include "desktop/ui/fonts.hpp"

#include <cmath>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tarvix::assets {
// Font files as bytes, defined in another translation unit. The fonts below are built from these
// spans.
extern const std::span<const unsigned char> inter_400;
extern const std::span<const unsigned char> inter_500;
extern const std::span<const unsigned char> inter_600;
extern const std::span<const unsigned char> inter_700;
extern const std::span<const unsigned char> fallback_font;
extern const std::span<const unsigned char> emoji_font;
}  // namespace tarvix::assets

namespace tarvix::desktop::ui {
namespace {

struct FontRow {
  const char* name;
  float wght;
  const char* family;
};
// The family names are repeated in font_id and must match there. Regular takes over the toolkit's
// proportional family, so text that names no family of its own is drawn in Inter as well.
constexpr FontRow kFonts[] = {{"inter", 400, gui::kProportional},
                              {"inter-medium", 500, "medium"},
                              {"inter-semibold", 600, "semibold"},
                              {"inter-bold", 700, "bold"}};

// After Inter in every family, for what its subset lacks: the ranges of the subsets made at
// build time (cmake/deps.d/gui.cmake). CJK is not drawn.
const std::vector<std::pair<std::string, gui::FontData>>& fallback_fonts() {
  // Built on the first call and kept until exit, so setup_fonts can walk it by reference. The
  // order matters, as it becomes the order of the fallbacks in each family.
  static const std::vector<std::pair<std::string, gui::FontData>> fonts{
      {"dejavu-sans-sub",
       {assets::fallback_font,
        "",
        {{0x20, 0x7E},
         {0x149, 0x149},
         {0x180, 0x24F},
         {0x370, 0x3FF},
         {0x400, 0x52F},
         {0x1F00, 0x1FFF},
         {0x2190, 0x21FF}},
        true}},
      {"symbola-emoji",
       {assets::emoji_font,
        "",
        {{0x2600, 0x27BF}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}},
        true}}};
  return fonts;
}

float text_size(float old) {
  return std::max(13.0f, std::round(old * 1.05f));
}

}  // namespace

const gui::VariableFont& inter_font() {
  // The ranges leave out 0x149, which the first fallback font lists on its own. They describe the
  // embedded subset, so a change to one needs the same change to the other.
  static const gui::VariableFont font{{{400, assets::inter_400},
                                       {500, assets::inter_500},
                                       {600, assets::inter_600},
                                       {700, assets::inter_700}},
                                      {{0x20, 0x7E},
                                       {0xA0, 0xAC},
                                       {0xAE, 0x148},
                                       {0x14A, 0x17F},
                                       {0x2010, 0x2027},
                                       {0x2030, 0x2030},
                                       {0x2039, 0x203A},
                                       {0x20AC, 0x20AC},
                                       {0x2190, 0x2193},
                                       {0x2212, 0x2212},
                                       {0x2713, 0x2713}}};
  return font;
}

void apply_palette(gui::Style& s, const Palette& p) {
  s.text_override = p.text;
  s.noninteractive.border = {1, p.border};
  s.noninteractive.foreground = {1, p.text};
  s.inactive.fill = s.inactive.weak_fill = p.surface;
  // Hovered, pressed and open widgets share one fill, so pressing a hovered widget does not change
  // its background.
  for (gui::WidgetLook* look : {&s.hovered, &s.active, &s.open})
    look->fill = look->weak_fill = p.hover;
  for (gui::WidgetLook* look : {&s.inactive, &s.hovered, &s.active, &s.open}) {
    look->border = {0, gui::Colour::transparent()};
    look->foreground = {1, p.text};
    look->corner_radius = 7;
    // No expansion, so a widget keeps its painted size when the pointer enters it.
    look->expansion = 0;
  }
  s.window_stroke = {1, p.border};
  s.window_fill = s.panel_fill = p.bg;
  s.window_radius = s.menu_radius = 10;
  s.selection_fill = p.accent_soft;
  s.selection_stroke = {1, p.accent_text};
  s.hyperlink = p.accent_text;
  s.faint_bg = p.surface;
  s.extreme_bg = p.bg;
  s.item_spacing = {8, 8};
  s.button_padding = {12, 7};
  s.menu_margin = 6;
  // Scales the sizes already in the style, so this belongs once on a fresh style: a second call
  // would take 14 from 15 on to 16.
  for (float* size :
       {&s.text.small, &s.text.body, &s.text.button, &s.text.heading, &s.text.monospace})
    *size = text_size(*size);
}

void setup_fonts(gui::Context& context) {
  gui::FontDefinitions defs = gui::FontDefinitions::defaults();
  std::vector<std::string> fallback;
  for (const auto& [name, data] : fallback_fonts()) {
    defs.fonts[name] = data;
    fallback.push_back(name);
  }
  // The monospace family keeps its default fonts in front and only gains the fallbacks, whereas
  // the four families below are replaced as a whole.
  auto& mono = defs.families[gui::kMonospace];
  mono.insert(mono.end(), fallback.begin(), fallback.end());
  for (const FontRow& row : kFonts) {
    // All four entries come from the same variable font and differ only in the position on the
    // weight axis.
    defs.fonts[row.name] = gui::FontData::from_variable(inter_font(), row.wght);
    std::vector<std::string> family{row.name};
    family.insert(family.end(), fallback.begin(), fallback.end());
    defs.families[row.family] = std::move(family);
  }
  context.set_fonts(std::move(defs));
  apply_palette(context.style(gui::Theme::Light), kLightPalette);
  apply_palette(context.style(gui::Theme::Dark), kDarkPalette);
}

gui::FontSelection font_id(float size, Weight weight) {
  switch (weight) {
    case Weight::Medium:
      return {size, "medium"};
    case Weight::Semibold:
      return {size, "semibold"};
    case Weight::Bold:
      return {size, "bold"};
    // Regular leaves the switch and gets the proportional family, as would a value outside the
    // enum.
    case Weight::Regular:
      break;
  }
  return {size, gui::kProportional};
}

gui::TextRun styled_text(std::string_view text, float size, Weight weight, gui::Colour colour) {
  return {std::string(text), font_id(size, weight), colour};
}

// Takes over a string built for the call, which saves the copy that styled_text has to make from
// its view.
gui::TextRun styled_text_owned(std::string text, float size, Weight weight, gui::Colour colour) {
  return {std::move(text), font_id(size, weight), colour};
}

}  // namespace tarvix::desktop::ui
