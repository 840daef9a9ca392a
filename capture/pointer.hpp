// The pointer's position, visibility and picture.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/capture_platform.hpp"
#include "os/pointer.hpp"

namespace tarvix::capture {

// Straight-alpha RGBA from the cursor drawn over black (`black`) and over white (`white`),
// both width x height x 4 bytes of blue, green, red and an ignored byte.
std::vector<std::uint8_t> shape_from_renderings(std::span<const std::uint8_t> black,
                                                std::span<const std::uint8_t> white,
                                                std::uint32_t width, std::uint32_t height);

// One reading. A shape comes only when the cursor differs from `last`, which then becomes it;
// none when the pointer cannot be read.
std::optional<core::PointerState> read_pointer(os::PointerSystem& system,
                                               std::optional<os::CursorHandle>& last);

}  // namespace tarvix::capture
