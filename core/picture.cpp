#include "core/picture.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "proto/num.hpp"

namespace tarvix::core {
namespace {

[[noreturn]] void bounds_failure(const char* what) {
  std::fprintf(stderr, "bounds failure: %s\n", what);
  std::abort();
}

// Every row r of `rows` rows needs `row_bytes` bytes from r × stride.
void check_rows(std::size_t size, std::size_t stride, std::size_t rows, std::size_t row_bytes,
                const char* what) {
  if (rows == 0 || row_bytes == 0) return;
  if (stride != 0 && rows - 1 > (std::numeric_limits<std::size_t>::max() - row_bytes) / stride)
    bounds_failure(what);
  if (size < stride * (rows - 1) + row_bytes) bounds_failure(what);
}

// --- the formulas, one pixel at a time ------------------------------------------------

inline std::uint8_t luma(int b, int g, int r) {
  return static_cast<std::uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
}
inline std::uint8_t chroma_u(int b, int g, int r) {
  return static_cast<std::uint8_t>(((112 * b - 74 * g - 38 * r + 128) >> 8) + 128);
}
inline std::uint8_t chroma_v(int b, int g, int r) {
  return static_cast<std::uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
}
inline std::uint8_t clamp_byte(int x) {
  return static_cast<std::uint8_t>(std::clamp(x, 0, 255));
}

void luma_row_plain(const std::uint8_t* s, std::uint8_t* y, std::size_t from, std::size_t w) {
  for (std::size_t x = from; x < w; ++x) y[x] = luma(s[4 * x], s[4 * x + 1], s[4 * x + 2]);
}

void chroma444_row_plain(const std::uint8_t* s, std::uint8_t* u, std::uint8_t* v, std::size_t from,
                         std::size_t w) {
  for (std::size_t x = from; x < w; ++x) {
    int b = s[4 * x], g = s[4 * x + 1], r = s[4 * x + 2];
    u[x] = chroma_u(b, g, r);
    v[x] = chroma_v(b, g, r);
  }
}

// Chroma samples [from, cw) of a 4:2:0 row pair; the last column repeats on odd widths.
void chroma420_row_plain(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* u,
                         std::uint8_t* v, std::size_t from, std::size_t w) {
  std::size_t cw = w - w / 2;
  for (std::size_t cx = from; cx < cw; ++cx) {
    std::size_t a = 2 * cx, b = std::min(2 * cx + 1, w - 1);
    int avg[3];
    for (int c = 0; c < 3; ++c)
      avg[c] = (s0[4 * a + c] + s0[4 * b + c] + s1[4 * a + c] + s1[4 * b + c] + 2) >> 2;
    u[cx] = chroma_u(avg[0], avg[1], avg[2]);
    v[cx] = chroma_v(avg[0], avg[1], avg[2]);
  }
}

void rgba_row_plain(const std::uint8_t* y, const std::uint8_t* u, const std::uint8_t* v, int s,
                    std::uint8_t* out, std::size_t from, std::size_t w) {
  for (std::size_t x = from; x < w; ++x) {
    int Y = y[x], U = u[x >> s], V = v[x >> s] - 128;
    out[4 * x] = clamp_byte((298 * Y + 409 * V - 4640) >> 8);
    out[4 * x + 1] = clamp_byte((298 * Y - 100 * U - 208 * V + 8160) >> 8);
    out[4 * x + 2] = clamp_byte((298 * Y + 516 * U - 70688) >> 8);
    out[4 * x + 3] = 255;
  }
}

// --- AVX2 kernels ---------------------------------------------------------------------
// Luma: the pixels are biased to signed bytes (p − 128) so that the unsigned coefficients
// 25, 129, 66 fit one multiply-add; the bias comes back as a constant, and the sum, exact
// in 0..65535, is shifted as unsigned 16-bit.

#define TARVIX_AVX2 __attribute__((target("avx2")))

TARVIX_AVX2 inline __m256i bgra_dot(__m256i px0, __m256i px1, __m256i coef_unsigned_first,
                                    bool pixels_signed) {
  __m256i a, b;
  if (pixels_signed) {
    a = _mm256_maddubs_epi16(coef_unsigned_first, px0);
    b = _mm256_maddubs_epi16(coef_unsigned_first, px1);
  } else {
    a = _mm256_maddubs_epi16(px0, coef_unsigned_first);
    b = _mm256_maddubs_epi16(px1, coef_unsigned_first);
  }
  return _mm256_hadd_epi16(a, b);  // word order per lane: pixels 0-3, 8-11 | 4-7, 12-15
}

TARVIX_AVX2 std::size_t luma_row_avx2(const std::uint8_t* s, std::uint8_t* y, std::size_t w) {
  const __m256i coef = _mm256_set1_epi32(0x00428119);  // bytes 25, 129, 66, 0
  const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
  // 128 × (25 + 129 + 66) undoes the bias, 128 rounds, 4096 adds the 16 after the shift.
  const __m256i add = _mm256_set1_epi16(static_cast<short>(220 * 128 + 128 + 4096));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  std::size_t x = 0;
  for (; x + 32 <= w; x += 32) {
    const __m256i* p = reinterpret_cast<const __m256i*>(s + 4 * x);
    __m256i p0 = _mm256_xor_si256(_mm256_loadu_si256(p), bias);
    __m256i p1 = _mm256_xor_si256(_mm256_loadu_si256(p + 1), bias);
    __m256i p2 = _mm256_xor_si256(_mm256_loadu_si256(p + 2), bias);
    __m256i p3 = _mm256_xor_si256(_mm256_loadu_si256(p + 3), bias);
    __m256i a = _mm256_srli_epi16(_mm256_add_epi16(bgra_dot(p0, p1, coef, true), add), 8);
    __m256i b = _mm256_srli_epi16(_mm256_add_epi16(bgra_dot(p2, p3, coef, true), add), 8);
    __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), order);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), bytes);
    if (x + 32 < w && x + 64 > w) x = w - 64;  // the last block overlaps: same bytes again
  }
  return x;
}

