#include "core/timecode.hpp"

#include <cstring>

namespace tarvix::core {
namespace {

constexpr std::array<std::uint8_t, 256> crc_table = [] {
  std::array<std::uint8_t, 256> t{};
  for (int i = 0; i < 256; ++i) {
    std::uint8_t c = static_cast<std::uint8_t>(i);
    for (int b = 0; b < 8; ++b)
      c = static_cast<std::uint8_t>((c & 0x80) ? (c << 1) ^ 0x07 : c << 1);
    t[static_cast<std::size_t>(i)] = c;
  }
  return t;
}();

}  // namespace

std::uint8_t timecode_crc(std::uint32_t value) {
  std::uint8_t crc = 0xA5;
  for (int shift = 24; shift >= 0; shift -= 8)
    crc = crc_table[static_cast<std::uint8_t>(crc ^ static_cast<std::uint8_t>(value >> shift))];
  return crc;
}

std::array<std::uint8_t, timecode_cells> timecode_bits(std::uint32_t value) {
  std::array<std::uint8_t, timecode_cells> bits{1, 0, 1, 0};
  for (int i = 0; i < 32; ++i) bits[4 + static_cast<std::size_t>(i)] = (value >> (31 - i)) & 1;
  const std::uint8_t crc = timecode_crc(value);
  for (int i = 0; i < 8; ++i) bits[36 + static_cast<std::size_t>(i)] = (crc >> (7 - i)) & 1;
  return bits;
}

void stamp_timecode(std::span<std::uint8_t> bgra, std::size_t stride, std::size_t width,
                    std::size_t height, std::uint32_t value) {
  if (width < timecode_width || height < timecode_height) return;
  if (stride < timecode_width * 4 ||
      bgra.size() < stride * (timecode_height - 1) + timecode_width * 4)
    return;
  const auto bits = timecode_bits(value);
  for (std::size_t row = 0; row < timecode_height; ++row) {
    std::uint8_t* p = bgra.data() + row * stride;
    for (std::size_t cell = 0; cell < timecode_cells; ++cell) {
      const std::uint8_t shade = bits[cell] ? 255 : 0;
      for (std::size_t x = 0; x < 16; ++x) {
        std::uint8_t* px = p + (cell * 16 + x) * 4;
        px[0] = px[1] = px[2] = shade;
        px[3] = 255;
      }
    }
  }
}

std::optional<std::uint32_t> read_timecode(std::span<const std::uint8_t> luma, std::size_t stride,
                                           std::size_t width, std::size_t height) {
  if (width < timecode_width || height < timecode_height) return std::nullopt;
  if (stride < timecode_width || luma.size() < stride * 11 + timecode_width) return std::nullopt;
  std::uint64_t bits = 0;  // 44 cells, first cell most significant
  for (std::size_t cell = 0; cell < timecode_cells; ++cell) {
    unsigned sum = 0;
    for (std::size_t row = 4; row < 12; ++row)
      for (std::size_t x = cell * 16 + 4; x < cell * 16 + 12; ++x) sum += luma[row * stride + x];
    unsigned bit;
    if (sum < 5184)
      bit = 0;
    else if (sum >= 11264)
      bit = 1;
    else
      return std::nullopt;
    bits = (bits << 1) | bit;
  }
  if ((bits >> 40) != 0b1010) return std::nullopt;
  const auto value = static_cast<std::uint32_t>(bits >> 8);
  const auto crc = static_cast<std::uint8_t>(bits & 0xFF);
  if (timecode_crc(value) != crc) return std::nullopt;
  return value;
}

}  // namespace tarvix::core
