// Real VP9 frames for media tests and benchmarks: a busy, screen-like picture (text-sized
// blocks of noise over gradients) so that a key frame spans many RTP packets.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "core/media/picture.hpp"
#include "core/media/video_codec.hpp"

namespace tarvix::testing {

struct EncodedVp9 {
  std::vector<std::uint8_t> bytes;
  bool key = false;
};

inline std::vector<std::uint8_t> busy_screen(std::size_t w, std::size_t h, int frame) {
  std::vector<std::uint8_t> px(w * h * 4);
  std::mt19937 rng(1234);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(y * w + x) * 4];
      const bool glyph = (x / 6 + y / 14) % 3 != 0 && (y % 14) < 10;
      const std::uint8_t noise = static_cast<std::uint8_t>(rng());
      p[0] = glyph ? noise : static_cast<std::uint8_t>(x / 8);
      p[1] = glyph ? static_cast<std::uint8_t>(noise ^ 0x5A) : static_cast<std::uint8_t>(y / 5);
      p[2] = glyph ? static_cast<std::uint8_t>(noise * 3) : 200;
      p[3] = 255;
    }
  // What changes from frame to frame: a small block, like typing.
  const std::size_t off = w > 48 ? static_cast<std::size_t>(frame) * 8 % (w - 48) : 0;
  for (std::size_t y = 40; y < 72 && y < h; ++y)
    for (std::size_t x = off; x < off + 48 && x < w; ++x) {
      std::uint8_t* p = &px[(y * w + x) * 4];
      p[0] = p[1] = p[2] = static_cast<std::uint8_t>(frame * 40);
    }
  return px;
}

// `count` frames of the busy screen, key frames where `key(i)` says so (and the first).
template <typename KeyAt>
std::vector<EncodedVp9> encode_vp9(std::size_t w, std::size_t h, bool i444, int count, KeyAt key,
                                   std::uint32_t kbps = 4000) {
  std::vector<EncodedVp9> out;
  auto enc = core::create_video_encoder(true, w, h, kbps, 4, 8, i444, true);
  if (!enc) return out;
  core::Picture pic = core::new_picture(w, h, i444);
  for (int i = 0; i < count; ++i) {
    auto px = busy_screen(w, h, i);
    core::convert_pixels(px, w * 4, pic);
    auto r = core::encode_picture(*enc, pic, i * 33, 33, i == 0 || key(i));
    if (!r || !*r) continue;
    out.push_back({{(*r)->data.begin(), (*r)->data.end()}, (*r)->key});
  }
  return out;
}

}  // namespace tarvix::testing