// U and V of 32 BGRA pixels (signed coefficients, pixels unsigned); sums lie in ±28560,
// so (sum + 128) >> 8 + 128 is an unsigned 16-bit shift of sum + 32896.
TARVIX_AVX2 inline void chroma32_avx2(const std::uint8_t* s, std::uint8_t* u, std::uint8_t* v) {
  const __m256i cu = _mm256_set1_epi32(static_cast<int>(0x00DAB670));  // 112, -74, -38, 0
  const __m256i cv = _mm256_set1_epi32(static_cast<int>(0x0070A2EE));  // -18, -94, 112, 0
  const __m256i add = _mm256_set1_epi16(static_cast<short>(32896));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  const __m256i* p = reinterpret_cast<const __m256i*>(s);
  __m256i p0 = _mm256_loadu_si256(p), p1 = _mm256_loadu_si256(p + 1);
  __m256i p2 = _mm256_loadu_si256(p + 2), p3 = _mm256_loadu_si256(p + 3);
  __m256i ua = _mm256_srli_epi16(_mm256_add_epi16(bgra_dot(p0, p1, cu, false), add), 8);
  __m256i ub = _mm256_srli_epi16(_mm256_add_epi16(bgra_dot(p2, p3, cu, false), add), 8);
  __m256i va = _mm256_srli_epi16(_mm256_add_epi16(bgra_dot(p0, p1, cv, false), add), 8);
  __m256i vb = _mm256_srli_epi16(_mm256_add_epi16(bgra_dot(p2, p3, cv, false), add), 8);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(u),
                      _mm256_permutevar8x32_epi32(_mm256_packus_epi16(ua, ub), order));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(v),
                      _mm256_permutevar8x32_epi32(_mm256_packus_epi16(va, vb), order));
}

TARVIX_AVX2 std::size_t chroma444_row_avx2(const std::uint8_t* s, std::uint8_t* u, std::uint8_t* v,
                                           std::size_t w) {
  std::size_t x = 0;
  for (; x + 32 <= w; x += 32) {
    chroma32_avx2(s + 4 * x, u + x, v + x);
    if (x + 32 < w && x + 64 > w) x = w - 64;  // the last block overlaps: same bytes again
  }
  return x;
}

// Per-channel sums of pixel pairs of two rows, plus 2, shifted by 2: the 2 × 2 averages of
// 8 pixels as words (samples 0, 1 | 2, 3).
TARVIX_AVX2 inline __m256i average8_avx2(const std::uint8_t* a, const std::uint8_t* b) {
  const __m256i pair = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4,
                                        1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  __m256i ra = _mm256_maddubs_epi16(
      _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(a)), pair), ones);
  __m256i rb = _mm256_maddubs_epi16(
      _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(b)), pair), ones);
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(ra, rb), _mm256_set1_epi16(2)), 2);
}

// 2 × 2 averages of 16 pixels of two rows, as 8 BGRA samples in order.
TARVIX_AVX2 inline __m256i average16_avx2(const std::uint8_t* s0, const std::uint8_t* s1) {
  const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  __m256i lo = average8_avx2(s0, s1);            // pixels 0-7: samples 0,1 | 2,3
  __m256i hi = average8_avx2(s0 + 32, s1 + 32);  // pixels 8-15: samples 4,5 | 6,7
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(lo, hi), order);
}

// Luma of 32 pixels held in four registers.
TARVIX_AVX2 inline __m256i luma32_avx2(__m256i p0, __m256i p1, __m256i p2, __m256i p3) {
  const __m256i coef = _mm256_set1_epi32(0x00428119);  // bytes 25, 129, 66, 0
  const __m256i bias = _mm256_set1_epi8(static_cast<char>(0x80));
  const __m256i add = _mm256_set1_epi16(static_cast<short>(220 * 128 + 128 + 4096));
  const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
  p0 = _mm256_xor_si256(p0, bias);
  p1 = _mm256_xor_si256(p1, bias);
  p2 = _mm256_xor_si256(p2, bias);
  p3 = _mm256_xor_si256(p3, bias);
  __m256i a = _mm256_srli_epi16(_mm256_add_epi16(bgra_dot(p0, p1, coef, true), add), 8);
  __m256i b = _mm256_srli_epi16(_mm256_add_epi16(bgra_dot(p2, p3, coef, true), add), 8);
  return _mm256_permutevar8x32_epi32(_mm256_packus_epi16(a, b), order);
}

