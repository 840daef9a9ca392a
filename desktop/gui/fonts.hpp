// Fonts of the window toolkit: fonts registered by name (an instance of a variable font on its
// "wght" axis), families as ordered lists of names with fallback, and text runs.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "desktop/gui/geometry.hpp"

namespace tarvix::desktop::gui {

// A variable font as the program carries it: its instances along the "wght" axis, each a
// whole font file (made at build time; the toolkit's rasteriser reads static instances).
struct VariableFont {
  std::vector<std::pair<float, std::span<const unsigned char>>> instances;
  // Unicode ranges the font covers, as pairs of first and last code points.
  std::vector<std::pair<char32_t, char32_t>> ranges;
};

// One registered font: a file's bytes (held elsewhere for the whole process), or a file on
// the disk read when the fonts are built, with the code points it is asked for.
struct FontData {
  std::span<const unsigned char> bytes;
  std::string path;
  std::vector<std::pair<char32_t, char32_t>> ranges;
  // A fallback that looks the same in every family (one weight only): baked once per size and
  // lent to each family that lists it after a font of its own, which keeps the atlas small.
  bool lent = false;
  // The font of that variable font at a weight; the weight must be one of its instances.
  static FontData from_variable(const VariableFont& font, float wght);
};

// The toolkit keys its glyphs by 16-bit code points, so the letters of U+1F000–U+1FFFF (the
// emoji) are baked and drawn at an alias in the Private Use Area: U+E000 plus their low 12 bits,
// as the fonts made at build time map them too. Ranges are declared with the real code points.
inline constexpr char32_t kAliasedFirst = 0x1F000, kAliasedLast = 0x1FFFF, kAliasBase = 0xE000;
constexpr char32_t glyph_alias(char32_t c) {
  return c >= kAliasedFirst && c <= kAliasedLast ? kAliasBase + (c - kAliasedFirst) : c;
}
// The text as the toolkit lays it out: `text` itself when it holds no aliased letter (the
// usual case, without a copy), else `scratch` holding it with each at its alias.
std::string_view drawable_text(std::string_view text, std::string& scratch);

// The default proportional family, which every text without a family of its own uses.
inline constexpr const char* kProportional = "";
// The toolkit's fixed-width family (keys and codes that are read out character by character).
inline constexpr const char* kMonospace = "monospace";

struct FontDefinitions {
  std::map<std::string, FontData> fonts;
  // Family name to font names, first choice first.
  std::map<std::string, std::vector<std::string>> families;
  // The toolkit's own: the fallback fonts of the system under the default family.
  static FontDefinitions defaults();
};

// A font selection: a size in points and a family.
struct FontSelection {
  float size = 14;
  std::string family = kProportional;
};

// A run of text with an explicit size, family and colour; wrapping off unless a width is set.
struct TextRun {
  std::string text;
  FontSelection font;
  Colour colour;
};

}  // namespace tarvix::desktop::gui
