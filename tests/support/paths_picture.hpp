// Reading back the pictures that sessions save: PNG decoding, grey levels, and how far a lossy
// picture lies from the one that was drawn.
#pragma once

#include <spng.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvix::testing {

struct DecodedPng {
  spng_ihdr header{};
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // four bytes a pixel, rows from the top
};

// The PNG in `bytes` as 8-bit RGBA; nothing when it does not decode.
std::optional<DecodedPng> decode_png(const std::string& bytes);

// One grey byte a pixel (integer BT.601 luma) from 4-byte pixels whose red, green and blue sit at
// `r`, `g` and `b` (RGBA: 0, 1, 2; BGRA: 2, 1, 0).
std::vector<std::uint8_t> grey_plane(std::span<const std::uint8_t> pixels, std::size_t r,
                                     std::size_t g, std::size_t b);

// Mean absolute difference of two grey planes of `width` × `height` over the rows from
// `first_row` down.
double mean_grey_difference(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
                            std::size_t width, std::size_t height, std::size_t first_row = 0);

}  // namespace tarvix::testing