// 2 × 2 averages of 8 pixels of two rows held in registers, as words (samples 0,1 | 2,3).
TARVIX_AVX2 inline __m256i average8_regs_avx2(__m256i a, __m256i b) {
  const __m256i pair = _mm256_setr_epi8(0, 4, 1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15, 0, 4,
                                        1, 5, 2, 6, 3, 7, 8, 12, 9, 13, 10, 14, 11, 15);
  const __m256i ones = _mm256_set1_epi8(1);
  __m256i ra = _mm256_maddubs_epi16(_mm256_shuffle_epi8(a, pair), ones);
  __m256i rb = _mm256_maddubs_epi16(_mm256_shuffle_epi8(b, pair), ones);
  return _mm256_srli_epi16(_mm256_add_epi16(_mm256_add_epi16(ra, rb), _mm256_set1_epi16(2)), 2);
}

// A 4:2:0 row pair in one pass: each source pixel is loaded once for both lumas and the
// chroma. Returns the number of whole 64-pixel blocks' pixels done.
TARVIX_AVX2 std::size_t i420_pair_avx2(const std::uint8_t* s0, const std::uint8_t* s1,
                                       std::uint8_t* y0, std::uint8_t* y1, std::uint8_t* u,
                                       std::uint8_t* v, std::size_t w) {
  alignas(32) std::uint8_t averaged[128];
  const __m256i order = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  std::size_t x = 0;
  for (; x + 64 <= w; x += 64) {
    for (std::size_t half = 0; half < 2; ++half) {
      const std::size_t at = x + 32 * half;
      const __m256i* pa = reinterpret_cast<const __m256i*>(s0 + 4 * at);
      const __m256i* pb = reinterpret_cast<const __m256i*>(s1 + 4 * at);
      __m256i a0 = _mm256_loadu_si256(pa), a1 = _mm256_loadu_si256(pa + 1);
      __m256i a2 = _mm256_loadu_si256(pa + 2), a3 = _mm256_loadu_si256(pa + 3);
      __m256i b0 = _mm256_loadu_si256(pb), b1 = _mm256_loadu_si256(pb + 1);
      __m256i b2 = _mm256_loadu_si256(pb + 2), b3 = _mm256_loadu_si256(pb + 3);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y0 + at), luma32_avx2(a0, a1, a2, a3));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y1 + at), luma32_avx2(b0, b1, b2, b3));
      __m256i c0 = _mm256_permutevar8x32_epi32(
          _mm256_packus_epi16(average8_regs_avx2(a0, b0), average8_regs_avx2(a1, b1)), order);
      __m256i c1 = _mm256_permutevar8x32_epi32(
          _mm256_packus_epi16(average8_regs_avx2(a2, b2), average8_regs_avx2(a3, b3)), order);
      _mm256_store_si256(reinterpret_cast<__m256i*>(averaged + 64 * half), c0);
      _mm256_store_si256(reinterpret_cast<__m256i*>(averaged + 64 * half + 32), c1);
    }
    chroma32_avx2(averaged, u + x / 2, v + x / 2);
  }
  return x;
}

TARVIX_AVX2 inline void luma_block_avx2(const std::uint8_t* s, std::uint8_t* y, std::size_t x) {
  const __m256i* p = reinterpret_cast<const __m256i*>(s + 4 * x);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x),
                      luma32_avx2(_mm256_loadu_si256(p), _mm256_loadu_si256(p + 1),
                                  _mm256_loadu_si256(p + 2), _mm256_loadu_si256(p + 3)));
}

// The pixels after `done`: whole 32-pixel blocks, then one overlapping the row's end.
TARVIX_AVX2 std::size_t luma_tail_avx2(const std::uint8_t* s, std::uint8_t* y, std::size_t done,
                                       std::size_t w) {
  if (done >= w || w < 32) return done;
  std::size_t x = done;
  for (; x + 32 <= w; x += 32) luma_block_avx2(s, y, x);
  if (x < w) luma_block_avx2(s, y, w - 32);
  return w;
}

// After whole blocks: one overlapping block of 32 samples at the row's end; a sample of a
// lone last column is left to the plain code.
TARVIX_AVX2 std::size_t chroma420_tail_avx2(const std::uint8_t* s0, const std::uint8_t* s1,
                                            std::uint8_t* u, std::uint8_t* v, std::size_t done,
                                            std::size_t w) {
  if (w < 64 || done >= w / 2) return done;
  alignas(32) std::uint8_t averaged[128];
  const std::size_t cx = w / 2 - 32;
  for (int k = 0; k < 4; ++k)
    _mm256_store_si256(reinterpret_cast<__m256i*>(averaged + 32 * k),
                       average16_avx2(s0 + 8 * cx + 64 * k, s1 + 8 * cx + 64 * k));
  chroma32_avx2(averaged, u + cx, v + cx);
  return w / 2;
}

TARVIX_AVX2 std::size_t chroma420_row_avx2(const std::uint8_t* s0, const std::uint8_t* s1,
                                           std::uint8_t* u, std::uint8_t* v, std::size_t w) {
  alignas(32) std::uint8_t averaged[128];
  std::size_t cx = 0;
  // 64 source pixels give 32 samples; only whole pairs inside the row.
  for (; 2 * cx + 64 <= w; cx += 32) {
    const std::uint8_t* a = s0 + 8 * cx;
    const std::uint8_t* b = s1 + 8 * cx;
    for (int k = 0; k < 4; ++k)
      _mm256_store_si256(reinterpret_cast<__m256i*>(averaged + 32 * k),
                         average16_avx2(a + 64 * k, b + 64 * k));
    chroma32_avx2(averaged, u + cx, v + cx);
    // The last block overlaps; a sample of a lone last column is left to the plain code.
    if (2 * (cx + 32) + 64 > w && w / 2 > cx + 32) cx = w / 2 - 64;
  }
  return cx;
}

