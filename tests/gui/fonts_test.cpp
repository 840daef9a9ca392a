// The fonts the program carries, read as the toolkit's rasteriser reads them.
#include <gtest/gtest.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <fmt/format.h>

#include <string>

#include "desktop/ui/fonts.hpp"

namespace tarvix::desktop::ui {
namespace {

// Opens each weight from memory and looks up every code point in the ranges, both ends included;
// glyph index 0 means the font lacks it.
TEST(Fonts, InterHoldsEveryLetterItsRangesClaimInEachWeight) {
  FT_Library library = nullptr;
  ASSERT_EQ(FT_Init_FreeType(&library), 0);
  const gui::VariableFont& inter = inter_font();
  ASSERT_EQ(inter.instances.size(), 4u);
  for (const auto& [weight, bytes] : inter.instances) {
    FT_Face face = nullptr;
    // FreeType reads the bytes in place without copying them, so they must outlive the face.
    ASSERT_EQ(FT_New_Memory_Face(library, bytes.data(), static_cast<FT_Long>(bytes.size()), 0,
                                 &face),
              0)
        << weight;
    // Gathers all the gaps, so one failure lists every missing letter of that weight.
    std::string missing;
    for (auto [first, last] : inter.ranges)
      for (char32_t c = first; c <= last; ++c)
        if (FT_Get_Char_Index(face, c) == 0) missing += fmt::format(" U+{:04X}", unsigned(c));
    EXPECT_EQ(missing, "") << weight;
    // Each face goes before the library that owns it.
    FT_Done_Face(face);
  }
  FT_Done_FreeType(library);
}

}  // namespace
}  // namespace tarvix::desktop::ui
