#include "core/picture.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/log.hpp"
#include "os/thread_priority.hpp"
#include "proto/num.hpp"

namespace tarvix::core {
namespace {

// Every row r of `rows` rows needs `row_bytes` bytes from r × stride.
void check_rows(std::size_t size, std::size_t stride, std::size_t rows, std::size_t row_bytes,
                const char* what) {
  if (rows == 0 || row_bytes == 0) return;
  if ((stride != 0 && rows - 1 > (std::numeric_limits<std::size_t>::max() - row_bytes) / stride) ||
      size < stride * (rows - 1) + row_bytes)
    broken_invariant(std::string("bounds failure: ") + what);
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

// The scaler's vectorised passes. A filtered row is kept per group of 8 target columns as
// two vectors of 16-bit words, each the exact h = (Σ wh · byte) >> 4 (at most 65280).
// The horizontal pass uses byte multiply-adds: every column's weights split as
// w = 16 · m · α + β with small α and β (3/4 gives α 3, 1 and β 0; 2/3 gives m 85, α 2, 1
// and β 11, 5), so h = m · Σ α · byte + ((Σ β · byte) >> 4) with both byte sums below
// 32768. The taps of each column are gathered in pairs of pixels and their bytes
// interleaved, so the words come out per column (columns 0, 1 | 4, 5, then 2, 3 | 6, 7)
// and pack back to pixels in order.
// The vertical pass splits each wv · h into its high and low 16-bit halves and counts the
// carries of the low sum, so (Σ wv · h + 2^19) >> 20 = (Σ high + carries + 8) >> 4 exactly.

TARVIX_AVX2 inline __m256i load8(const std::int32_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

template <int W, int Taps>
TARVIX_AVX2 void filter_pairs_avx2(const std::uint8_t* row, const std::uint32_t* bases,
                                   const ScalePairGroup* groups_data, std::size_t groups,
                                   std::uint16_t* out) {
  for (std::size_t g = 0; g < groups; ++g) {
    const std::uint8_t* base = row + 4 * static_cast<std::size_t>(bases[g]);
    __m256i window[W];
    for (int j = 0; j < W; ++j)
      window[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + 32 * j));
    constexpr int Pairs = (Taps + 1) / 2;
    const ScalePairGroup* p = groups_data + g * Pairs;
    __m256i sum_lo = _mm256_setzero_si256(), sum_hi = _mm256_setzero_si256();
    __m256i rest_lo = _mm256_setzero_si256(), rest_hi = _mm256_setzero_si256();
    for (int q = 0; q < Pairs; ++q) {
      __m256i px[2];
      for (int e = 0; e < 2; ++e) {
        if (2 * q + e >= Taps) {  // an odd count: the last pixel weighs 0 as the pair's second
          px[e] = px[0];
          continue;
        }
        const __m256i index = load8(p[q].index[e]);
        px[e] = _mm256_permutevar8x32_epi32(window[0], index);
        for (int j = 1; j < W; ++j)
          px[e] = _mm256_blendv_epi8(px[e], _mm256_permutevar8x32_epi32(window[j], index),
                                     _mm256_cmpgt_epi32(index, _mm256_set1_epi32(8 * j - 1)));
      }
      const __m256i lo = _mm256_unpacklo_epi8(px[0], px[1]);
      const __m256i hi = _mm256_unpackhi_epi8(px[0], px[1]);
      sum_lo = _mm256_add_epi16(sum_lo, _mm256_maddubs_epi16(lo, load8(p[q].alpha[0])));
      sum_hi = _mm256_add_epi16(sum_hi, _mm256_maddubs_epi16(hi, load8(p[q].alpha[1])));
      rest_lo = _mm256_add_epi16(rest_lo, _mm256_maddubs_epi16(lo, load8(p[q].beta[0])));
      rest_hi = _mm256_add_epi16(rest_hi, _mm256_maddubs_epi16(hi, load8(p[q].beta[1])));
    }
    __m256i* o = reinterpret_cast<__m256i*>(out + scale_group_words * g);
    _mm256_storeu_si256(o, _mm256_add_epi16(_mm256_mullo_epi16(sum_lo, load8(p[0].factor[0])),
                                            _mm256_srli_epi16(rest_lo, 4)));
    _mm256_storeu_si256(o + 1, _mm256_add_epi16(_mm256_mullo_epi16(sum_hi, load8(p[0].factor[1])),
                                                _mm256_srli_epi16(rest_hi, 4)));
  }
}

using FilterPairs = void (*)(const std::uint8_t*, const std::uint32_t*, const ScalePairGroup*,
                             std::size_t, std::uint16_t*);

template <int W>
FilterPairs taps_for(std::size_t taps) {
  switch (taps) {
    case 1:
      return filter_pairs_avx2<W, 1>;
    case 2:
      return filter_pairs_avx2<W, 2>;
    case 3:
      return filter_pairs_avx2<W, 3>;
    default:
      return filter_pairs_avx2<W, 4>;
  }
}

FilterPairs filter_pairs_for(std::size_t windows, std::size_t taps) {
  switch (windows) {
    case 1:
      return taps_for<1>(taps);
    case 2:
      return taps_for<2>(taps);
    case 3:
      return taps_for<3>(taps);
    default:
      return taps_for<4>(taps);
  }
}

// The word of channel c of target column x in a row filtered by pairs.
inline std::size_t pair_word(std::size_t x, int c) {
  const std::size_t s = x % 8;
  return scale_group_words * (x / 8) + (s % 4 >= 2 ? 16 : 0) + (s >= 4 ? 8 : 0) + 4 * (s % 2) +
         static_cast<std::size_t>(c);
}

// w = 16 · m · α + β for every weight of a column, α and β bytes with both byte sums below
// 32768 (at most 128 in all); 0 when there is no such m.
std::uint32_t pair_factor(const std::vector<std::uint32_t>& weights) {
  for (std::uint32_t m = 256; m >= 1; --m) {
    std::uint32_t alpha = 0, beta = 0;
    bool fits = true;
    for (auto w : weights) {
      const std::uint32_t a = w / (16 * m), b = w - 16 * m * a;
      fits = fits && a <= 127 && b <= 127;
      alpha += a;
      beta += b;
    }
    if (fits && alpha <= 128 && beta <= 128) return m;
  }
  return 0;
}

// 16 output words (each at most 255) of the vertical pass at word `at` of the rows.
template <int K>
TARVIX_AVX2 inline __m256i vertical_words_avx2(const std::uint16_t* const* rows,
                                               const __m256i* weights, std::size_t at) {
  __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[0] + at));
  // 8 rounds; the K − 1 possible carries are counted in advance and taken back below.
  __m256i high =
      _mm256_add_epi16(_mm256_mulhi_epu16(h, weights[0]), _mm256_set1_epi16(8 + (K - 1)));
  __m256i low = _mm256_mullo_epi16(h, weights[0]);
  for (int k = 1; k < K; ++k) {
    h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + at));
    high = _mm256_add_epi16(high, _mm256_mulhi_epu16(h, weights[k]));
    const __m256i part = _mm256_mullo_epi16(h, weights[k]);
    low = _mm256_add_epi16(low, part);
    // No carry when the new low sum is not below the part added: −1.
    high = _mm256_add_epi16(high, _mm256_cmpeq_epi16(_mm256_max_epu16(low, part), low));
  }
  return _mm256_srli_epi16(high, 4);
}

