#include "desktop/gui/fonts.hpp"

#include <filesystem>
#include <system_error>

namespace tarvix::desktop::gui {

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
