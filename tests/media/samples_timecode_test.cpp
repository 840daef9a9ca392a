/*
 * Checks the sample statistics and the time-code strip against fixed numbers. The strip tests
 * stamp a value into BGRA pixels, turn them into a luma plane through convert_pixels and read the
 * value back, so writer and reader must agree after the colour conversion. Damaged or undersized
 * strips have to read as nothing rather than as a wrong number.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "core/media/picture.hpp"
#include "core/media/samples.hpp"
#include "core/media/timecode.hpp"

namespace tarvix::core {
namespace {

TEST(Samples, PercentilesPickStoredValuesAndMaxNeverGoesBelowZero) {
  Samples s;
  EXPECT_EQ(samples_max(s), 0.0);
  EXPECT_EQ(samples_percentile(s, 50), 0.0);
  for (double v : {4.0, 2.0, 3.0, 1.0}) samples_push(s, v);
  // With 1, 2, 3, 4 in order, the middle falls between 2 and 3, and the upper stored value is
  // taken, not the mean 2.5.
  EXPECT_EQ(samples_percentile(s, 50), 3.0);
  EXPECT_EQ(samples_percentile(s, 10), 1.0);
  EXPECT_EQ(samples_percentile(s, 95), 4.0);
  EXPECT_EQ(samples_percentile(s, 0), 1.0);
  EXPECT_EQ(samples_percentile(s, 100), 4.0);
  EXPECT_EQ(samples_percentile(s, 250), 4.0);
  EXPECT_EQ(samples_percentile(s, -20), 1.0);
  EXPECT_EQ(s.values, (std::vector<double>{4, 2, 3, 1}));  // left unchanged
  Samples neg;
  samples_push(neg, -5);
  samples_push(neg, -2);
  // A NaN must not become the maximum, and the negatives leave it at its floor of 0.0.
  samples_push(neg, std::nan(""));
  EXPECT_EQ(samples_max(neg), 0.0);
  Samples n2;
  samples_push(n2, -5);
  samples_push(n2, -2);
  EXPECT_EQ(samples_percentile(n2, 100), -2.0);
  Samples one;
  samples_push(one, -7.5);
  EXPECT_EQ(samples_percentile(one, 37), -7.5);
  EXPECT_EQ(samples_max(one), 0.0);
  // Total order: -NaN first, +NaN last, -0.0 before +0.0.
  Samples t;
  for (double v : {std::numeric_limits<double>::quiet_NaN(), 0.0, -0.0,
                   -std::numeric_limits<double>::quiet_NaN()})
    samples_push(t, v);
  EXPECT_TRUE(std::isnan(samples_percentile(t, 0)) && std::signbit(samples_percentile(t, 0)));
  // -0.0 == 0.0 holds, so only the sign bit can tell that the second of the four sorted values is
  // the negative zero.
  EXPECT_TRUE(std::signbit(samples_percentile(t, 34)));
  EXPECT_TRUE(std::isnan(samples_percentile(t, 100)) && !std::signbit(samples_percentile(t, 100)));
}

TEST(Timecode, CrcAndCellsOfTheFixedValues) {
  EXPECT_EQ(timecode_crc(0), 0xB1);
  EXPECT_EQ(timecode_crc(1), 0xB6);
  EXPECT_EQ(timecode_crc(0x12345678), 0xAD);
  EXPECT_EQ(timecode_crc(0xFFFFFFFF), 0x6F);
  auto bits = timecode_bits(1000);
  std::string text;
  for (auto b : bits) text += static_cast<char>('0' + b);
  // Four sync cells, 32 value bits from the highest down, then 8 CRC bits: 44 cells in all. 1000
  // has the CRC 0x18.
  EXPECT_EQ(text,
            "1010"
            "00000000000000000000001111101000"
            "00011000");
}

struct Strip {
  std::size_t w, h;
  std::vector<std::uint8_t> bgra;
  Strip(std::size_t w_, std::size_t h_) : w(w_), h(h_), bgra(w_ * h_ * 4, 77) {}
  std::optional<std::uint32_t> read_through_conversion() {
    Picture p = new_picture(w, h, false);
    convert_pixels(bgra, w * 4, p);
    return read_timecode(p.y, w, w, h);
  }
};

TEST(Timecode, StampedStripReadsBackThroughConversion) {
  Strip s(720, 20);
  stamp_timecode(s.bgra, 720 * 4, 720, 20, 0xDEADBEEF);
  EXPECT_EQ(s.read_through_conversion(), 0xDEADBEEFu);
  EXPECT_EQ(s.bgra[4 * 720 * 16], 77);  // row 16 untouched
}

TEST(Timecode, SmallOrDamagedStripsReadAsNothing) {
  // 44 cells of 16 pixels need 704 columns and 16 rows. Each size here is one short, and stamping
  // must then leave the pixels alone.
  for (auto [w, h] : std::vector<std::pair<std::size_t, std::size_t>>{{703, 16}, {704, 15}}) {
    Strip s(w, h);
    auto before = s.bgra;
    stamp_timecode(s.bgra, w * 4, w, h, 5);
    EXPECT_EQ(s.bgra, before);
    EXPECT_EQ(s.read_through_conversion(), std::nullopt);
  }
  auto paint = [](Strip& s, std::size_t cell, std::uint8_t shade) {
    for (std::size_t r = 0; r < 16; ++r)
      for (std::size_t x = cell * 16; x < cell * 16 + 16; ++x)
        for (int c = 0; c < 3; ++c) s.bgra[(r * s.w + x) * 4 + c] = shade;
  };
  {
    Strip s(704, 16);
    stamp_timecode(s.bgra, 704 * 4, 704, 16, 1000);
    paint(s, 1, 255);  // sync broken
    EXPECT_EQ(s.read_through_conversion(), std::nullopt);
  }
  {
    Strip s(704, 16);
    stamp_timecode(s.bgra, 704 * 4, 704, 16, 1000);
    paint(s, 20, 128);  // mid grey: unreadable
    EXPECT_EQ(s.read_through_conversion(), std::nullopt);
  }
  {
    Strip s(704, 16);
    stamp_timecode(s.bgra, 704 * 4, 704, 16, 1000);
    // 1000 ends in a 0 bit, so a white cell turns it into 1001 while the CRC still belongs to
    // 1000.
    paint(s, 35, 255);  // lowest value bit flipped, CRC kept
    EXPECT_EQ(s.read_through_conversion(), std::nullopt);
  }
}

}  // namespace
}  // namespace tarvix::core
