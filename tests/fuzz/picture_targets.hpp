// The checks that the fuzz targets of the brand pictures' PNG decoding and of the icons' path
// texts run on one input. The GCC test build runs the same checks on the seed inputs and on
// every input that once made a target fail.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "desktop/ui/brand.hpp"
#include "tests/fuzz/targets.hpp"

namespace tarvix::fuzz {

// A decoded picture has four bytes a pixel, and scales to a picture whose pixels all come
// from it, at the sizes the window asks for.
inline void check_brand_png(const std::uint8_t* data, std::size_t size) {
  auto picture = desktop::ui::decode_brand_png(std::span<const unsigned char>(data, size));
  if (!picture) {
    require(!picture.error().empty());
    return;
  }
  require(picture->rgba.size() == std::size_t(picture->width) * picture->height * 4);
  for (float pixels_per_point : {1.0f, 2.5f}) {
    const auto scaled = desktop::ui::scale_brand_picture(*picture, pixels_per_point, 20);
    require(scaled.width <= picture->width && scaled.height <= picture->height);
    require(scaled.rgba.size() == std::size_t(scaled.width) * scaled.height * 4);
  }
}

// A path text that parses gives sub-paths of two finite points or more, the same ones each
// time; one that does not gives no shapes.
inline void check_path_icon(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = desktop::ui::parse_svg_path(text);
  const auto shapes = desktop::ui::svg_path_to_shapes(text);
  if (!parsed) {
    require(!parsed.error().empty() && shapes.empty());
    return;
  }
  require(*parsed == shapes);
  for (const auto& sub : *parsed) {
    require(sub.points.size() >= 2);
    for (const auto& p : sub.points) require(std::isfinite(p.x) && std::isfinite(p.y));
  }
}

}  // namespace tarvix::fuzz
