// Sound and recording paths at their real block sizes.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <cmath>
#include <filesystem>

#include "core/media/opus.hpp"
#include "core/media/sound_devices.hpp"
#include "core/media/webm.hpp"

namespace {

using namespace tarvix::core;

// One 20 ms block in, then the render thread's 5 ms polls out.
void BM_SoundRingPushFill(benchmark::State& state) {
  SoundRing ring;
  // The sizes balance: one push of 1920 floats is drained by four fills of 480, so what the ring
  // holds does not grow from one iteration to the next.
  std::vector<float> block(1920, 0.25f), device(480);
  for (auto _ : state) {
    ring.push(block);
    for (int i = 0; i < 4; ++i) ring.fill(device);
    benchmark::DoNotOptimize(device.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SoundRingPushFill);

void BM_OpusEncode20ms(benchmark::State& state) {
  auto enc = create_opus_encoder(64);
  std::vector<float> pcm(kOpusFrameFloats);
  // Both channels get the same sine, at a quarter of full scale. A step of 0.0576 radians gives a
  // period of about 109 samples, so the encoder works on a tone and not on silence.
  for (int i = 0; i < kOpusFrame; ++i) pcm[2 * i] = pcm[2 * i + 1] = 0.25f * std::sin(i * 0.0576f);
  for (auto _ : state) {
    auto p = enc->encode(std::span<const float, kOpusFrameFloats>(pcm.data(), kOpusFrameFloats));
    benchmark::DoNotOptimize(p);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpusEncode20ms);

// 30 frames per second of 60 KiB each with sound every 20 ms, written to a scratch file.
void BM_RecorderVideoAndSound(benchmark::State& state) {
  auto path = std::filesystem::temp_directory_path() /
              ("tarvix-bench-" + std::to_string(getpid()) + ".webm");
  std::vector<std::uint8_t> key(60 * 1024, 0x55), inter(60 * 1024, 0x55), sound(160, 0xFC);
  // The two pictures differ only in this first byte. The recorder is passed no key frame flag, so
  // the bytes are all that can tell them apart.
  key[0] = 0x82;
  inter[0] = 0x86;
  for (auto _ : state) {
    // Each iteration makes a whole recording, from opening to finishing, of 300 pictures or about
    // ten seconds of media time.
    Recorder r = new_recorder(path, true);
    auto base = std::chrono::steady_clock::now();
    for (int i = 0; i < 300; ++i) {
      std::uint64_t us = static_cast<std::uint64_t>(i) * 33333;
      for (int k = 0; k < 2; ++k) {
        // Sound goes in ahead of its picture, at the picture's time and 16666 µs later. Picture 1
        // has sound at 33333 and 49999 µs, and picture 2 starts at 66666, so sound times keep
        // rising.
        std::uint64_t sus = us + static_cast<std::uint64_t>(k) * 16666;
        (void)recording_add_sound(r, sound, sus, base + std::chrono::microseconds(sus));
      }
      (void)recording_add_video(r, i % 150 == 0 ? key : inter, us,
                                base + std::chrono::microseconds(us), 1920, 1080);
    }
    auto done = finish_recording(std::move(r));
    benchmark::DoNotOptimize(done);
  }
  std::filesystem::remove(path);
  // Only picture bytes are counted; the sound packets are left out of the rate.
  state.SetBytesProcessed(state.iterations() * 300 * 60 * 1024);
}
BENCHMARK(BM_RecorderVideoAndSound)->Unit(benchmark::kMillisecond);

}  // namespace