// RGBA of 32 pixels from their Y, U and V bytes in order. With V' = V − 128, each formula
// splits into a multiple of 256 and a remainder that fits 16 bits, so the floor shift stays
// exact:
//   R = Y + V' + ((42Y + 153V' − 4640) >> 8)
//   G = Y − V' + ((42Y − 100U + 48V' + 8160) >> 8)
//   B = Y + 2U − 276 + ((42Y + 4U − 32) >> 8)
// Bytes are widened with per-lane unpacks and narrowed with per-lane packs, which undo each
// other, so the words never need reordering.
// Multipliers hidden from the optimiser: it would otherwise turn each multiplication by a
// constant into several shifts and adds, which costs more than the one multiply.
struct RgbFactors {
  __m256i k42, k153, k100, k48;
};

TARVIX_AVX2 inline RgbFactors rgb_factors_avx2() {
  RgbFactors f{_mm256_set1_epi16(42), _mm256_set1_epi16(153), _mm256_set1_epi16(100),
               _mm256_set1_epi16(48)};
  asm("" : "+x"(f.k42), "+x"(f.k153), "+x"(f.k100), "+x"(f.k48));
  return f;
}

TARVIX_AVX2 inline __m256i rgb_words_avx2(__m256i Y, __m256i U, __m256i V, int channel,
                                          const RgbFactors& f) {
  const __m256i y42 = _mm256_mullo_epi16(Y, f.k42);
  const __m256i v = _mm256_sub_epi16(V, _mm256_set1_epi16(128));
  if (channel == 0)
    return _mm256_add_epi16(
        _mm256_add_epi16(Y, v),
        _mm256_srai_epi16(_mm256_add_epi16(_mm256_add_epi16(y42, _mm256_mullo_epi16(v, f.k153)),
                                           _mm256_set1_epi16(-4640)),
                          8));
  if (channel == 1)
    return _mm256_add_epi16(
        _mm256_sub_epi16(Y, v),
        _mm256_srai_epi16(
            _mm256_add_epi16(_mm256_add_epi16(_mm256_sub_epi16(y42, _mm256_mullo_epi16(U, f.k100)),
                                              _mm256_mullo_epi16(v, f.k48)),
                             _mm256_set1_epi16(8160)),
            8));
  return _mm256_add_epi16(
      _mm256_add_epi16(_mm256_add_epi16(Y, _mm256_add_epi16(U, U)), _mm256_set1_epi16(-276)),
      _mm256_srai_epi16(
          _mm256_add_epi16(_mm256_add_epi16(y42, _mm256_slli_epi16(U, 2)), _mm256_set1_epi16(-32)),
          8));
}

TARVIX_AVX2 inline void rgba32_avx2(__m256i y8, __m256i u8, __m256i v8, std::uint8_t* out,
                                    const RgbFactors& f) {
  const __m256i zero = _mm256_setzero_si256();
  const __m256i ylo = _mm256_unpacklo_epi8(y8, zero), yhi = _mm256_unpackhi_epi8(y8, zero);
  const __m256i ulo = _mm256_unpacklo_epi8(u8, zero), uhi = _mm256_unpackhi_epi8(u8, zero);
  const __m256i vlo = _mm256_unpacklo_epi8(v8, zero), vhi = _mm256_unpackhi_epi8(v8, zero);
  const __m256i r =
      _mm256_packus_epi16(rgb_words_avx2(ylo, ulo, vlo, 0, f), rgb_words_avx2(yhi, uhi, vhi, 0, f));
  const __m256i g =
      _mm256_packus_epi16(rgb_words_avx2(ylo, ulo, vlo, 1, f), rgb_words_avx2(yhi, uhi, vhi, 1, f));
  const __m256i b =
      _mm256_packus_epi16(rgb_words_avx2(ylo, ulo, vlo, 2, f), rgb_words_avx2(yhi, uhi, vhi, 2, f));
  const __m256i a = _mm256_set1_epi8(static_cast<char>(0xFF));
  const __m256i rg_lo = _mm256_unpacklo_epi8(r, g), rg_hi = _mm256_unpackhi_epi8(r, g);
  const __m256i ba_lo = _mm256_unpacklo_epi8(b, a), ba_hi = _mm256_unpackhi_epi8(b, a);
  const __m256i p0 = _mm256_unpacklo_epi16(rg_lo, ba_lo);  // px 0-3 | 16-19
  const __m256i p1 = _mm256_unpackhi_epi16(rg_lo, ba_lo);  // px 4-7 | 20-23
  const __m256i p2 = _mm256_unpacklo_epi16(rg_hi, ba_hi);  // px 8-11 | 24-27
  const __m256i p3 = _mm256_unpackhi_epi16(rg_hi, ba_hi);  // px 12-15 | 28-31
  __m256i* o = reinterpret_cast<__m256i*>(out);
  _mm256_storeu_si256(o, _mm256_permute2x128_si256(p0, p1, 0x20));
  _mm256_storeu_si256(o + 1, _mm256_permute2x128_si256(p2, p3, 0x20));
  _mm256_storeu_si256(o + 2, _mm256_permute2x128_si256(p0, p1, 0x31));
  _mm256_storeu_si256(o + 3, _mm256_permute2x128_si256(p2, p3, 0x31));
}

