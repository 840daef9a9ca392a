// 16-bit stereo 48 kHz PCM WAV files of the sound a viewer hears.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "core/media/buffered_file.hpp"

namespace tarvix::core {

inline constexpr std::size_t kWavHeaderBytes = 44;
// The most sample data a WAV file can describe: its RIFF size (data + 36) must fit in 32 bits;
// kept to whole frames.
inline constexpr std::uint32_t kWavMaxDataBytes = (0xFFFFFFFFu - 36u) & ~3u;

struct WavWriter {
  BufferedFile out;
  std::uint32_t data_bytes = 0;  // sample bytes written so far
};

// Writes the 44-byte header (both sizes 0 until the finish).
std::expected<WavWriter, std::string> wav_header(BufferedFile out);
// Writes each float as a 16-bit sample ((s clamped to [-1, 1]) × 32767, toward zero), the whole
// slice in one piece. Refuses, writing nothing, samples that would take the data past
// kWavMaxDataBytes; `data_bytes` is unchanged on any error.
std::expected<void, std::string> wav_append_samples(WavWriter& writer,
                                                    std::span<const float> samples);
// Writes the sizes into the header and hands the file back, positioned at its end.
std::expected<BufferedFile, std::string> wav_finish(WavWriter writer);

// The 16-bit sample for a float.
std::int16_t wav_sample(float s);

}  // namespace tarvix::core
