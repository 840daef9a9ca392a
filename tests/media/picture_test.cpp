/*
 * Checks the pixel steps that take a BGRA frame to planar YUV, scale it, and turn YUV back into
 * RGBA. Fixed colours and worked formulas pin absolute results on small inputs. Seeded random
 * pictures then go through PixelPath::Plain and PixelPath::Avx2, and both outputs must match byte
 * for byte, so the plain path serves as the reference. Strides are often wider than the pixels, so
 * a path that stepped by the width would differ. The large-picture test adds two concurrent
 * callers, and a death test covers a source that is too short.
 */
#include "core/media/picture.hpp"

#include "core/media/video_pipeline.hpp"

#include <gtest/gtest.h>

#include <random>
#include <thread>
#include <vector>

namespace tarvix::core {
namespace {

// Rows are tightly packed, so the stride is w * 4. Alpha is 7 rather than 0 or 255, so a
// conversion that mixed it in could miss the expected values.
std::vector<std::uint8_t> bgra(std::size_t w, std::size_t h, std::uint8_t b, std::uint8_t g,
                               std::uint8_t r) {
  std::vector<std::uint8_t> px(w * h * 4);
  for (std::size_t i = 0; i < w * h; ++i) {
    px[4 * i] = b;
    px[4 * i + 1] = g;
    px[4 * i + 2] = r;
    px[4 * i + 3] = 7;
  }
  return px;
}

// Keeps the low 8 bits of each draw. The generator comes by reference, so later calls continue its
// sequence, while a fixed seed repeats the same bytes on each run.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::mt19937& rng) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

TEST(Picture, NewPictureHasPlaneSizesOfItsLayout) {
  Picture p = new_picture(5, 3, false);
  EXPECT_EQ(p.y.size(), 15u);
  // Chroma sides round up: 5 × 3 needs (5 + 1) / 2 = 3 columns and (3 + 1) / 2 = 2 rows.
  EXPECT_EQ(p.u.size(), 3u * 2u);
  EXPECT_EQ(p.v.size(), 6u);
  EXPECT_EQ(p.y[0], 0);
  // 128 is neutral chroma, so with luma 0 an untouched picture is black, not tinted.
  EXPECT_EQ(p.u[0], 128);
  Picture q = new_picture(5, 3, true);
  EXPECT_EQ(q.u.size(), 15u);
  Picture e = new_picture(0, 7, false);
  EXPECT_TRUE(e.y.empty() && e.u.empty() && e.v.empty());
  EXPECT_EQ(picture_format_text(PictureFormat::I420), "I420");
  EXPECT_EQ(picture_format_text(format_of(q)), "I444");
}

// Cases are in b, g, r order, so {0, 0, 255} is red. Its U is ((-38 · 255 + 128) >> 8) + 128 = -38
// + 128 = 90.
TEST(Picture, PrimaryColoursConvertToTheirFixedValues) {
  struct Case {
    std::uint8_t b, g, r, y, u, v;
  } cases[] = {{255, 255, 255, 235, 128, 128},
               {0, 0, 0, 16, 128, 128},
               {0, 0, 255, 82, 90, 240},
               {255, 0, 0, 41, 240, 110}};
  for (const Case& c : cases) {
    for (bool i444 : {false, true}) {
      for (PixelPath path : {PixelPath::Plain, PixelPath::Avx2}) {
        auto px = bgra(67, 3, c.b, c.g, c.r);
        Picture p = new_picture(67, 3, i444);
        convert_pixels(px, 67 * 4, p, path);
        // Column 66 is the last of 67, past whole groups of 8, 16 or 32 pixels, so leftover pixels
        // are checked too. The last byte of V does the same for chroma in the last row.
        EXPECT_EQ(p.y[66], c.y);
        EXPECT_EQ(p.u[0], c.u);
        EXPECT_EQ(p.v.back(), c.v);
      }
    }
  }
}

TEST(Picture, OddSizesAverageTheLastColumnAndRowWithThemselves) {
  // 1 × 1: the single pixel counts four times.
  auto one = bgra(1, 1, 10, 200, 30);
  Picture p = new_picture(1, 1, false);
  convert_pixels(one, 4, p);
  ASSERT_EQ(p.u.size(), 1u);
  // The sum is -14692, and >> 8 rounds down to -58, so the expected byte is 70. Division would
  // truncate to -57 and miss it by one.
  EXPECT_EQ(p.u[0], ((112 * 10 - 74 * 200 - 38 * 30 + 128) >> 8) + 128);
  // 3 × 3: the right column of chroma averages column 2 with itself.
  std::vector<std::uint8_t> px(9 * 4, 0);
  for (int i = 0; i < 9; ++i) px[4 * i] = static_cast<std::uint8_t>(i * 20);  // blue varies
  Picture q = new_picture(3, 3, false);
  convert_pixels(px, 12, q);
  ASSERT_EQ(q.u.size(), 4u);
  // Green and red are zero here, so only the blue term of the U formula is left.
  auto u_of_blue = [](int b) { return ((112 * b + 128) >> 8) + 128; };
  // Pixels are averaged first and converted afterwards: 162 >> 2 = 40, then (112 · 40 + 128) >> 8
  // = 18, so U is 146.
  EXPECT_EQ(q.u[0], u_of_blue((0 + 20 + 60 + 80 + 2) >> 2));
  EXPECT_EQ(q.u[1], u_of_blue((40 + 40 + 100 + 100 + 2) >> 2));
  EXPECT_EQ(q.u[2], u_of_blue((120 + 140 + 120 + 140 + 2) >> 2));
  // The corner has no neighbour in either direction, so pixel 8 counts four times.
  EXPECT_EQ(q.u[3], u_of_blue((160 * 4 + 2) >> 2));
}

TEST(Picture, VectorisedConversionGivesThePlainBytes) {
  std::mt19937 rng(7);
  for (auto [w, h] : std::vector<std::pair<std::size_t, std::size_t>>{{1, 1},
                                                                      {3, 3},
                                                                      {31, 2},
                                                                      {33, 5},
                                                                      {63, 2},
                                                                      {65, 3},
                                                                      {97, 3},
                                                                      {127, 9},
                                                                      {130, 7},
                                                                      {200, 6},
                                                                      {64, 4},
                                                                      {257, 4}}) {
    std::size_t stride = w * 4 + 12;
    // Padding holds random bytes too, but the last row has none: the buffer ends exactly at the
    // last pixel.
    auto px = random_bytes(stride * (h - 1) + w * 4, rng);
    for (bool i444 : {false, true}) {
      Picture a = new_picture(w, h, i444), b = new_picture(w, h, i444);
      convert_pixels(px, stride, a, PixelPath::Plain);
      convert_pixels(px, stride, b, PixelPath::Avx2);
      EXPECT_EQ(a.y, b.y) << w << "x" << h;
      EXPECT_EQ(a.u, b.u) << w << "x" << h;
      EXPECT_EQ(a.v, b.v) << w << "x" << h;
    }
  }
}

TEST(Picture, ScaleTapsOfTheFixedCases) {
  // Each target pixel covers 1.5 source pixels. The first takes all of column 0 and half of column
  // 1, so 4096 splits into 2731 and 1365; the second mirrors it from column 1.
  auto t32 = scale_taps(3, 2);
  ASSERT_EQ(t32.size(), 2u);
  EXPECT_EQ(t32[0].first, 0u);
  EXPECT_EQ(t32[0].weights, (std::vector<std::uint32_t>{2731, 1365}));
  EXPECT_EQ(t32[1].first, 1u);
  EXPECT_EQ(t32[1].weights, (std::vector<std::uint32_t>{1365, 2731}));
  auto t73 = scale_taps(7, 3);
  EXPECT_EQ(t73[0].first, 0u);
  // Shares of 3/7, 3/7 and 1/7 would round to 1755, 1755 and 585, which sum to 4095. The middle
  // weight carries the missing unit.
  EXPECT_EQ(t73[0].weights, (std::vector<std::uint32_t>{1755, 1756, 585}));
  for (auto [s, t] : std::vector<std::pair<std::size_t, std::size_t>>{
           {7, 3}, {1920, 1440}, {1080, 720}, {2160, 720}, {5, 2}}) {
    for (const auto& tap : scale_taps(s, t)) {
      std::uint32_t sum = 0;
      for (auto w : tap.weights) sum += w;
      // Any other sum would brighten or darken flat areas.
      EXPECT_EQ(sum, 4096u) << s << "->" << t;
    }
  }
}

TEST(Picture, ScalingToTheSameSizePassesBytesWithOpaqueAlpha) {
  std::mt19937 rng(3);
  auto px = random_bytes(9 * 5 * 4, rng);
  for (PixelPath path : {PixelPath::Plain, PixelPath::Avx2}) {
    Scaler s;
    std::vector<std::uint8_t> out;
    s.scale(px, 36, 9, 5, 9, 5, out, path);
    // Must stop the test on failure, because the loop below indexes out up to px.size().
    ASSERT_EQ(out.size(), px.size());
    for (std::size_t i = 0; i < px.size(); ++i) EXPECT_EQ(out[i], i % 4 == 3 ? 255 : px[i]);
  }
}

TEST(Picture, ScalingThreeColumnsToTwoWeighsTwoThirdsAndOneThird) {
  // One row: 0, 90, 255 in every channel.
  std::vector<std::uint8_t> px = {0, 0, 0, 0, 90, 90, 90, 0, 255, 255, 255, 0};
  Scaler s;
  std::vector<std::uint8_t> out;
  // Weights have 12 fraction bits and >> 4 leaves 8 of them in h. The single row has weight 4096,
  // 12 more bits, hence the final >> 20, with 2^19 as the rounding half.
  s.scale(px, 12, 3, 1, 2, 1, out);
  ASSERT_EQ(out.size(), 8u);
  // h = (2731·0 + 1365·90) >> 4 = 7678; out = (4096·7678 + 2^19) >> 20 = 30
  EXPECT_EQ(out[0], 30);
  // h = (1365·90 + 2731·255) >> 4 = 51205; out = 200
  EXPECT_EQ(out[4], 200);
  EXPECT_EQ(out[3], 255);
}

TEST(Picture, VectorisedScalingGivesThePlainBytes) {
  std::mt19937 rng(11);
  struct Size {
    std::size_t sw, sh, tw, th;
  } sizes[] = {{17, 9, 12, 6}, {33, 21, 22, 14}, {40, 30, 20, 15}, {61, 35, 20, 11}, {99, 7, 74, 5},
               {5, 5, 2, 2},   {4, 3, 3, 2},     {3, 3, 2, 2},     {130, 66, 86, 44}};
  for (const Size& z : sizes) {
    std::size_t stride = z.sw * 4 + 8;
    auto px = random_bytes(stride * (z.sh - 1) + z.sw * 4, rng);
    // One scaler per path, so neither can pick up state the other left behind.
    Scaler a, b;
    std::vector<std::uint8_t> oa, ob;
    a.scale(px, stride, z.sw, z.sh, z.tw, z.th, oa, PixelPath::Plain);
    b.scale(px, stride, z.sw, z.sh, z.tw, z.th, ob, PixelPath::Avx2);
    EXPECT_EQ(oa, ob) << z.sw << "x" << z.sh << "->" << z.tw << "x" << z.th;
    // Another frame through the same scaler: nothing of the last one is reused.
    auto next = random_bytes(px.size(), rng);
    a.scale(next, stride, z.sw, z.sh, z.tw, z.th, oa, PixelPath::Plain);
    b.scale(next, stride, z.sw, z.sh, z.tw, z.th, ob, PixelPath::Avx2);
    EXPECT_EQ(oa, ob);
    // Reused with another size: the taps follow.
    b.scale(px, stride, z.sw, z.sh, z.tw / 2 + 1, z.th, ob, PixelPath::Avx2);
    a.scale(px, stride, z.sw, z.sh, z.tw / 2 + 1, z.th, oa, PixelPath::Plain);
    EXPECT_EQ(oa, ob);
  }
}

TEST(Picture, VectorisedScalingGivesThePlainBytesAtEveryStep) {
  // The pipeline's steps on odd sizes and on the exact ratios of common screens, wide
  // enough for whole groups of columns and for the columns near the row's end.
  std::mt19937 rng(13);
  for (auto [w, h] : std::vector<std::pair<std::size_t, std::size_t>>{
           {1001, 23}, {333, 41}, {1920, 12}, {1366, 9}, {97, 97}, {1367, 13}}) {
    std::size_t stride = w * 4 + 4;
    auto px = random_bytes(stride * (h - 1) + w * 4, rng);
    for (std::uint32_t step = 1; step <= 4; ++step) {
      const std::size_t tw = scaled_side(w, step), th = scaled_side(h, step);
      Scaler a, b;
      std::vector<std::uint8_t> oa, ob;
      a.scale(px, stride, w, h, tw, th, oa, PixelPath::Plain);
      b.scale(px, stride, w, h, tw, th, ob, PixelPath::Avx2);
      EXPECT_EQ(oa, ob) << w << "x" << h << " step " << step;
    }
  }
  // The extremes of the weights: saturated pixels through 3/4, 2/3 and 1/3.
  for (std::uint8_t value : {std::uint8_t{0}, std::uint8_t{255}}) {
    std::vector<std::uint8_t> px(96 * 6 * 4, value);
    for (auto [tw, th] :
         std::vector<std::pair<std::size_t, std::size_t>>{{72, 4}, {64, 4}, {32, 2}}) {
      Scaler a, b;
      std::vector<std::uint8_t> oa, ob;
      a.scale(px, 96 * 4, 96, 6, tw, th, oa, PixelPath::Plain);
      b.scale(px, 96 * 4, 96, 6, tw, th, ob, PixelPath::Avx2);
      EXPECT_EQ(oa, ob);
      // Equality alone would let both paths be wrong together, so the value is pinned as well. For
      // 255, h is 4096 · 255 >> 4 = 65280, which fits 16 bits only when unsigned.
      EXPECT_EQ(ob[0], value);
    }
  }
}

// Pictures large enough for the rows to be split among helper threads, also from two
// callers at once (one of them then finds the helpers busy and works alone).
TEST(Picture, LargePicturesGiveThePlainBytesAlsoFromTwoCallersAtOnce) {
  // Both sides are odd, so the chroma planes round up here as well.
  const std::size_t w = 1367, h = 771, stride = w * 4 + 8;
  std::mt19937 rng(17);
  const auto px = random_bytes(stride * (h - 1) + w * 4, rng);
  // Reference results, all filled before the second thread starts and only read afterwards. The
  // scaled array is indexed by step, 1 to 4, so entry 0 stays empty.
  struct Expected {
    Picture i420, i444;
    std::vector<std::uint8_t> scaled[5], rgba420, rgba444;
  } plain;
  plain.i420 = new_picture(w, h, false);
  plain.i444 = new_picture(w, h, true);
  convert_pixels(px, stride, plain.i420, PixelPath::Plain);
  convert_pixels(px, stride, plain.i444, PixelPath::Plain);
  for (std::uint32_t step = 1; step <= 4; ++step) {
    Scaler s;
    s.scale(px, stride, w, h, scaled_side(w, step), scaled_side(h, step), plain.scaled[step],
            PixelPath::Plain);
  }
  auto to_rgba = [&](const Picture& p, std::vector<std::uint8_t>& out, PixelPath path) {
    // Planes from new_picture have no row padding, so their widths serve as strides.
    yuv_to_rgba(p.y, w, p.u, p.chroma_width(), p.v, p.chroma_width(), w, h, p.i444, out, path);
  };
  to_rgba(plain.i420, plain.rgba420, PixelPath::Plain);
  to_rgba(plain.i444, plain.rgba444, PixelPath::Plain);

  // Safe to run on two threads because the scaler, output and pictures are local to each call,
  // while px and plain are only read.
  auto check = [&](int rounds) {
    Scaler scaler;
    std::vector<std::uint8_t> out;
    for (int round = 0; round < rounds; ++round) {
      Picture a = new_picture(w, h, false), b = new_picture(w, h, true);
      convert_pixels(px, stride, a, PixelPath::Avx2);
      convert_pixels(px, stride, b, PixelPath::Avx2);
      EXPECT_TRUE(a.y == plain.i420.y && a.u == plain.i420.u && a.v == plain.i420.v);
      EXPECT_TRUE(b.y == plain.i444.y && b.u == plain.i444.u && b.v == plain.i444.v);
      for (std::uint32_t step = 1; step <= 4; ++step) {
        scaler.scale(px, stride, w, h, scaled_side(w, step), scaled_side(h, step), out,
                     PixelPath::Avx2);
        EXPECT_TRUE(out == plain.scaled[step]) << "step " << step;
      }
      to_rgba(a, out, PixelPath::Avx2);
      EXPECT_TRUE(out == plain.rgba420);
      to_rgba(b, out, PixelPath::Avx2);
      EXPECT_TRUE(out == plain.rgba444);
    }
  };
  // A run with a single caller comes first, so a failure here does not depend on the second
  // thread.
  check(1);
  // The copied lambda still refers to this test's locals, so the thread must be joined before they
  // go.
  std::thread other(check, 3);
  check(3);
  other.join();
}

TEST(Picture, YuvToRgbaLimitsAndVectorisedEquality) {
  std::vector<std::uint8_t> out;
  // Limited range: 16 is black and 235 is white. For 235, (298 · 235 - 4640) >> 8 = 255.
  std::vector<std::uint8_t> y = {16, 235}, c = {128, 128};
  yuv_to_rgba(y, 2, c, 2, c, 2, 2, 1, true, out);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 0, 255, 255, 255, 255, 255}));
  // The output still holds 8 bytes from the call above; a picture of zero width must clear them.
  yuv_to_rgba({}, 0, {}, 0, {}, 0, 0, 5, false, out);
  EXPECT_TRUE(out.empty());

  std::mt19937 rng(5);
  for (auto [w, h] : std::vector<std::pair<std::size_t, std::size_t>>{
           {1, 1}, {5, 3}, {17, 4}, {33, 7}, {63, 2}, {65, 5}, {97, 3}, {100, 3}}) {
    for (bool i444 : {false, true}) {
      std::size_t cw = i444 ? w : (w + 1) / 2, ch = i444 ? h : (h + 1) / 2;
      // Different padding for luma and chroma, so mixing up the two strides would read other
      // bytes.
      std::size_t ys = w + 5, cs = cw + 3;
      auto yp = random_bytes(ys * h, rng), up = random_bytes(cs * ch, rng),
           vp = random_bytes(cs * ch, rng);
      std::vector<std::uint8_t> a, b;
      yuv_to_rgba(yp, ys, up, cs, vp, cs, w, h, i444, a, PixelPath::Plain);
      yuv_to_rgba(yp, ys, up, cs, vp, cs, w, h, i444, b, PixelPath::Avx2);
      EXPECT_EQ(a, b) << w << "x" << h << " " << i444;
      // Spot check against the formula.
      int Y = yp[0], U = up[0], V = vp[0];
      // The constants fold in the luma offset, the chroma centre and the rounding half: 4640 = 298
      // · 16 - 128, and 70688 = 516 · 128 + 4640.
      EXPECT_EQ(a[0], std::clamp((298 * Y + 409 * (V - 128) - 4640) >> 8, 0, 255));
      EXPECT_EQ(a[1], std::clamp((298 * Y - 100 * U - 208 * (V - 128) + 8160) >> 8, 0, 255));
      EXPECT_EQ(a[2], std::clamp((298 * Y + 516 * U - 70688) >> 8, 0, 255));
    }
  }
}

TEST(PictureDeath, ShortSourceStopsInsteadOfReadingPast) {
  // Four rows of 16 bytes need 64 and the buffer has 63, so only the very last byte is out of
  // reach.
  std::vector<std::uint8_t> px(4 * 4 * 4 - 1);
  Picture p = new_picture(4, 4, false);
  EXPECT_DEATH(convert_pixels(px, 16, p), "bounds failure");
}

}  // namespace
}  // namespace tarvix::core
