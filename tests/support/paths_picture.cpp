/*
 * Decodes PNG bytes to RGBA with libspng, reduces four-byte pixels to one grey byte each, and
 * averages the distance between two grey planes. The planes are bare byte arrays, so the caller
 * carries width and height over to the comparison.
 */
#include "tests/support/paths_picture.hpp"

#include <cstdlib>
#include <memory>

namespace tarvix::testing {

std::optional<DecodedPng> decode_png(const std::string& bytes) {
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  if (!ctx) return std::nullopt;
  DecodedPng out;
  std::size_t size = 0;
  if (spng_set_png_buffer(ctx.get(), bytes.data(), bytes.size()) != 0 ||
      spng_get_ihdr(ctx.get(), &out.header) != 0 ||
      spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size) != 0)
    return std::nullopt;
  out.rgba.resize(size);
  if (spng_decode_image(ctx.get(), out.rgba.data(), size, SPNG_FMT_RGBA8, 0) != 0)
    return std::nullopt;
  out.width = out.header.width;
  out.height = out.header.height;
  return out;
}

std::vector<std::uint8_t> grey_plane(std::span<const std::uint8_t> pixels, std::size_t r,
                                     std::size_t g, std::size_t b) {
  std::vector<std::uint8_t> grey(pixels.size() / 4);
  for (std::size_t i = 0; i < grey.size(); ++i) {
    const std::uint8_t* p = &pixels[i * 4];
    // The weights add up to 256, so white stays 255 and nothing overflows the byte; 128 rounds to
    // nearest. Pure red gives (77 * 255 + 128) >> 8 = 77.
    grey[i] = static_cast<std::uint8_t>((77u * p[r] + 150u * p[g] + 29u * p[b] + 128u) >> 8);
  }
  return grey;
}

double mean_grey_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                            std::size_t width, std::size_t height, std::size_t first_row) {
  // Short planes or an empty row range score 255, the largest possible difference, so bad input
  // cannot pass for a close match.
  if (first_row >= height || a.size() < width * height || b.size() < width * height) return 255;
  std::uint64_t sum = 0;
  for (std::size_t i = first_row * width; i < width * height; ++i)
    sum += static_cast<std::uint64_t>(std::abs(int{a[i]} - int{b[i]}));
  return static_cast<double>(sum) / static_cast<double>((height - first_row) * width);
}

}  // namespace tarvix::testing