template <int K>
TARVIX_AVX2 void vertical_groups_avx2(const std::uint16_t* const* rows,
                                      const std::uint32_t* weights, std::size_t tw,
                                      std::uint8_t* out) {
  __m256i w[K];
  for (int k = 0; k < K; ++k) w[k] = _mm256_set1_epi16(static_cast<short>(weights[k]));
  const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xFF000000u));
  const std::size_t whole = tw / 8;
  for (std::size_t g = 0; g < (tw + 7) / 8; ++g) {
    const __m256i first = vertical_words_avx2<K>(rows, w, scale_group_words * g);
    const __m256i second = vertical_words_avx2<K>(rows, w, scale_group_words * g + 16);
    const __m256i px = _mm256_or_si256(_mm256_packus_epi16(first, second), alpha);
    if (g < whole) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * g), px);
    } else {
      alignas(32) std::uint8_t last[32];
      _mm256_store_si256(reinterpret_cast<__m256i*>(last), px);
      std::memcpy(out + 32 * g, last, 4 * (tw - 8 * g));
    }
  }
}

using VerticalGroups = void (*)(const std::uint16_t* const*, const std::uint32_t*, std::size_t,
                                std::uint8_t*);

VerticalGroups vertical_groups_for(std::size_t taps) {
  switch (taps) {
    case 1:
      return vertical_groups_avx2<1>;
    case 2:
      return vertical_groups_avx2<2>;
    case 3:
      return vertical_groups_avx2<3>;
    default:
      return vertical_groups_avx2<4>;
  }
}

