/*
 * Turns float samples into a WAV file through a BufferedFile. wav_header writes the header with
 * both sizes zero, wav_append_samples adds data and counts its bytes in the WavWriter, and
 * wav_finish goes back to fill in the sizes. The calls must come in that order, as the writer owns
 * the file until the finish hands it back.
 */
#include "core/media/wav.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace tarvix::core {

namespace {

void put_le(std::uint8_t* p, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::expected<void, std::string> write_u32_at(BufferedFile& out, std::uint64_t offset,
                                              std::uint32_t v) {
  std::array<std::uint8_t, 4> b{};
  put_le(b.data(), v, 4);
  if (auto r = out.seek(offset); !r) return r;
  if (auto r = out.write(b); !r) return r;
  return out.flush();
}

}  // namespace

std::int16_t wav_sample(float s) {
  // std::clamp would let a NaN through, and converting it to an integer is undefined.
  if (std::isnan(s)) return 0;
  float c = std::clamp(s, -1.0f, 1.0f);
  return static_cast<std::int16_t>(c * 32767.0f);
}

std::expected<WavWriter, std::string> wav_header(BufferedFile out) {
  std::array<std::uint8_t, kWavHeaderBytes> h{};
  auto text = [&](std::size_t at, const char* four) {
    std::copy(four, four + 4, h.begin() + static_cast<std::ptrdiff_t>(at));
  };
  text(0, "RIFF");
  text(8, "WAVE");
  text(12, "fmt ");
  put_le(&h[16], 16, 4);
  put_le(&h[20], 1, 2);
  put_le(&h[22], 2, 2);
  put_le(&h[24], 48000, 4);
  put_le(&h[28], 192000, 4);
  put_le(&h[32], 4, 2);
  put_le(&h[34], 16, 2);
  text(36, "data");
  if (auto r = out.write(h); !r) return std::unexpected(r.error());
  return WavWriter{std::move(out), 0};
}

std::expected<void, std::string> wav_append_samples(WavWriter& writer,
                                                    std::span<const float> samples) {
  // Halves the room left instead of doubling samples.size(), which could overflow: with 8 bytes
  // left, 4 samples pass and 5 are refused.
  if (samples.size() > (kWavMaxDataBytes - writer.data_bytes) / 2)
    return std::unexpected(std::string("el archivo WAV no puede pasar de 4 GiB"));
  std::vector<std::uint8_t> bytes(samples.size() * 2);
  for (std::size_t i = 0; i < samples.size(); ++i)
    put_le(&bytes[2 * i], static_cast<std::uint16_t>(wav_sample(samples[i])), 2);
  if (auto r = writer.out.write(bytes); !r) return r;
  writer.data_bytes += static_cast<std::uint32_t>(bytes.size());
  return {};
}

std::expected<BufferedFile, std::string> wav_finish(WavWriter writer) {
  if (auto r = writer.out.flush(); !r) return std::unexpected(r.error());
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 header bytes plus the data.
  if (auto r = write_u32_at(writer.out, 4, writer.data_bytes + 36u); !r)
    return std::unexpected(r.error());
  if (auto r = write_u32_at(writer.out, 40, writer.data_bytes); !r)
    return std::unexpected(r.error());
  // The last patch leaves the position at byte 44, just before the samples.
  if (auto r = writer.out.seek_end(); !r) return std::unexpected(r.error());
  if (auto r = writer.out.flush(); !r) return std::unexpected(r.error());
  return std::move(writer.out);
}

}  // namespace tarvix::core
