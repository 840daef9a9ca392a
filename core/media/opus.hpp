// Opus encoder and decoder for 20 ms packets of 48 kHz stereo, over the libopus adapter.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvix::shim {
struct OpusShim;
}

namespace tarvix::core {

inline constexpr int kOpusFrame = 960;  // frames per packet (20 ms)
inline constexpr int kOpusFrameFloats = 2 * kOpusFrame;
inline constexpr std::size_t kOpusPacketBuffer = 4000;
inline constexpr int kOpusMaxFrames = 5760;  // 120 ms, the longest packet

// The adapter's text for an Opus error code, as valid UTF-8.
std::string opus_error_text(int code);

class OpusEncoder {
 public:
  OpusEncoder(OpusEncoder&& other) noexcept;
  OpusEncoder& operator=(OpusEncoder&& other) noexcept;
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;
  ~OpusEncoder();

  // Encodes one 20 ms frame (1920 floats) into the reused packet buffer; the packet (valid
  // until the next call) or libopus's negative error code.
  std::expected<std::span<const std::uint8_t>, int> encode(
      std::span<const float, kOpusFrameFloats> pcm);

 private:
  friend std::expected<OpusEncoder, std::string> create_opus_encoder(std::uint32_t kbps);
  explicit OpusEncoder(shim::OpusShim* handle);
  shim::OpusShim* handle_ = nullptr;
  std::vector<std::uint8_t> packet_;
};

// "libopus no ha podido crear el codificador: {}" on failure.
std::expected<OpusEncoder, std::string> create_opus_encoder(std::uint32_t kbps);

class OpusDecoder {
 public:
  OpusDecoder(OpusDecoder&& other) noexcept;
  OpusDecoder& operator=(OpusDecoder&& other) noexcept;
  OpusDecoder(const OpusDecoder&) = delete;
  OpusDecoder& operator=(const OpusDecoder&) = delete;
  ~OpusDecoder();

 private:
  friend std::expected<OpusDecoder, std::string> create_opus_decoder();
  friend std::expected<std::span<const float>, std::string> opus_decode(
      OpusDecoder&, std::span<const std::uint8_t>);
  friend std::expected<std::span<const float>, std::string> opus_decode_missing(
      OpusDecoder&, std::optional<std::span<const std::uint8_t>>);
  explicit OpusDecoder(shim::OpusShim* handle);
  std::expected<std::span<const float>, std::string> run(const std::uint8_t* data,
                                                         std::size_t length, int frame_size,
                                                         int fec);
  shim::OpusShim* handle_ = nullptr;
  std::vector<float> pcm_;
};

// "libopus no ha podido crear el descodificador: {}" on failure.
std::expected<OpusDecoder, std::string> create_opus_decoder();
// Decodes one packet; the floats (2 per frame) are a view valid until the decoder's next call.
std::expected<std::span<const float>, std::string> opus_decode(
    OpusDecoder& decoder, std::span<const std::uint8_t> packet);
// 20 ms in place of a lost packet: rebuilt from the next packet's redundancy when it is given,
// else concealed. Give the next packet to opus_decode afterwards as usual.
std::expected<std::span<const float>, std::string> opus_decode_missing(
    OpusDecoder& decoder, std::optional<std::span<const std::uint8_t>> next);

}  // namespace tarvix::core
