// Records VP9 frames into the WebM file named on the command line, says "listo" once five
// clusters are on disk and a sixth is open, then waits to be killed.
#include <unistd.h>

#include <cstdio>
#include <set>

#include "core/media/webm.hpp"
#include "tests/support/sound_vp9.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::set<int> keys;
  for (int k = 0; k < 80; k += 15) keys.insert(k);
  auto frames = tarvix::testing::make_vp9_frames(160, 120, 80, keys);
  auto recorder = tarvix::core::new_recorder(argv[1], false);
  const auto base = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto media_us = static_cast<std::uint64_t>(i) * 33333;
    auto r = tarvix::core::recording_add_video(
        recorder, frames[i].data, media_us, base + std::chrono::microseconds(media_us), 160, 120);
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().c_str());
      return 1;
    }
  }
  std::printf("listo\n");
  std::fflush(stdout);
  for (;;) pause();
}
