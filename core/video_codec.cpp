/*
 * Wraps the C-style libvpx shim in values that own its records and report failure through
 * std::optional and std::expected. An encoder or decoder is created first and its record is handed
 * to the returned object; the encode, bitrate, quantizer and decode functions then work on that
 * record. Shim results below zero become error text, zero becomes an empty optional, and anything
 * else is turned into a packet or picture. Sizes and rates pass through a clamp on the way in,
 * because the shim takes int.
 */
#include "core/video_codec.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "core/log.hpp"
#include "proto/utf8.hpp"

namespace tarvix::core {
namespace {

// A null message becomes an empty string, since building a string_view from a null pointer is
// undefined.
std::string owned_text(const char* text) {
  return text == nullptr ? std::string() : proto::to_valid_utf8(std::string_view(text));
}

// Clamps instead of wrapping: 3000000000 becomes 2147483647, where a plain cast would give a
// negative number.
int as_int(std::size_t v) {
  return v > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(v);
}
int as_int(std::uint32_t v) {
  return v > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(v);
}

}  // namespace

std::optional<VideoEncoder> create_video_encoder(bool vp9, std::size_t width, std::size_t height,
                                                 std::uint32_t kbps, std::uint32_t threads,
                                                 std::uint32_t speed, bool i444, bool screen) {
  shim::VpxEncoderRecord* r =
      shim::vpx_shim_encoder_new(vp9 ? 9 : 8, as_int(width), as_int(height), as_int(kbps),
                                 as_int(threads), as_int(speed), i444 ? 1 : 0, screen ? 1 : 0);
  // No error text can be fetched here, because the shim reads it from a record and there is none.
  if (r == nullptr) return std::nullopt;
  VideoEncoder e;
  e.record.reset(r);
  e.width = width;
  e.height = height;
  e.kbps = kbps;
  e.threads = threads;
  e.speed = speed;
  e.vp9 = vp9;
  e.i444 = i444;
  e.screen = screen;
  return e;
}

std::expected<std::optional<EncodedPacket>, std::string> encode_picture(VideoEncoder& encoder,
                                                                        const Picture& picture,
                                                                        std::int64_t pts_ms,
                                                                        std::uint32_t duration_ms,
                                                                        bool force_key) {
  // The shim is given plane pointers and strides but no picture size, so a picture that differs
  // from the encoder in size or format has to be caught before the call.
  if (picture.width != encoder.width || picture.height != encoder.height ||
      format_of(picture) != encoder.format()) {
    broken_invariant(fmt::format("encode_picture: picture {}x{} {}, encoder {}x{} {}",
                                 picture.width, picture.height,
                                 picture_format_text(format_of(picture)), encoder.width,
                                 encoder.height, picture_format_text(encoder.format())));
  }
  const std::uint8_t* planes[3] = {picture.y.data(), picture.u.data(), picture.v.data()};
  const int cw = as_int(picture.chroma_width());
  const int strides[3] = {as_int(picture.width), cw, cw};
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  int key = 0;
  int r = shim::vpx_shim_encode(encoder.record.get(), planes, strides, pts_ms, duration_ms,
                                force_key ? 1 : 0, &data, &size, &key);
  if (r < 0) return std::unexpected(owned_text(shim::vpx_shim_error_text(encoder.record.get())));
  // Zero is a success without a packet, so callers must test the inner optional as well as the
  // expected.
  if (r == 0) return std::optional<EncodedPacket>{};
  return std::optional<EncodedPacket>{EncodedPacket{{data, size}, key != 0}};
}

std::expected<void, std::string> set_encoder_bitrate(VideoEncoder& encoder, std::uint32_t kbps) {
  if (shim::vpx_shim_set_bitrate(encoder.record.get(), as_int(kbps)) != 0)
    return std::unexpected(owned_text(shim::vpx_shim_error_text(encoder.record.get())));
  // Recorded only after the shim accepted the rate, so a refused change leaves the previous value
  // in place.
  encoder.kbps = kbps;
  return {};
}

int encoder_last_quantizer(VideoEncoder& encoder) {
  return shim::vpx_shim_last_quantizer(encoder.record.get());
}
int encoder_min_quantizer(const VideoEncoder& encoder) {
  return shim::vpx_shim_min_quantizer(encoder.record.get());
}

std::expected<VideoDecoder, std::string> create_video_decoder(bool vp9, std::uint32_t threads) {
  shim::VpxDecoderRecord* r = shim::vpx_shim_decoder_new(vp9 ? 9 : 8, as_int(threads));
  if (r == nullptr)
    return std::unexpected(
        fmt::format("libvpx no ha podido crear el decodificador {}", vp9 ? "VP9" : "VP8"));
  VideoDecoder d;
  d.record.reset(r);
  return d;
}

std::expected<std::optional<DecodedPicture>, std::string> decode_video(
    VideoDecoder& decoder, std::span<const std::uint8_t> packet) {
  shim::VpxDecodedFrame f;
  int r = shim::vpx_shim_decode(decoder.record.get(), packet.data(), packet.size(), &f);
  if (r < 0) return std::unexpected(owned_text(shim::vpx_shim_error_text(decoder.record.get())));
  // Unusable sizes or strides count as no picture. The checks must precede the casts below: a
  // stride of -64 would turn into a huge size_t, and a height of 0 would underflow in height - 1.
  if (r == 0 || f.width <= 0 || f.height <= 0 || f.strides[0] <= 0 || f.strides[1] <= 0 ||
      f.strides[2] <= 0)
    return std::optional<DecodedPicture>{};
  DecodedPicture p;
  p.width = static_cast<std::size_t>(f.width);
  p.height = static_cast<std::size_t>(f.height);
  p.i444 = f.i444 != 0;
  p.y_stride = static_cast<std::size_t>(f.strides[0]);
  p.u_stride = static_cast<std::size_t>(f.strides[1]);
  p.v_stride = static_cast<std::size_t>(f.strides[2]);
  // Without 4:4:4 the chroma sides are halved rounding up: a width of 5 gives 5 - 2 = 3.
  std::size_t cw = p.i444 ? p.width : p.width - p.width / 2;
  std::size_t ch = p.i444 ? p.height : p.height - p.height / 2;
  // The last row is counted without its padding: stride 64, width 50 and height 10 give 64 * 9 +
  // 50 = 626 bytes. Readers must therefore not take a full stride from the last row.
  p.y = {f.planes[0], p.y_stride * (p.height - 1) + p.width};
  p.u = {f.planes[1], p.u_stride * (ch - 1) + cw};
  p.v = {f.planes[2], p.v_stride * (ch - 1) + cw};
  return std::optional<DecodedPicture>{p};
}

std::string libvpx_version() {
  return owned_text(shim::vpx_shim_version());
}

}  // namespace tarvix::core
