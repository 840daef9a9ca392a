/*
 * Checks that the built-in brand pictures decode to their expected sizes and RGBA pixels, that
 * other input is refused with a set message, and that shrinking averages whole square blocks of
 * pixels. The refusal and limit tests make their own PNG bytes in memory with encode(), so those
 * cases need no files. Decoding yields a picture or an error text, and the scaling tests feed
 * decoded or hand-written pictures to scale_brand_picture().
 */
#include <gtest/gtest.h>

#include <spng.h>

#include <vector>

#include "desktop/ui/brand.hpp"

namespace tarvix::desktop::ui {
namespace {

TEST(BrandPictures, DecodeToTheirSizes) {
  struct Case {
    const char* name;
    std::span<const unsigned char> png;
    std::uint32_t width, height;
  };
  const Case cases[] = {{"logotipo", logo_png(), 2398, 584},
                        {"logotipo-oscuro", logo_dark_png(), 2398, 584},
                        {"isologo", isologo_png(), 64, 64},
                        {"icono", app_icon_png(), 256, 256}};
  for (const Case& c : cases) {
    auto picture = decode_brand_png(c.png);
    // Stops the test here, since reading the size of a failed result would be undefined; error()
    // is only evaluated when the check fails.
    ASSERT_TRUE(picture) << c.name << ": " << picture.error();
    EXPECT_EQ(picture->width, c.width) << c.name;
    EXPECT_EQ(picture->height, c.height) << c.name;
    // Four bytes a pixel with no row padding: the 64 × 64 picture holds 16384 bytes. The cast
    // makes the product a size_t before it can wrap in 32 bits.
    EXPECT_EQ(picture->rgba.size(), std::size_t(c.width) * c.height * 4) << c.name;
  }
  for (bool screens : {false, true}) {
    for (int size : kIconSizes) {
      auto picture = decode_brand_png(icon_png(size, screens));
      ASSERT_TRUE(picture) << size;
      EXPECT_EQ(picture->width, std::uint32_t(size));
      EXPECT_EQ(picture->height, std::uint32_t(size));
    }
  }
  // The two groups differ by the badge; the isologo is the 64-pixel icon.
  EXPECT_NE(decode_brand_png(icon_png(64, false))->rgba,
            decode_brand_png(icon_png(64, true))->rgba);
  EXPECT_TRUE(std::ranges::equal(isologo_png(), icon_png(64, false)));
}

// Builds an 8-bit PNG in memory. The pixels must already be laid out as colour_type says, w × h ×
// channels bytes, because SPNG_FMT_PNG makes the encoder take them as they are.
std::vector<unsigned char> encode(std::uint32_t w, std::uint32_t h, std::uint8_t colour_type,
                                  const std::vector<unsigned char>& pixels) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = colour_type;
  spng_set_ihdr(ctx, &ihdr);
  spng_encode_image(ctx, pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  std::size_t size = 0;
  int err = 0;
  auto* buffer = static_cast<unsigned char*>(spng_get_png_buffer(ctx, &size, &err));
  std::vector<unsigned char> out(buffer, buffer + size);
  // The caller owns the buffer that spng_get_png_buffer hands over, so freeing the context would
  // not release it; the bytes are copied to out first.
  std::free(buffer);
  spng_ctx_free(ctx);
  return out;
}

TEST(BrandPictures, RefuseWhatIsNotAnRgbaPng) {
  std::vector<unsigned char> garbage{1, 2, 3, 4, 5};
  EXPECT_EQ(decode_brand_png(garbage).error(), "the brand pictures are valid PNG files");
  // One byte a pixel, so 2 × 2 takes four. This is a valid PNG, refused for its colour type and
  // not for its contents.
  auto grey = encode(2, 2, SPNG_COLOR_TYPE_GRAYSCALE, {0, 50, 100, 150});
  EXPECT_EQ(decode_brand_png(grey).error(), "the brand pictures are in colour");
}

TEST(BrandPictures, RefuseSidesOverTheLimit) {
  struct Case {
    std::uint32_t width, height;
    bool decodes;
  };
  // The limit itself is accepted and one more is refused, on each side separately. Keeping the
  // other side at 1 holds the pixels to about 32 KB.
  const Case cases[] = {{kBrandPictureSide, 1, true},
                        {1, kBrandPictureSide, true},
                        {kBrandPictureSide + 1, 1, false},
                        {1, kBrandPictureSide + 1, false}};
  for (const Case& c : cases) {
    auto png = encode(c.width, c.height, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA,
                      std::vector<unsigned char>(std::size_t(c.width) * c.height * 4, 200));
    auto picture = decode_brand_png(png);
    EXPECT_EQ(picture.has_value(), c.decodes) << c.width << " × " << c.height;
    if (!c.decodes) {
      EXPECT_EQ(picture.error(), "the brand pictures are at most 8192 pixels on a side");
    }
  }
}

TEST(BrandPictures, ScaleByWholeBlocks) {
  auto logo = *decode_brand_png(logo_png());
  auto iso = *decode_brand_png(isologo_png());
  struct Case {
    const gui::Picture* picture;
    float ppp, height;
    std::uint32_t width_out, height_out;
  };
  // The block side is the picture's height over height × ppp, rounded down, and the leftover edge
  // is dropped. For the logo, 584 / 34 gives 17, so 2398 / 17 = 141 and 584 / 17 = 34; at ppp 2,
  // 584 / 68 gives 8, so 299 × 73. A ppp of 0.5 counts as 1, and asking for 80 pixels from 64
  // keeps the picture's own size.
  const Case cases[] = {{&logo, 1, 34, 141, 34},
                        {&logo, 2, 34, 299, 73},
                        {&iso, 1, 20, 21, 21},
                        {&iso, 0.5f, 20, 21, 21},
                        {&iso, 4, 20, 64, 64}};
  for (const Case& c : cases) {
    auto scaled = scale_brand_picture(*c.picture, c.ppp, c.height);
    EXPECT_EQ(scaled.width, c.width_out) << c.ppp << " " << c.height;
    EXPECT_EQ(scaled.height, c.height_out) << c.ppp << " " << c.height;
  }
}

TEST(BrandPictures, BlocksAverageColourByAlpha) {
  // A 2 × 2 block: opaque red, half-transparent blue, two transparent pixels of any colour.
  gui::Picture p{2, 2, {255, 0, 0, 255, 0, 0, 255, 128, 9, 9, 9, 0, 7, 7, 7, 0}};
  auto s = scale_brand_picture(p, 1, 1);
  ASSERT_EQ(s.width, 1u);
  ASSERT_EQ(s.rgba.size(), 4u);
  // Colours are weighted by alpha, whose sum is 255 + 128 = 383: red is 169 and blue 85. The
  // transparent pixels' 9s and 7s add nothing, but they count in the alpha average, 383 / 4 = 95.
  EXPECT_EQ(s.rgba[0], 255 * 255 / 383);
  EXPECT_EQ(s.rgba[1], 0);
  EXPECT_EQ(s.rgba[2], 255 * 128 / 383);
  EXPECT_EQ(s.rgba[3], 383 / 4);
  // With every alpha at zero there is no weight to divide by; the result must be plain transparent
  // black.
  gui::Picture clear{2, 2, std::vector<unsigned char>(16, 0)};
  EXPECT_EQ(scale_brand_picture(clear, 1, 1).rgba, (std::vector<unsigned char>{0, 0, 0, 0}));
}

}  // namespace
}  // namespace tarvix::desktop::ui
