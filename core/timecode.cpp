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

namespace {

// A size of the strip relative to the one stamped: the host's scale steps shrink it with the
// picture (3/4, 2/3, 1/2 and 1/3 of each side).
struct StripScale {
  std::size_t num, den;
};
constexpr StripScale kStripScales[] = {{1, 1}, {3, 4}, {2, 3}, {1, 2}, {1, 3}};

std::size_t scaled_down(std::size_t v, StripScale s) {
  return v * s.num / s.den;
}
std::size_t scaled_up(std::size_t v, StripScale s) {
  return (v * s.num + s.den - 1) / s.den;
}

// Reads the middle of each cell where the scale puts it: the middle 8 × 8 at full size, the
// same middle half of the smaller cells otherwise, with the thresholds on the mean.
std::optional<std::uint32_t> read_at_scale(std::span<const std::uint8_t> luma, std::size_t stride,
                                           std::size_t width, std::size_t height, StripScale s) {
  if (width < scaled_down(timecode_width, s) || height < scaled_down(timecode_height, s))
    return std::nullopt;
  const std::size_t row_begin = scaled_up(4, s), row_end = scaled_down(12, s);
  if (row_end <= row_begin) return std::nullopt;
  std::uint64_t bits = 0;  // 44 cells, first cell most significant
  for (std::size_t cell = 0; cell < timecode_cells; ++cell) {
    const std::size_t x_begin = scaled_up(cell * 16 + 4, s), x_end = scaled_down(cell * 16 + 12, s);
    if (x_end <= x_begin || x_end > stride || (row_end - 1) * stride + x_end > luma.size())
      return std::nullopt;
    unsigned sum = 0;
    for (std::size_t row = row_begin; row < row_end; ++row)
      for (std::size_t x = x_begin; x < x_end; ++x) sum += luma[row * stride + x];
    // Mean below 81 reads 0, from 176 on 1; in between the strip cannot be read (at full size:
    // sums below 5184 and from 11264 over 64 pixels).
    const unsigned pixels = static_cast<unsigned>((row_end - row_begin) * (x_end - x_begin));
    unsigned bit;
    if (sum * 64 < 5184 * pixels)
      bit = 0;
    else if (sum * 64 >= 11264 * pixels)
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

}  // namespace

std::optional<std::uint32_t> read_timecode(std::span<const std::uint8_t> luma, std::size_t stride,
                                           std::size_t width, std::size_t height) {
  // At full size first; a picture the host has scaled down carries a smaller strip, which the
  // sync pattern and the CRC tell apart from anything else.
  for (const StripScale& s : kStripScales) {
    if (auto v = read_at_scale(luma, stride, width, height, s)) return v;
  }
  return std::nullopt;
}

}  // namespace tarvix::core