// A tap without its zero weights at either end (they add nothing).
ScaleTap trimmed(const ScaleTap& tap) {
  ScaleTap t = tap;
  std::size_t lead = 0;
  while (lead + 1 < t.weights.size() && t.weights[lead] == 0) ++lead;
  t.first += lead;
  t.weights.erase(t.weights.begin(), t.weights.begin() + static_cast<std::ptrdiff_t>(lead));
  while (t.weights.size() > 1 && t.weights.back() == 0) t.weights.pop_back();
  return t;
}

bool sums_to_4096(const ScaleTap& tap) {
  std::uint64_t sum = 0;
  for (auto w : tap.weights) sum += w;
  return sum == 4096;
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

// --- rows in parallel -----------------------------------------------------------------
// The vectorised paths split a picture's rows among a few helper threads while the caller
// does its own share: the encoder thread scales and converts before libvpx's threads
// start on the frame, so the cores are free then. Nothing is copied: every part writes
// its own rows of the same output. One caller at a time uses the helpers; another that
// finds them busy does all its rows itself.
class RowWorkers {
 public:
  // Made on first use and never destroyed: a detached encoder thread may still be
  // converting while the process exits, and the helpers only ever wait or work.
  static RowWorkers& shared() {
    static RowWorkers* pool = new RowWorkers;
    return *pool;
  }

  std::size_t helpers() const { return helpers_; }

  using Job = void (*)(void* context, std::size_t part, std::size_t slot);

  // Runs job(context, part, slot) for every part in [0, parts); slot 0 is the caller's,
  // 1 to helpers() those of the helpers, so that a slot's scratch space has one user at a
  // time. Parts go to whoever is free, so a helper that starts late takes fewer.
  void run(std::size_t parts, Job job, void* context) {
    std::unique_lock busy(busy_, std::try_to_lock);
    if (!busy.owns_lock() || parts <= 1 || helpers_ == 0) {
      for (std::size_t p = 0; p < parts; ++p) job(context, p, 0);
      return;
    }
    {
      std::lock_guard lock(mutex_);
      job_ = job;
      context_ = context;
      parts_ = parts;
      next_.store(0);
      remaining_ = parts;
      ++generation_;
    }
    wake_.notify_all();
    const std::size_t did = take_parts(job, context, parts, 0);
    std::unique_lock lock(mutex_);
    remaining_ -= did;
    // Also until every helper that took this job has let go of it; a helper that wakes
    // only now finds the job done and leaves it, so none can start a part of it after
    // this returns.
    finished_.wait(lock, [&] { return remaining_ == 0 && active_ == 0; });
    done_generation_ = generation_;
  }

 private:
  RowWorkers() {
    const unsigned cores = processor_count();
    const unsigned count = cores > 1 ? std::min(cores - 1, 3u) : 0u;
    for (unsigned i = 0; i < count; ++i) {
      try {
        std::thread([this, i] { loop(i + 1); }).detach();
      } catch (const std::system_error&) {
        break;  // fewer helpers: the callers do more rows themselves
      }
      ++helpers_;
    }
  }

  std::size_t take_parts(Job job, void* context, std::size_t parts, std::size_t slot) {
    std::size_t did = 0;
    for (std::size_t p = next_.fetch_add(1); p < parts; p = next_.fetch_add(1)) {
      job(context, p, slot);
      ++did;
    }
    return did;
  }

  void loop(std::size_t slot) {
    os::name_current_thread("pixeles");
    std::uint64_t seen = 0;
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (seen == done_generation_) continue;
      auto* job = job_;
      void* context = context_;
      const std::size_t parts = parts_;
      ++active_;
      lock.unlock();
      const std::size_t did = take_parts(job, context, parts, slot);
      lock.lock();
      remaining_ -= did;
      --active_;
      if (remaining_ == 0 && active_ == 0) finished_.notify_one();
    }
  }

  std::mutex busy_;
  std::mutex mutex_;
  std::condition_variable wake_, finished_;
  std::uint64_t generation_ = 0, done_generation_ = 0;
  Job job_ = nullptr;
  void* context_ = nullptr;
  std::size_t parts_ = 0;
  std::atomic<std::size_t> next_{0};
  std::size_t remaining_ = 0;
  std::size_t active_ = 0;
  std::size_t helpers_ = 0;
};

