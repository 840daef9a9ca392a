/*
 * Writes pictures to a temporary folder with write_png_file and window_photo, then decodes the
 * files to compare size, format and pixels. Failures are checked through the texts they return or
 * leave behind, and window_photo also through the callback that closes the window.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <spng.h>

#include "desktop/script_png.hpp"
#include "tests/support/child.hpp"
#include "tests/support/paths_picture.hpp"

namespace tarvix::desktop {
namespace {

using testing::DecodedPng;

// A failed decode is recorded and an empty picture returned, so the caller's comparisons fail
// instead of reading an empty optional.
DecodedPng decode(const std::string& bytes) {
  auto png = testing::decode_png(bytes);
  EXPECT_TRUE(png);
  return png.value_or(DecodedPng{});
}

TEST(ScriptPng, WritesRgbaEightBitsThatReadBackUnchanged) {
  testing::TempDir dir;
  std::vector<std::uint8_t> pixels;
  // Unequal sides and a different formula for each channel expose swapped sizes or channels; pixel
  // 1 is 11, 254, 3, 8.
  for (std::uint32_t i = 0; i < 7 * 3; ++i) {
    pixels.insert(pixels.end(),
                  {static_cast<std::uint8_t>(i * 11), static_cast<std::uint8_t>(255 - i),
                   static_cast<std::uint8_t>(i * 3), static_cast<std::uint8_t>(i * 7 + 1)});
  }
  // Replaces a file that is there.
  { std::ofstream(dir / "a.png") << "old content that is longer than nothing"; }
  ASSERT_TRUE(write_png_file(dir / "a.png", 7, 3, pixels));
  DecodedPng png = decode(testing::read_file(dir / "a.png"));
  EXPECT_EQ(png.header.width, 7u);
  EXPECT_EQ(png.header.height, 3u);
  EXPECT_EQ(png.header.bit_depth, 8);
  EXPECT_EQ(png.header.color_type, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
  EXPECT_EQ(png.rgba, pixels);
}

TEST(ScriptPng, FailuresAreTexts) {
  testing::TempDir dir;
  // These 16 bytes fit 2 x 2 pixels, so the first call can fail only on the folder. A 3 x 2
  // picture needs 24 and must be refused.
  std::vector<std::uint8_t> pixels(4 * 4, 0);
  auto no_folder = write_png_file(dir / "no" / "a.png", 2, 2, pixels);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error(), "No such file or directory");
  auto short_pixels = write_png_file(dir / "b.png", 3, 2, pixels);
  ASSERT_FALSE(short_pixels);
  EXPECT_FALSE(short_pixels.error().empty());
  EXPECT_FALSE(write_png_file(dir / "c.png", 0, 0, {}));
}

TEST(ScriptPng, WindowPhotoSavesAndClosesAndClosesAlsoOnFailure) {
  testing::TempDir dir;
  // Red is in the lowest byte and alpha in the highest: 0x80FF0001 is written as 01 00 FF 80.
  WindowPicture picture{2, 1, {0x80FF0001u, 0x11223344u}};
  int closed = 0;
  std::ostringstream out;
  window_photo(
      dir / "v.png", picture, [&] { ++closed; }, out);
  EXPECT_EQ(out.str(), "ventana guardada en " + (dir / "v.png").string() + "\n");
  // This has to come before the failing call below, whose text outlives the call.
  EXPECT_EQ(window_photo_failure(), std::nullopt);
  EXPECT_EQ(closed, 1);
  DecodedPng png = decode(testing::read_file(dir / "v.png"));
  EXPECT_EQ(png.rgba, (std::vector<std::uint8_t>{0x01, 0x00, 0xFF, 0x80, 0x44, 0x33, 0x22, 0x11}));

  // The failure names the file and is kept for the program's end, which it makes a failure.
  std::ostringstream out2;
  window_photo(
      dir / "falta" / "v.png", picture, [&] { ++closed; }, out2);
  EXPECT_EQ(out2.str(), "");
  EXPECT_EQ(window_photo_failure(), "no se ha podido guardar la ventana en " +
                                        (dir / "falta" / "v.png").string() +
                                        ": No such file or directory");
  EXPECT_EQ(closed, 2);
}

}  // namespace
}  // namespace tarvix::desktop
