#include "desktop/gui/fonts.hpp"

#include <filesystem>
#include <system_error>

#include "os/utf.hpp"

namespace tarvix::desktop::gui {

std::string_view drawable_text(std::string_view text, std::string& scratch) {
  // Every letter of U+1F000–U+1FFFF starts with these two bytes in UTF-8.
  constexpr std::string_view kLead = "\xF0\x9F";
  std::size_t at = text.find(kLead);
  if (at == std::string_view::npos) return text;
  scratch.assign(text.substr(0, at));
  auto continuation = [](char b) { return (static_cast<unsigned char>(b) & 0xC0) == 0x80; };
  while (at < text.size()) {
    if (text.substr(at, 2) == kLead && at + 3 < text.size() && continuation(text[at + 2]) &&
        continuation(text[at + 3])) {
      const char32_t c = kAliasedFirst | ((static_cast<unsigned char>(text[at + 2]) & 0x3F) << 6) |
                         (static_cast<unsigned char>(text[at + 3]) & 0x3F);
      os::append_utf8(glyph_alias(c), scratch);
      at += 4;
    } else {
      scratch.push_back(text[at++]);
    }
  }
  return scratch;
}

FontData FontData::from_variable(const VariableFont& font, float wght) {
  FontData data;
  data.ranges = font.ranges;
  for (auto& [weight, bytes] : font.instances)
    if (weight == wght) data.bytes = bytes;
  return data;
}

FontDefinitions FontDefinitions::defaults() {
  FontDefinitions d;
  // The system's DejaVu Sans covers Greek and Cyrillic, which texts from outside may carry.
  const char* dejavu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
  std::error_code ec;
  auto& proportional = d.families[kProportional];
  if (std::filesystem::exists(dejavu, ec)) {
    FontData data;
    data.path = dejavu;
    // Each range is baked in every size of every family: only what Inter's subset lacks and
    // names from outside may well hold (Greek, basic Cyrillic, arrows), and ASCII for when the
    // program's own font is not registered.
    data.ranges = {{0x20, 0x7E}, {0x370, 0x3FF}, {0x400, 0x45F}, {0x2190, 0x21FF}};
    d.fonts["dejavu-sans"] = data;
    proportional.push_back("dejavu-sans");
  }
  const char* dejavu_mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
  if (std::filesystem::exists(dejavu_mono, ec)) {
    FontData data;
    data.path = dejavu_mono;
    data.ranges = {{0x20, 0x7E}};
    d.fonts["dejavu-sans-mono"] = data;
    d.families[kMonospace] = {"dejavu-sans-mono"};
  }
  return d;
}

}  // namespace tarvix::desktop::gui
