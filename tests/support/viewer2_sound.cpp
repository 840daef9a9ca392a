/*
 * Makes a sine tone as Opus packets and measures the audio a test gets back, so that a tone can be
 * recognised after it has been through a codec or a WAV file. tone_power does the measuring and
 * expect_440 compares its results at three frequencies. Failed checks are recorded by GoogleTest
 * without throwing, so the functions carry on or return what they have.
 */
#include "tests/support/viewer2_sound.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>

#include "core/log.hpp"
#include "core/media/opus.hpp"

namespace tarvix::testing {

std::vector<std::vector<std::uint8_t>> opus_tone_packets(int count, double frequency) {
  auto encoder = core::create_opus_encoder(96);
  EXPECT_TRUE(encoder.has_value());
  std::vector<std::vector<std::uint8_t>> packets;
  if (!encoder) return packets;
  std::array<float, core::kOpusFrameFloats> pcm{};
  // Runs on across packets to keep the sine continuous: 440 Hz makes 8.8 cycles in 20 ms, so
  // restarting at each packet would add clicks.
  std::uint64_t n = 0;
  for (int p = 0; p < count; ++p) {
    for (int i = 0; i < core::kOpusFrame; ++i, ++n) {
      float s = 0.25f * static_cast<float>(std::sin(2 * M_PI * frequency * n / 48000.0));
      pcm[2 * i] = pcm[2 * i + 1] = s;
    }
    auto packet = encoder->encode(pcm);
    EXPECT_TRUE(packet.has_value());
    if (packet) packets.emplace_back(packet->begin(), packet->end());
  }
  return packets;
}

double tone_power(std::span<const float> stereo, double frequency) {
  double w = 2 * M_PI * frequency / 48000, c = 2 * std::cos(w), s1 = 0, s2 = 0;
  std::size_t frames = stereo.size() / 2;
  if (frames == 0) return 0;
  for (std::size_t i = 0; i < frames; ++i) {
    double s0 = stereo[2 * i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // A sine of amplitude A gives about A*A/4: the 0.25 of opus_tone_packets gives 0.0156, above the
  // 0.005 that expect_440 asks for.
  return (s1 * s1 + s2 * s2 - c * s1 * s2) / static_cast<double>(frames * frames);
}

void expect_440(std::span<const float> stereo, double ratio) {
  double at = tone_power(stereo, 440), below = tone_power(stereo, 330),
         above = tone_power(stereo, 587);
  EXPECT_GT(at, 0.005) << "the tone is there";
  EXPECT_GT(at, ratio * below);
  EXPECT_GT(at, ratio * above);
}

std::vector<float> read_wav_samples(const std::filesystem::path& path) {
  std::string bytes = read_file(path);
  EXPECT_GE(bytes.size(), 44u);
  if (bytes.size() < 44) return {};
  auto u32 = [&](std::size_t at) {
    std::uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(4), bytes.size() - 8);
  // Holds only when the samples start at byte 44, with no other chunk before them.
  EXPECT_EQ(u32(40), bytes.size() - 44);
  std::vector<float> out((bytes.size() - 44) / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::int16_t v;
    std::memcpy(&v, bytes.data() + 44 + 2 * i, 2);
    out[i] = v / 32768.0f;
  }
  return out;
}

LogCapture::LogCapture() {
  EXPECT_TRUE(core::open_log_file(path));
}

std::string LogCapture::text() const {
  return read_file(path);
}

}  // namespace tarvix::testing
