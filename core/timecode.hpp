// The time-code strip: 44 black and white 16 × 16 cells at the top left of a picture that
// carry a 32-bit value (sync 1010, the value, a CRC-8) through conversion and coding.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace tarvix::core {

inline constexpr std::size_t timecode_cells = 44;
inline constexpr std::size_t timecode_width = 704;
inline constexpr std::size_t timecode_height = 16;

// CRC-8, polynomial 0x07, initial 0xA5, over the value's bytes from the most significant.
std::uint8_t timecode_crc(std::uint32_t value);
// The 44 cell values (0 or 1).
std::array<std::uint8_t, timecode_cells> timecode_bits(std::uint32_t value);
// Paints the strip into a BGRA picture of at least 704 × 16; smaller pictures stay untouched.
void stamp_timecode(std::span<std::uint8_t> bgra, std::size_t stride, std::size_t width,
                    std::size_t height, std::uint32_t value);
// The value read back from a luma plane, or nothing (too small, unreadable, damaged). The
// strip is also read where a picture scaled down by one of the video pipeline's scale steps
// carries it.
std::optional<std::uint32_t> read_timecode(std::span<const std::uint8_t> luma, std::size_t stride,
                                           std::size_t width, std::size_t height);

}  // namespace tarvix::core
