// Sound for the viewer's tests: Opus packets of a steady tone, the power of one frequency, the
// samples of a WAV file, and a log file to read back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "tests/support/child.hpp"

namespace tarvix::testing {

// `count` 20 ms Opus packets of a sine at `frequency`, a quarter of full scale, equal on both
// channels (the invented desktop's tone is 440 Hz).
std::vector<std::vector<std::uint8_t>> opus_tone_packets(int count, double frequency = 440.0);

// The power of one frequency in the left channel of interleaved stereo (one Goertzel bin),
// normalised by the number of frames.
double tone_power(std::span<const float> stereo, double frequency);

// A clear 440 Hz tone: present, and `ratio` times stronger there than at 330 and 587 Hz.
void expect_440(std::span<const float> stereo, double ratio);

// The samples of a 16-bit stereo WAV file as floats, after checking its header's sizes.
std::vector<float> read_wav_samples(const std::filesystem::path& path);

// The process log written to a file of a fresh folder until the next one is opened.
struct LogCapture {
  TempDir dir;
  std::filesystem::path path = dir / "registro.log";
  LogCapture();
  std::string text() const;
  bool has(const std::string& s) const { return text().find(s) != std::string::npos; }
};

}  // namespace tarvix::testing
