// Planar pictures and the three pixel operations around them: BGRA to I420/I444, the
// area-averaging BGRA scaler, and YUV to RGBA. The arithmetic is integer and fixed to the
// bit; the vectorised paths give exactly the bytes of the plain ones.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarvix::core {

// An owned planar picture. Luma is width × height (stride width). Chroma is the same with
// `i444`, otherwise cw × ch with cw = width − ⌊width/2⌋, ch = height − ⌊height/2⌋.
// Never resized in place: a new picture is made when the size or layout changes.
struct Picture {
  std::vector<std::uint8_t> y;
  std::vector<std::uint8_t> u;
  std::vector<std::uint8_t> v;
  std::size_t width = 0;
  std::size_t height = 0;
  bool i444 = false;

  std::size_t chroma_width() const { return i444 ? width : width - width / 2; }
  std::size_t chroma_height() const { return i444 ? height : height - height / 2; }
};

enum class PictureFormat { I420, I444 };
// "I420" or "I444".
std::string_view picture_format_text(PictureFormat format);
inline PictureFormat format_of(const Picture& picture) {
  return picture.i444 ? PictureFormat::I444 : PictureFormat::I420;
}

// The implementations of the pixel operations; all give the same bytes.
enum class PixelPath { Plain, Avx2 };
// The fastest path this processor runs.
PixelPath best_pixel_path();

// Luma 0, chroma 128.
Picture new_picture(std::size_t width, std::size_t height, bool i444);

// Overwrites all planes from a BGRA frame of the picture's size. Every source row r needs
// width × 4 bytes from r × stride; a shorter source stops the process (bounds failure).
void convert_pixels(std::span<const std::uint8_t> source, std::size_t stride, Picture& picture);
void convert_pixels(std::span<const std::uint8_t> source, std::size_t stride, Picture& picture,
                    PixelPath path);

// One axis of the scaler: per target index, the first source index and its weights
// (12 fractional bits, summing to exactly 4096).
struct ScaleTap {
  std::size_t first = 0;
  std::vector<std::uint32_t> weights;
};
std::vector<ScaleTap> scale_taps(std::size_t source, std::size_t target);

inline constexpr std::size_t scale_group_words = 32;  // 8 columns × 4 channels

// A pair of taps of a group of 8 target columns in the byte multiply-add pass: the two
// source pixels per column, and per byte lane the column's α and β bytes and m words.
struct ScalePairGroup {
  std::int32_t index[2][8];
  std::int32_t alpha[2][8];
  std::int32_t beta[2][8];
  std::int32_t factor[2][8];
};

// The area-averaging BGRA scaler; keeps its taps and scratch rows between frames and
// rebuilds them only when one of the four sizes changes.
class Scaler {
 public:
  // Writes the target-size frame into `out` (rows packed, alpha 255), resized to exactly
  // target_width × target_height × 4 and reused between calls.
  void scale(std::span<const std::uint8_t> source, std::size_t stride, std::size_t source_width,
             std::size_t source_height, std::size_t target_width, std::size_t target_height,
             std::vector<std::uint8_t>& out);
  void scale(std::span<const std::uint8_t> source, std::size_t stride, std::size_t source_width,
             std::size_t source_height, std::size_t target_width, std::size_t target_height,
             std::vector<std::uint8_t>& out, PixelPath path);

 private:
  void rebuild(std::size_t sw, std::size_t sh, std::size_t tw, std::size_t th);
  // Target rows [begin, end) by the vectorised passes, with the filtered rows of the
  // calling thread's `slot`.
  void scale_rows(const std::uint8_t* src, std::size_t stride, std::size_t begin, std::size_t end,
                  std::size_t slot, std::uint8_t* out);

  std::size_t source_width_ = 0, source_height_ = 0, target_width_ = 0, target_height_ = 0;
  std::vector<ScaleTap> horizontal_;
  std::vector<ScaleTap> vertical_;
  // The vectorised passes (see picture.cpp): taps without zero weights at their ends, the
  // horizontal ones per group of 8 target columns with the source pixels each group reads
  // (`group_windows_` × 8 from its base). Used when every tap sums to 4096 and has at most
  // four weights; otherwise the plain passes run.
  bool grouped_ = false;
  std::vector<ScaleTap> vertical_trimmed_;
  std::vector<std::uint32_t> group_base_;
  std::vector<ScalePairGroup> pair_groups_;  // groups × pair_count_
  std::size_t pair_count_ = 0, across_taps_ = 0;
  std::size_t group_windows_ = 0, vector_groups_ = 0, vertical_taps_ = 0;
  std::vector<std::uint32_t> accumulator_;  // 4 × target width
  // Each source row is filtered once and kept while the next target rows still need it
  // (the bytes are the same as filtering again): per thread working on the frame, slots ×
  // groups × 32 words.
  std::vector<std::uint16_t> rows_;
  std::vector<std::size_t> row_tags_;  // source row held by each slot, or none
  bool halves_ = false;                // exact 2 × 2 average (both ratios 2)
};

// RGBA (rows packed, alpha 255) from planes of any stride; `out` is resized to exactly
// width × height × 4. A plane too short for its stride stops the process.
void yuv_to_rgba(std::span<const std::uint8_t> y, std::size_t y_stride,
                 std::span<const std::uint8_t> u, std::size_t u_stride,
                 std::span<const std::uint8_t> v, std::size_t v_stride, std::size_t width,
                 std::size_t height, bool i444, std::vector<std::uint8_t>& out);
void yuv_to_rgba(std::span<const std::uint8_t> y, std::size_t y_stride,
                 std::span<const std::uint8_t> u, std::size_t u_stride,
                 std::span<const std::uint8_t> v, std::size_t v_stride, std::size_t width,
                 std::size_t height, bool i444, std::vector<std::uint8_t>& out, PixelPath path);

}  // namespace tarvix::core