// 16 chroma bytes, each doubled, as 32 bytes in order.
TARVIX_AVX2 inline __m256i doubled_avx2(const std::uint8_t* c) {
  __m256i q = _mm256_permute4x64_epi64(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c))), 0x50);
  return _mm256_unpacklo_epi8(q, q);
}

TARVIX_AVX2 std::size_t rgba_row_avx2(const std::uint8_t* y, const std::uint8_t* u,
                                      const std::uint8_t* v, int s, std::uint8_t* out,
                                      std::size_t w) {
  const RgbFactors f = rgb_factors_avx2();
  std::size_t x = 0;
  if (s == 0) {
    for (; x + 32 <= w; x += 32) {
      rgba32_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + x)),
                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(u + x)),
                  _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + x)), out + 4 * x, f);
      if (x + 32 < w && x + 64 > w) x = w - 64;  // the last block overlaps: same bytes again
    }
  } else {
    for (; x + 32 <= w; x += 32)
      rgba32_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + x)),
                  doubled_avx2(u + x / 2), doubled_avx2(v + x / 2), out + 4 * x, f);
    if (x < w && w >= 33) {
      // One more block overlapping the last, from an even column so that chroma stays
      // paired; a lone last column is left to the plain code.
      x = (w - 32) & ~static_cast<std::size_t>(1);
      rgba32_avx2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + x)),
                  doubled_avx2(u + x / 2), doubled_avx2(v + x / 2), out + 4 * x, f);
      x += 32;
    }
  }
  return x;
}

// Dense horizontal weights, laid out per pair of target columns in the lanes the kernel
// reads: w0 w1 ×4 of column 2j, of column 2j + 1, then w2 w3 ×4 of both.
inline std::size_t dense_index(std::size_t x, std::size_t k) {
  return 32 * (x / 2) + (k / 2) * 16 + (x % 2) * 8 + (k % 2);
}

// Two target columns (x even) of the horizontal pass: 8 dwords (h − 32768).
template <bool FourTaps>
TARVIX_AVX2 inline __m256i filter_two_avx2(const std::uint8_t* row, const std::uint32_t* first,
                                           const std::int16_t* weights, std::size_t x,
                                           __m256i pair01, __m256i pair23) {
  __m256i px = _mm256_inserti128_si256(
      _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * first[x]))),
      _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + 4 * first[x + 1])), 1);
  const __m256i* w = reinterpret_cast<const __m256i*>(weights + 16 * x);
  __m256i sum = _mm256_madd_epi16(_mm256_shuffle_epi8(px, pair01), _mm256_loadu_si256(w));
  if constexpr (FourTaps)
    sum = _mm256_add_epi32(
        sum, _mm256_madd_epi16(_mm256_shuffle_epi8(px, pair23), _mm256_loadu_si256(w + 1)));
  return _mm256_sub_epi32(_mm256_srli_epi32(sum, 4), _mm256_set1_epi32(32768));
}

// The horizontal pass into 16-bit rows (h − 32768), four target columns at a time.
template <bool FourTaps>
TARVIX_AVX2 void filter_row16_avx2(const std::uint8_t* row, const std::uint32_t* first,
                                   const std::int16_t* weights, std::int16_t* out, std::size_t tw) {
  const __m256i pair01 = _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1, 0,
                                          -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
  const __m256i pair23 =
      _mm256_setr_epi8(8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1, 8, -1, 12, -1,
                       9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1);
  for (std::size_t x = 0; x + 4 <= tw; x += 4) {
    __m256i packed =
        _mm256_packs_epi32(filter_two_avx2<FourTaps>(row, first, weights, x, pair01, pair23),
                           filter_two_avx2<FourTaps>(row, first, weights, x + 2, pair01, pair23));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x),
                        _mm256_permute4x64_epi64(packed, 0xD8));  // x, x+2 | x+1, x+3 → in order
  }
}

// 16 channel values of the vertical pass, as words in order.
TARVIX_AVX2 inline __m256i vertical_chunk_avx2(const std::int16_t* const* pr, const __m256i* pairs,
                                               std::size_t npairs, __m256i add, std::size_t i) {
  __m256i lo = add, hi = add;
  for (std::size_t p = 0; p < npairs; ++p) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pr[2 * p] + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pr[2 * p + 1] + i));
    lo = _mm256_add_epi32(lo, _mm256_madd_epi16(_mm256_unpacklo_epi16(a, b), pairs[p]));
    hi = _mm256_add_epi32(hi, _mm256_madd_epi16(_mm256_unpackhi_epi16(a, b), pairs[p]));
  }
  return _mm256_packs_epi32(_mm256_srli_epi32(lo, 20), _mm256_srli_epi32(hi, 20));
}

