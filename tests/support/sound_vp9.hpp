// VP9 frames for recording tests, made with libvpx: a small moving picture.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

namespace tarvix::testing {

struct Vp9Frame {
  std::vector<std::uint8_t> data;
  bool key = false;
};

// `count` frames of width × height; key frames exactly at the indices in `keys` (and the first).
std::vector<Vp9Frame> make_vp9_frames(unsigned width, unsigned height, int count,
                                      const std::set<int>& keys);

}  // namespace tarvix::testing
