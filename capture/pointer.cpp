/*
 * Reads the pointer and recovers its picture, with transparency, from two opaque drawings of the
 * cursor. read_pointer asks for the drawings and shape_from_renderings compares them pixel by
 * pixel. The caller's `last` links one reading to the next.
 */
#include "capture/pointer.hpp"

#include <algorithm>

namespace tarvix::capture {

std::vector<std::uint8_t> shape_from_renderings(std::span<const std::uint8_t> black,
                                                std::span<const std::uint8_t> white,
                                                std::uint32_t width, std::uint32_t height) {
  std::size_t pixels = static_cast<std::size_t>(width) * height;
  std::vector<std::uint8_t> rgba(pixels * 4, 0);
  for (std::size_t i = 0; i < pixels; ++i) {
    const std::uint8_t* k = &black[i * 4];
    const std::uint8_t* w = &white[i * 4];
    std::uint8_t* out = &rgba[i * 4];
    if (w[0] < k[0] || w[1] < k[1] || w[2] < k[2]) {
      // An inverting pixel has no colour of its own.
      out[0] = out[1] = out[2] = 0x80;
      out[3] = 0xFF;
      continue;
    }
    // White adds 255 - alpha to what black shows, so the difference gives alpha. With k = 64 and w
    // = 191 in each channel, d is 127, alpha 128 and the colour 64 * 255 / 128 = 127.
    int d = std::max({w[0] - k[0], w[1] - k[1], w[2] - k[2]});
    // Fully transparent: the pixel stays all zero, and the division by alpha below never sees
    // zero.
    if (d == 255) continue;
    unsigned alpha = 255u - static_cast<unsigned>(d);
    auto channel = [&](std::uint8_t c) {
      return static_cast<std::uint8_t>(std::min(c * 255u / alpha, 255u));
    };
    out[0] = channel(k[2]);
    out[1] = channel(k[1]);
    out[2] = channel(k[0]);
    out[3] = static_cast<std::uint8_t>(alpha);
  }
  return rgba;
}

std::optional<core::PointerState> read_pointer(os::PointerSystem& system,
                                               std::optional<os::CursorHandle>& last) {
  auto info = system.get_cursor_info();
  if (!info) return std::nullopt;
  core::PointerState state;
  state.x = info->x;
  state.y = info->y;
  state.visible = info->showing;
  if (info->cursor == 0 || !info->showing || last == info->cursor) return state;
  auto icon = system.get_icon_info(info->cursor);
  if (!icon || !icon->bitmap) return state;
  std::int32_t width = icon->bitmap->first;
  // A cursor without colour stacks its two masks in one bitmap, so 32 x 64 means a 32 x 32
  // picture.
  std::int32_t height = icon->has_color ? icon->bitmap->second : icon->bitmap->second / 2;
  if (width < 1 || width > 64 || height < 1 || height > 64) return state;
  auto w = static_cast<std::uint32_t>(width), h = static_cast<std::uint32_t>(height);
  auto black = system.render_cursor(info->cursor, w, h, 0);
  if (!black) return state;
  auto white = system.render_cursor(info->cursor, w, h, 255);
  if (!white) return state;
  core::PointerShape shape;
  shape.rgba = shape_from_renderings(*black, *white, w, h);
  shape.width = static_cast<std::uint16_t>(w);
  shape.height = static_cast<std::uint16_t>(h);
  shape.hot_x = static_cast<std::uint16_t>(icon->hot_x & 0xFFFF);
  shape.hot_y = static_cast<std::uint16_t>(icon->hot_y & 0xFFFF);
  state.shape = std::move(shape);
  // Set only once the shape is complete, so a reading that failed earlier tries the same cursor
  // again.
  last = info->cursor;
  return state;
}

}  // namespace tarvix::capture
