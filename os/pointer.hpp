// The pointer: its position, whether it shows, and its picture drawn over a plain background.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::os {

// A cursor: an identity that changes whenever the pointer's picture changes; 0 is none.
using CursorHandle = std::uint64_t;

struct CursorInfo {
  std::int32_t x = 0, y = 0;  // the hot spot in virtual-screen pixels
  bool showing = true;
  CursorHandle cursor = 0;
};

struct IconInfo {
  std::uint32_t hot_x = 0, hot_y = 0;
  bool has_color = true;  // a colour picture; otherwise a mask of twice the height
  // Width and height of the colour (or mask) bitmap; none when it cannot be read.
  std::optional<std::pair<std::int32_t, std::int32_t>> bitmap;
};

// Used by one thread at a time.
class PointerSystem {
 public:
  virtual ~PointerSystem() = default;
  // None when the pointer cannot be read.
  virtual std::optional<CursorInfo> get_cursor_info() = 0;
  virtual std::optional<IconInfo> get_icon_info(CursorHandle cursor) = 0;
  // The cursor drawn at (0, 0) in width x height over a background whose bytes are all `fill`:
  // width x height x 4 bytes, rows top-down, blue, green, red and an unused byte per pixel.
  virtual std::optional<std::vector<std::uint8_t>> render_cursor(CursorHandle cursor,
                                                                 std::uint32_t width,
                                                                 std::uint32_t height,
                                                                 std::uint8_t fill) = 0;
};

// The pointer of the display named by DISPLAY, through XFixes.
std::expected<std::unique_ptr<PointerSystem>, std::string> x11_pointer_system();

}  // namespace tarvix::os