// The vertical pass over filtered rows: Σ wv · h, rounded and shifted, alpha 255.
TARVIX_AVX2 void vertical16_avx2(const std::int16_t* const* rows, const std::uint32_t* weights,
                                 std::size_t taps, std::uint8_t* out, std::size_t tw) {
  std::int64_t weight_sum = 0;
  for (std::size_t k = 0; k < taps; ++k) weight_sum += weights[k];
  // h = h' + 32768: the bias comes back as 32768 × Σ wv, plus the rounding half.
  const int add_scalar = static_cast<int>(32768 * weight_sum + 524288);
  const __m256i add = _mm256_set1_epi32(add_scalar);
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  __m256i pairs[4];
  const std::int16_t* pr[8];
  std::size_t npairs = (taps + 1) / 2;
  for (std::size_t p = 0; p < npairs; ++p) {
    std::uint32_t w0 = weights[2 * p];
    std::uint32_t w1 = 2 * p + 1 < taps ? weights[2 * p + 1] : 0;
    pairs[p] = _mm256_set1_epi32(static_cast<int>((w1 << 16) | w0));
    pr[2 * p] = rows[2 * p];
    pr[2 * p + 1] = 2 * p + 1 < taps ? rows[2 * p + 1] : rows[2 * p];
  }
  const std::size_t n = 4 * tw;
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i bytes = _mm256_packus_epi16(vertical_chunk_avx2(pr, pairs, npairs, add, i),
                                        vertical_chunk_avx2(pr, pairs, npairs, add, i + 16));
    bytes = _mm256_permute4x64_epi64(bytes, 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), _mm256_or_si256(bytes, alpha));
  }
  for (; i < n; ++i) {
    if (i % 4 == 3) {
      out[i] = 255;
      continue;
    }
    std::int64_t acc = add_scalar;
    for (std::size_t k = 0; k < taps; ++k)
      acc += static_cast<std::int64_t>(weights[k]) * rows[k][i];
    out[i] = static_cast<std::uint8_t>(std::min<std::int64_t>(acc >> 20, 255));
  }
}

// Both ratios exactly 2 with weights 2048: the fixed-point result is (a + b + c + d + 2) >> 2.
TARVIX_AVX2 void halve_row_avx2(const std::uint8_t* s0, const std::uint8_t* s1, std::uint8_t* out,
                                std::size_t tw) {
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  std::size_t x = 0;
  for (; x + 8 <= tw; x += 8)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * x),
                        _mm256_or_si256(average16_avx2(s0 + 8 * x, s1 + 8 * x), alpha));
  for (; x < tw; ++x) {
    for (int c = 0; c < 3; ++c)
      out[4 * x + c] = static_cast<std::uint8_t>(
          (s0[8 * x + c] + s0[8 * x + 4 + c] + s1[8 * x + c] + s1[8 * x + 4 + c] + 2) >> 2);
    out[4 * x + 3] = 255;
  }
}

bool cpu_has_avx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}

PixelPath usable(PixelPath path) {
  return path == PixelPath::Avx2 && !cpu_has_avx2() ? PixelPath::Plain : path;
}

}  // namespace

std::string_view picture_format_text(PictureFormat format) {
  return format == PictureFormat::I444 ? "I444" : "I420";
}

PixelPath best_pixel_path() {
  return cpu_has_avx2() ? PixelPath::Avx2 : PixelPath::Plain;
}

Picture new_picture(std::size_t width, std::size_t height, bool i444) {
  Picture p;
  p.width = width;
  p.height = height;
  p.i444 = i444;
  p.y.assign(width * height, 0);
  std::size_t chroma = p.chroma_width() * p.chroma_height();
  p.u.assign(chroma, 128);
  p.v.assign(chroma, 128);
  return p;
}

void convert_pixels(std::span<const std::uint8_t> source, std::size_t stride, Picture& picture) {
  convert_pixels(source, stride, picture, best_pixel_path());
}

void convert_pixels(std::span<const std::uint8_t> source, std::size_t stride, Picture& picture,
                    PixelPath path) {
  const std::size_t w = picture.width, h = picture.height;
  if (w == 0 || h == 0) return;
  check_rows(source.size(), stride, h, w * 4, "convert_pixels source");
  const std::size_t cw = picture.chroma_width();
  if (picture.y.size() != w * h || picture.u.size() != cw * picture.chroma_height() ||
      picture.v.size() != picture.u.size())
    bounds_failure("convert_pixels picture planes");
  const bool avx2 = usable(path) == PixelPath::Avx2;
  const std::uint8_t* src = source.data();
  for (std::size_t r = 0; r < h; ++r) {
    const std::uint8_t* row = src + r * stride;
    std::uint8_t* y = picture.y.data() + r * w;
    if (avx2 && !picture.i444 && r % 2 == 0 && r + 1 < h) {
      // Both rows of the pair and their chroma in one pass; the ends the plain way.
      const std::uint8_t* next = row + stride;
      std::uint8_t* y1 = y + w;
      std::uint8_t* u = picture.u.data() + (r / 2) * cw;
      std::uint8_t* v = picture.v.data() + (r / 2) * cw;
      const std::size_t done = i420_pair_avx2(row, next, y, y1, u, v, w);
      luma_row_plain(row, y, luma_tail_avx2(row, y, done, w), w);
      luma_row_plain(next, y1, luma_tail_avx2(next, y1, done, w), w);
      chroma420_row_plain(row, next, u, v, chroma420_tail_avx2(row, next, u, v, done / 2, w), w);
      ++r;
      continue;
    }
    luma_row_plain(row, y, avx2 ? luma_row_avx2(row, y, w) : 0, w);
    if (picture.i444) {
      std::uint8_t* u = picture.u.data() + r * w;
      std::uint8_t* v = picture.v.data() + r * w;
      chroma444_row_plain(row, u, v, avx2 ? chroma444_row_avx2(row, u, v, w) : 0, w);
    } else if (r % 2 == 0) {
      const std::uint8_t* next = src + std::min(r + 1, h - 1) * stride;
      std::uint8_t* u = picture.u.data() + (r / 2) * cw;
      std::uint8_t* v = picture.v.data() + (r / 2) * cw;
      chroma420_row_plain(row, next, u, v, avx2 ? chroma420_row_avx2(row, next, u, v, w) : 0, w);
    }
  }
}

