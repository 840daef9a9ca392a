// Decoding and scaling of the brand pictures, apart from the window so that it links alone.
#include "desktop/ui/brand.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include <spng.h>

namespace tarvix::desktop::ui {

std::expected<gui::Picture, std::string> decode_brand_png(std::span<const unsigned char> png) {
  // The deleter frees the decoder on each of the early returns below.
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  // The error texts state the condition that was not met: this one means that memory ran out.
  if (!ctx) return std::unexpected("the brand pictures fit in memory");
  spng_ihdr ihdr{};
  if (spng_set_png_buffer(ctx.get(), png.data(), png.size()) != 0 ||
      spng_get_ihdr(ctx.get(), &ihdr) != 0)
    return std::unexpected("the brand pictures are valid PNG files");
  // Greyscale, palette and 16-bit files are refused too, under the same text.
  if (ihdr.color_type != SPNG_COLOR_TYPE_TRUECOLOR_ALPHA || ihdr.bit_depth != 8)
    return std::unexpected("the brand pictures are in colour");
  // The header alone would otherwise have the pixels allocated, up to 16 GiB, before any is read.
  if (ihdr.width > kBrandPictureSide || ihdr.height > kBrandPictureSide)
    return std::unexpected("the brand pictures are at most 8192 pixels on a side");
  std::size_t size = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0)
    return std::unexpected("the brand pictures are valid PNG files");
  gui::Picture picture;
  picture.width = ihdr.width;
  picture.height = ihdr.height;
  // Running out of memory becomes an error value like the other failures, so this exception does
  // not reach the caller.
  try {
    picture.rgba.resize(size);
  } catch (const std::bad_alloc&) {
    return std::unexpected("the brand pictures fit in memory");
  }
  if (spng_decode_image(ctx.get(), picture.rgba.data(), size, SPNG_FMT_RGBA8, 0) != 0)
    return std::unexpected("the brand pictures are valid PNG files");
  return picture;
}

gui::Picture scale_brand_picture(const gui::Picture& picture, float pixels_per_point,
                                 float height_points) {
  // A density below 1 counts as 1, so the picture is not shrunk below its height in points.
  auto target =
      static_cast<std::uint32_t>(std::ceil(std::max(pixels_per_point, 1.0f) * height_points));
  // Rounded down, so the result is not lower than the target unless the source already was. With
  // height 64, density 1.5 and 20 points, the target is 30 and k is 2, giving 32 rows. A target of
  // 0 keeps the full size.
  std::uint32_t k = std::max<std::uint32_t>(target ? picture.height / target : 1, 1);
  gui::Picture out;
  // Columns and rows that do not fill a block are dropped at the right and bottom: 64 with k = 3
  // gives 21 and leaves one out.
  out.width = picture.width / k;
  out.height = picture.height / k;
  out.rgba.resize(std::size_t(out.width) * out.height * 4);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      // 64 bits wide, as a colour sum grows by up to 255 * 255 per pixel and would pass 32 bits in
      // a block of 258 by 258.
      std::uint64_t a = 0, r = 0, g = 0, b = 0;
      for (std::uint32_t dy = 0; dy < k; ++dy) {
        for (std::uint32_t dx = 0; dx < k; ++dx) {
          const std::uint8_t* p =
              &picture.rgba[(std::size_t(y * k + dy) * picture.width + (x * k + dx)) * 4];
          a += p[3];
          r += std::uint64_t(p[0]) * p[3];
          g += std::uint64_t(p[1]) * p[3];
          b += std::uint64_t(p[2]) * p[3];
        }
      }
      std::uint8_t* q = &out.rgba[(std::size_t(y) * out.width + x) * 4];
      // Dividing by the alpha sum keeps clear pixels from darkening the edges: one opaque red
      // pixel among three clear ones gives red 255 with alpha 63. A wholly clear block has a sum
      // of 0 and becomes zeros.
      q[0] = static_cast<std::uint8_t>(a ? r / a : 0);
      q[1] = static_cast<std::uint8_t>(a ? g / a : 0);
      q[2] = static_cast<std::uint8_t>(a ? b / a : 0);
      q[3] = static_cast<std::uint8_t>(a / (std::uint64_t(k) * k));
    }
  }
  return out;
}

}  // namespace tarvix::desktop::ui