// Below this many pixels the hand-over costs more than it saves.
constexpr std::size_t parallel_pixels = 512 * 512;

// fn(begin, end, slot) over [0, rows) in parts of whole multiples of `unit` rows, in
// parallel when the operation reads or writes at least `parallel_pixels` pixels. Four
// parts per thread, so that the others make up for a helper the system runs late.
template <typename Fn>
void for_row_parts(std::size_t rows, std::size_t pixels, std::size_t unit, const Fn& fn) {
  RowWorkers& pool = RowWorkers::shared();
  std::size_t parts = pixels >= parallel_pixels ? 4 * (pool.helpers() + 1) : 1;
  const std::size_t units = (rows + unit - 1) / unit;
  parts = std::max<std::size_t>(1, std::min(parts, units));
  if (parts == 1) {
    fn(std::size_t{0}, rows, std::size_t{0});
    return;
  }
  struct Context {
    const Fn* fn;
    std::size_t rows, unit, units, parts;
  } context{&fn, rows, unit, units, parts};
  pool.run(
      parts,
      [](void* c, std::size_t p, std::size_t slot) {
        auto* ctx = static_cast<Context*>(c);
        const std::size_t begin = std::min(ctx->rows, ctx->units * p / ctx->parts * ctx->unit);
        const std::size_t end = std::min(ctx->rows, ctx->units * (p + 1) / ctx->parts * ctx->unit);
        (*ctx->fn)(begin, end, slot);
      },
      &context);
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
    broken_invariant("bounds failure: convert_pixels picture planes");
  const bool avx2 = usable(path) == PixelPath::Avx2;
  const std::uint8_t* src = source.data();
  auto rows = [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t r = begin; r < end; ++r) {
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
  };
  // Parts start on even rows, so 4:2:0 row pairs stay together.
  if (avx2)
    for_row_parts(h, w * h, 2, rows);
  else
    rows(0, h, 0);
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
  auto exact_halves = [](const std::vector<ScaleTap>& taps) {
    for (std::size_t i = 0; i < taps.size(); ++i)
      if (taps[i].first != 2 * i || taps[i].weights != std::vector<std::uint32_t>{2048, 2048})
        return false;
    return true;
  };
  halves_ = exact_halves(horizontal_) && exact_halves(vertical_);

  grouped_ = false;
  vertical_trimmed_.clear();
  group_base_.clear();
  pair_groups_.clear();
  rows_.clear();
  row_tags_.clear();
  std::vector<ScaleTap> across;
  for (const auto& t : horizontal_) across.push_back(trimmed(t));
  for (const auto& t : vertical_) vertical_trimmed_.push_back(trimmed(t));
  std::size_t across_taps = 0;
  vertical_taps_ = 0;
  bool exact = true;
  for (const auto& t : across) {
    across_taps = std::max(across_taps, t.weights.size());
    exact = exact && sums_to_4096(t);
  }
  for (const auto& t : vertical_trimmed_) {
    vertical_taps_ = std::max(vertical_taps_, t.weights.size());
    exact = exact && sums_to_4096(t);
  }
  if (!exact || across_taps > 4 || vertical_taps_ > 4) return;
  const std::size_t groups = (tw + 7) / 8;
  group_base_.resize(groups);
  group_windows_ = 1;
  for (std::size_t g = 0; g < groups; ++g) {
    std::size_t base = across[8 * g].first, end = 0;
    for (std::size_t x = 8 * g; x < std::min(tw, 8 * g + 8); ++x) {
      base = std::min(base, across[x].first);
      end = std::max(end, across[x].first + across[x].weights.size());
    }
    group_base_[g] = static_cast<std::uint32_t>(base);
    group_windows_ = std::max(group_windows_, (end - base + 7) / 8);
  }
  if (group_windows_ > 4) return;
  vector_groups_ = 0;
  for (std::size_t g = 0; g < groups; ++g)
    if (group_base_[g] + 8 * group_windows_ <= sw && vector_groups_ == g) vector_groups_ = g + 1;
  // Every column needs its byte weights.
  std::vector<std::uint32_t> factors(tw);
  for (std::size_t x = 0; x < tw; ++x)
    if ((factors[x] = pair_factor(across[x].weights)) == 0) return;
  across_taps_ = across_taps;
  pair_count_ = (across_taps + 1) / 2;
  pair_groups_.assign(groups * pair_count_, ScalePairGroup{});
  for (std::size_t g = 0; g < groups; ++g) {
    for (std::size_t q = 0; q < pair_count_; ++q) {
      ScalePairGroup& pg = pair_groups_[g * pair_count_ + q];
      auto* alpha = reinterpret_cast<std::uint8_t*>(pg.alpha);
      auto* beta = reinterpret_cast<std::uint8_t*>(pg.beta);
      auto* factor = reinterpret_cast<std::uint16_t*>(pg.factor);
      for (std::size_t s = 0; s < 8 && 8 * g + s < tw; ++s) {
        const ScaleTap& t = across[8 * g + s];
        const std::uint32_t m = factors[8 * g + s];
        // Bytes of this column in the interleaved halves: low unpack holds columns
        // 0, 1 | 4, 5, high unpack 2, 3 | 6, 7.
        const std::size_t half = s % 4 >= 2 ? 1 : 0;
        const std::size_t at = 32 * half + (s >= 4 ? 16 : 0) + 8 * (s % 2);
        for (std::size_t e = 0; e < 2; ++e) {
          const std::size_t k = 2 * q + e;
          const std::uint32_t w = k < t.weights.size() ? t.weights[k] : 0;
          const std::size_t tap = std::min(k, t.weights.size() - 1);
          pg.index[e][s] = static_cast<std::int32_t>(t.first + tap - group_base_[g]);
          const std::uint32_t a = w / (16 * m), b = w - 16 * m * a;
          for (std::size_t c = 0; c < 4; ++c) {
            alpha[at + 2 * c + e] = static_cast<std::uint8_t>(a);
            beta[at + 2 * c + e] = static_cast<std::uint8_t>(b);
          }
        }
        for (std::size_t c = 0; c < 4; ++c)
          factor[16 * half + (s >= 4 ? 8 : 0) + 4 * (s % 2) + c] = static_cast<std::uint16_t>(m);
      }
    }
  }
  const std::size_t slots = RowWorkers::shared().helpers() + 1;
  rows_.assign(slots * vertical_taps_ * groups * scale_group_words, 0);
  row_tags_.assign(slots * vertical_taps_, static_cast<std::size_t>(-1));
  grouped_ = true;
}