std::vector<ScaleTap> scale_taps(std::size_t source, std::size_t target) {
  std::vector<ScaleTap> taps(target);
  const double r = static_cast<double>(source) / static_cast<double>(target);
  for (std::size_t i = 0; i < target; ++i) {
    double start = static_cast<double>(i) * r;
    double end = static_cast<double>(i + 1) * r;
    auto first = proto::saturating_cast<std::size_t>(std::floor(start));
    auto stop = std::min(proto::saturating_cast<std::size_t>(std::ceil(end)), source);
    stop = std::max(stop, first + 1);
    ScaleTap& tap = taps[i];
    tap.first = first;
    std::uint64_t sum = 0;
    for (std::size_t k = first; k < stop; ++k) {
      double kd = static_cast<double>(k);
      double cover = std::max(0.0, std::min(end, kd + 1.0) - std::max(start, kd));
      // Rounded half away from zero, clamped to the 32-bit range.
      tap.weights.push_back(proto::saturating_cast<std::uint32_t>(std::round(cover / r * 4096.0)));
      sum += tap.weights.back();
    }
    std::size_t largest = 0;
    for (std::size_t k = 0; k < tap.weights.size(); ++k)
      if (tap.weights[k] >= tap.weights[largest]) largest = k;
    std::int64_t fixed =
        static_cast<std::int64_t>(tap.weights[largest]) + 4096 - static_cast<std::int64_t>(sum);
    tap.weights[largest] = static_cast<std::uint32_t>(std::max<std::int64_t>(0, fixed));
  }
  return taps;
}

void Scaler::rebuild(std::size_t sw, std::size_t sh, std::size_t tw, std::size_t th) {
  source_width_ = sw;
  source_height_ = sh;
  target_width_ = tw;
  target_height_ = th;
  horizontal_ = scale_taps(sw, tw);
  vertical_ = scale_taps(sh, th);
  accumulator_.assign(4 * tw, 0);
  span_ = 0;
  for (const auto& t : horizontal_) span_ = std::max(span_, t.weights.size());
  dense_weights_.clear();
  dense_first_.clear();
  std::size_t vertical_span = 0;
  bool small_weights = true;
  for (const auto& t : vertical_) vertical_span = std::max(vertical_span, t.weights.size());
  for (const auto* axis : {&horizontal_, &vertical_})
    for (const auto& t : *axis)
      for (auto w : t.weights) small_weights = small_weights && w <= 32767;
  auto exact_halves = [](const std::vector<ScaleTap>& taps) {
    for (std::size_t i = 0; i < taps.size(); ++i)
      if (taps[i].first != 2 * i || taps[i].weights != std::vector<std::uint32_t>{2048, 2048})
        return false;
    return true;
  };
  halves_ = exact_halves(horizontal_) && exact_halves(vertical_);
  rows_.assign(vertical_span <= 8 ? vertical_span * 4 * tw : 0, 0);
  row_tags_.assign(vertical_span <= 8 ? vertical_span : 0, static_cast<std::size_t>(-1));
  vector_columns_ = 0;
  if (span_ <= 4 && vertical_span <= 8 && small_weights) {
    dense_weights_.assign(32 * ((tw + 1) / 2), 0);
    dense_first_.resize(tw);
    for (std::size_t x = 0; x < tw; ++x) {
      const auto& t = horizontal_[x];
      dense_first_[x] = static_cast<std::uint32_t>(t.first);
      if (t.first + 4 <= sw && vector_columns_ == x) vector_columns_ = x + 1;
      for (std::size_t k = 0; k < t.weights.size(); ++k) {
        std::size_t slot = k;
        std::int16_t wgt = static_cast<std::int16_t>(t.weights[k]);
        for (int rep = 0; rep < 4; ++rep)
          dense_weights_[dense_index(x, slot) + 2 * static_cast<std::size_t>(rep)] = wgt;
      }
    }
  }
}

void Scaler::scale(std::span<const std::uint8_t> source, std::size_t stride, std::size_t sw,
                   std::size_t sh, std::size_t tw, std::size_t th, std::vector<std::uint8_t>& out) {
  scale(source, stride, sw, sh, tw, th, out, best_pixel_path());
}

