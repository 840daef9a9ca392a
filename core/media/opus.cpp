/*
 * Wraps libopus handles in move-only encoder and decoder objects that free them on destruction.
 * The create functions build an object only around a non-null handle, and its buffer is allocated
 * once, at construction. Encoding and decoding return views into that buffer, so the next call on
 * the same object overwrites the earlier result. Both decoding functions go through run and differ
 * in the data, frame size and redundancy flag they pass. Decoder failures come back as text, while
 * encode hands back the raw code.
 */
#include "core/media/opus.hpp"

#include <fmt/format.h>

#include <utility>

#include "proto/utf8.hpp"
#include "shim/opus_shim.hpp"

namespace tarvix::core {

std::string opus_error_text(int code) {
  const char* text = shim::opus_shim_error_text(code);
  // A code without a text gives an empty string instead of building a string_view from null.
  return text ? proto::to_valid_utf8(std::string_view(text)) : std::string();
}

OpusEncoder::OpusEncoder(shim::OpusShim* handle) : handle_(handle), packet_(kOpusPacketBuffer, 0) {}
OpusEncoder::OpusEncoder(OpusEncoder&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), packet_(std::move(other.packet_)) {}
OpusEncoder& OpusEncoder::operator=(OpusEncoder&& other) noexcept {
  // Without this test a self-move would free the handle and then store the same dangling pointer
  // again, to be freed a second time by the destructor.
  if (this != &other) {
    shim::opus_shim_free(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    packet_ = std::move(other.packet_);
  }
  return *this;
}
OpusEncoder::~OpusEncoder() {
  shim::opus_shim_free(handle_);
}

std::expected<std::span<const std::uint8_t>, int> OpusEncoder::encode(
    std::span<const float, kOpusFrameFloats> pcm) {
  // The size passed is per channel: 960 frames stand for the 1920 interleaved floats in pcm.
  int n = shim::opus_shim_encode(handle_, pcm.data(), kOpusFrame, packet_.data(),
                                 static_cast<int>(packet_.size()));
  if (n < 0) return std::unexpected(n);
  return std::span<const std::uint8_t>(packet_.data(), static_cast<std::size_t>(n));
}

std::expected<OpusEncoder, std::string> create_opus_encoder(std::uint32_t kbps) {
  int error = 0;
  shim::OpusShim* handle = shim::opus_shim_encoder_new(kbps, &error);
  if (!handle)
    return std::unexpected(
        fmt::format("libopus no ha podido crear el codificador: {}", opus_error_text(error)));
  return OpusEncoder(handle);
}

// The buffer is sized for the longest packet, 2 × 5760 = 11520 floats, so no frame size passed to
// run can outgrow it.
OpusDecoder::OpusDecoder(shim::OpusShim* handle)
    : handle_(handle), pcm_(2 * kOpusMaxFrames, 0.0f) {}
OpusDecoder::OpusDecoder(OpusDecoder&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), pcm_(std::move(other.pcm_)) {}
OpusDecoder& OpusDecoder::operator=(OpusDecoder&& other) noexcept {
  if (this != &other) {
    shim::opus_shim_free(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    pcm_ = std::move(other.pcm_);
  }
  return *this;
}
OpusDecoder::~OpusDecoder() {
  shim::opus_shim_free(handle_);
}

std::expected<std::span<const float>, std::string> OpusDecoder::run(const std::uint8_t* data,
                                                                    std::size_t length,
                                                                    int frame_size, int fec) {
  // A packet longer than libopus can be told about is no Opus packet.
  if (length > 0x7FFFFFFF) return std::unexpected(opus_error_text(-4));
  int n =
      shim::opus_shim_decode(handle_, data, static_cast<int>(length), pcm_.data(), frame_size, fec);
  if (n < 0) return std::unexpected(opus_error_text(n));
  // n counts frames per channel, so a 20 ms packet gives n = 960 and a view of 1920 floats.
  return std::span<const float>(pcm_.data(), 2 * static_cast<std::size_t>(n));
}

std::expected<OpusDecoder, std::string> create_opus_decoder() {
  int error = 0;
  shim::OpusShim* handle = shim::opus_shim_decoder_new(&error);
  if (!handle)
    return std::unexpected(
        fmt::format("libopus no ha podido crear el descodificador: {}", opus_error_text(error)));
  return OpusDecoder(handle);
}

std::expected<std::span<const float>, std::string> opus_decode(
    OpusDecoder& decoder, std::span<const std::uint8_t> packet) {
  // kOpusMaxFrames is the room offered, not the length expected; a shorter packet returns just its
  // own frames.
  return decoder.run(packet.data(), packet.size(), kOpusMaxFrames, 0);
}

std::expected<std::span<const float>, std::string> opus_decode_missing(
    OpusDecoder& decoder, std::optional<std::span<const std::uint8_t>> next) {
  // With redundancy the frame size must be the length of the gap, not the room in the buffer,
  // hence one 20 ms frame.
  if (next) return decoder.run(next->data(), next->size(), kOpusFrame, 1);
  return decoder.run(nullptr, 0, kOpusFrame, 0);
}

}  // namespace tarvix::core