void Scaler::scale_rows(const std::uint8_t* src, std::size_t stride, std::size_t begin,
                        std::size_t end, std::size_t slot, std::uint8_t* out) {
  const std::size_t tw = target_width_;
  const FilterPairs filter = filter_pairs_for(group_windows_, across_taps_);
  const VerticalGroups vertical = vertical_groups_for(vertical_taps_);
  const std::size_t row_words = (tw + 7) / 8 * scale_group_words;
  // Each thread's slot has its own filtered rows, empty at the start of every part.
  std::size_t* tags = row_tags_.data() + slot * vertical_taps_;
  std::uint16_t* held = rows_.data() + slot * vertical_taps_ * row_words;
  std::fill(tags, tags + vertical_taps_, static_cast<std::size_t>(-1));
  for (std::size_t ty = begin; ty < end; ++ty) {
    const ScaleTap& vt = vertical_trimmed_[ty];
    const std::uint16_t* rows[4];
    std::uint32_t weights[4] = {0, 0, 0, 0};
    for (std::size_t k = 0; k < vt.weights.size(); ++k) {
      const std::size_t y = vt.first + k;
      std::size_t slot = vertical_taps_;
      for (std::size_t s = 0; s < vertical_taps_ && slot == vertical_taps_; ++s)
        if (tags[s] == y) slot = s;
      if (slot == vertical_taps_) {
        // A slot whose row no later target row needs (rows only move down).
        for (std::size_t s = 0; s < vertical_taps_; ++s)
          if (tags[s] == static_cast<std::size_t>(-1) || tags[s] < vt.first) {
            slot = s;
            break;
          }
        tags[slot] = y;
        std::uint16_t* into = held + slot * row_words;
        const std::uint8_t* row = src + y * stride;
        filter(row, group_base_.data(), pair_groups_.data(), vector_groups_, into);
        // The columns whose window would reach past the row's end.
        for (std::size_t x = 8 * vector_groups_; x < tw; ++x) {
          const ScaleTap& ht = horizontal_[x];
          for (int c = 0; c < 4; ++c) {
            std::uint32_t h = 0;
            for (std::size_t j = 0; j < ht.weights.size(); ++j)
              h += ht.weights[j] * row[4 * (ht.first + j) + static_cast<std::size_t>(c)];
            into[pair_word(x, c)] = static_cast<std::uint16_t>(h >> 4);
          }
        }
      }
      rows[k] = held + slot * row_words;
      weights[k] = vt.weights[k];
    }
    // Rows with fewer taps than the kernel's: weight 0 on a row already held.
    for (std::size_t k = vt.weights.size(); k < vertical_taps_; ++k) rows[k] = rows[0];
    vertical(rows, weights, tw, out + ty * tw * 4);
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
  if (sw == 0 || sh == 0) broken_invariant("bounds failure: scale of an empty source");
  check_rows(source.size(), stride, sh, sw * 4, "scale source");
  if (sw != source_width_ || sh != source_height_ || tw != target_width_ || th != target_height_)
    rebuild(sw, sh, tw, th);
  const std::uint8_t* src = source.data();
  if (usable(path) == PixelPath::Avx2 && halves_) {
    for_row_parts(th, sw * sh, 1, [&](std::size_t begin, std::size_t end, std::size_t) {
      for (std::size_t ty = begin; ty < end; ++ty)
        halve_row_avx2(src + 2 * ty * stride, src + (2 * ty + 1) * stride, out.data() + ty * tw * 4,
                       tw);
    });
    return;
  }
  if (usable(path) == PixelPath::Avx2 && grouped_) {
    for_row_parts(th, sw * sh, 1, [&](std::size_t begin, std::size_t end, std::size_t slot) {
      scale_rows(src, stride, begin, end, slot, out.data());
    });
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
  auto rows = [&](std::size_t begin, std::size_t end, std::size_t) {
    for (std::size_t r = begin; r < end; ++r) {
      const std::uint8_t* yr = y.data() + r * y_stride;
      const std::uint8_t* ur = u.data() + (r >> s) * u_stride;
      const std::uint8_t* vr = v.data() + (r >> s) * v_stride;
      std::uint8_t* o = out.data() + r * width * 4;
      rgba_row_plain(yr, ur, vr, s, o, avx2 ? rgba_row_avx2(yr, ur, vr, s, o, width) : 0, width);
    }
  };
  if (avx2)
    for_row_parts(height, width * height, 1, rows);
  else
    rows(0, height, 0);
}

}  // namespace tarvix::core