void Scaler::scale(std::span<const std::uint8_t> source, std::size_t stride, std::size_t sw,
                   std::size_t sh, std::size_t tw, std::size_t th, std::vector<std::uint8_t>& out,
                   PixelPath path) {
  out.resize(tw * th * 4, 255);
  if (tw == 0 || th == 0) return;
  if (sw == 0 || sh == 0) bounds_failure("scale of an empty source");
  check_rows(source.size(), stride, sh, sw * 4, "scale source");
  if (sw != source_width_ || sh != source_height_ || tw != target_width_ || th != target_height_)
    rebuild(sw, sh, tw, th);
  const std::uint8_t* src = source.data();
  // The dense window reads four whole pixels; rows narrower than that go the plain way.
  if (usable(path) == PixelPath::Avx2 && !dense_first_.empty()) {
    std::fill(row_tags_.begin(), row_tags_.end(), static_cast<std::size_t>(-1));  // a new frame
    for (std::size_t ty = 0; ty < th; ++ty) {
      std::uint8_t* o = out.data() + ty * tw * 4;
      const ScaleTap& vt = vertical_[ty];
      if (halves_) {
        halve_row_avx2(src + 2 * ty * stride, src + (2 * ty + 1) * stride, o, tw);
        continue;
      }
      const std::int16_t* rows[8];
      for (std::size_t k = 0; k < vt.weights.size(); ++k) {
        const std::size_t y = vt.first + k;
        std::size_t slot = row_tags_.size();
        for (std::size_t s = 0; s < row_tags_.size() && slot == row_tags_.size(); ++s)
          if (row_tags_[s] == y) slot = s;
        if (slot == row_tags_.size()) {
          // A slot whose row no later target row needs (rows only move down).
          for (std::size_t s = 0; s < row_tags_.size(); ++s)
            if (row_tags_[s] == static_cast<std::size_t>(-1) || row_tags_[s] < vt.first) {
              slot = s;
              break;
            }
          row_tags_[slot] = y;
          std::int16_t* into = rows_.data() + slot * 4 * tw;
          const std::uint8_t* row = src + y * stride;
          // Whole groups of four columns whose four-pixel windows lie inside the row.
          const std::size_t vec = vector_columns_ / 4 * 4;
          if (span_ <= 2)
            filter_row16_avx2<false>(row, dense_first_.data(), dense_weights_.data(), into, vec);
          else
            filter_row16_avx2<true>(row, dense_first_.data(), dense_weights_.data(), into, vec);
          for (std::size_t x = vec; x < tw; ++x) {
            const ScaleTap& ht = horizontal_[x];
            for (int c = 0; c < 4; ++c) {
              std::uint32_t h = 0;
              for (std::size_t j = 0; j < ht.weights.size(); ++j)
                h += ht.weights[j] * row[4 * (ht.first + j) + c];
              into[4 * x + c] = static_cast<std::int16_t>(static_cast<int>(h >> 4) - 32768);
            }
          }
        }
        rows[k] = rows_.data() + slot * 4 * tw;
      }
      vertical16_avx2(rows, vt.weights.data(), vt.weights.size(), o, tw);
    }
    return;
  }
  for (std::size_t ty = 0; ty < th; ++ty) {
    std::fill(accumulator_.begin(), accumulator_.end(), 0u);
    const ScaleTap& vt = vertical_[ty];
    for (std::size_t k = 0; k < vt.weights.size(); ++k) {
      const std::uint8_t* row = src + (vt.first + k) * stride;
      const std::uint32_t wv = vt.weights[k];
      for (std::size_t x = 0; x < tw; ++x) {
        const ScaleTap& ht = horizontal_[x];
        for (int c = 0; c < 3; ++c) {
          std::uint32_t hsum = 0;
          for (std::size_t j = 0; j < ht.weights.size(); ++j)
            hsum += ht.weights[j] * row[4 * (ht.first + j) + c];
          accumulator_[4 * x + c] += wv * (hsum >> 4);
        }
      }
    }
    std::uint8_t* o = out.data() + ty * tw * 4;
    for (std::size_t x = 0; x < tw; ++x) {
      for (int c = 0; c < 3; ++c)
        o[4 * x + c] = static_cast<std::uint8_t>(
            std::min<std::uint32_t>((accumulator_[4 * x + c] + 524288) >> 20, 255));
      o[4 * x + 3] = 255;
    }
  }
}

void yuv_to_rgba(std::span<const std::uint8_t> y, std::size_t y_stride,
                 std::span<const std::uint8_t> u, std::size_t u_stride,
                 std::span<const std::uint8_t> v, std::size_t v_stride, std::size_t width,
                 std::size_t height, bool i444, std::vector<std::uint8_t>& out) {
  yuv_to_rgba(y, y_stride, u, u_stride, v, v_stride, width, height, i444, out, best_pixel_path());
}

void yuv_to_rgba(std::span<const std::uint8_t> y, std::size_t y_stride,
                 std::span<const std::uint8_t> u, std::size_t u_stride,
                 std::span<const std::uint8_t> v, std::size_t v_stride, std::size_t width,
                 std::size_t height, bool i444, std::vector<std::uint8_t>& out, PixelPath path) {
  out.resize(width * height * 4);
  if (width == 0 || height == 0) return;
  const int s = i444 ? 0 : 1;
  const std::size_t cw = i444 ? width : width - width / 2;
  const std::size_t ch = i444 ? height : height - height / 2;
  check_rows(y.size(), y_stride, height, width, "yuv_to_rgba y plane");
  check_rows(u.size(), u_stride, ch, cw, "yuv_to_rgba u plane");
  check_rows(v.size(), v_stride, ch, cw, "yuv_to_rgba v plane");
  const bool avx2 = usable(path) == PixelPath::Avx2;
  for (std::size_t r = 0; r < height; ++r) {
    const std::uint8_t* yr = y.data() + r * y_stride;
    const std::uint8_t* ur = u.data() + (r >> s) * u_stride;
    const std::uint8_t* vr = v.data() + (r >> s) * v_stride;
    std::uint8_t* o = out.data() + r * width * 4;
    rgba_row_plain(yr, ur, vr, s, o, avx2 ? rgba_row_avx2(yr, ur, vr, s, o, width) : 0, width);
  }
}

}  // namespace tarvix::core
