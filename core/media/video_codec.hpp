// The typed layer over the libvpx adapter: the host's VP9 encoder and the viewer's VP8/VP9
// decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/media/picture.hpp"
#include "shim/vpx_shim.hpp"

namespace tarvix::core {

struct VpxEncoderDeleter {
  void operator()(shim::VpxEncoderRecord* r) const { shim::vpx_shim_destroy(r); }
};
struct VpxDecoderDeleter {
  void operator()(shim::VpxDecoderRecord* r) const { shim::vpx_shim_destroy(r); }
};

// An encoder and the settings it was made with; dropping it destroys the adapter encoder.
struct VideoEncoder {
  std::unique_ptr<shim::VpxEncoderRecord, VpxEncoderDeleter> record;
  std::size_t width = 0;
  std::size_t height = 0;
  std::uint32_t kbps = 0;
  std::uint32_t threads = 0;
  std::uint32_t speed = 0;
  bool vp9 = true;
  bool i444 = false;
  bool screen = true;

  PictureFormat format() const { return vp9 && i444 ? PictureFormat::I444 : PictureFormat::I420; }
};

// Nothing when libvpx refuses (the caller reports it in its own words).
std::optional<VideoEncoder> create_video_encoder(bool vp9, std::size_t width, std::size_t height,
                                                 std::uint32_t kbps, std::uint32_t threads,
                                                 std::uint32_t speed, bool i444, bool screen);

// One packet, borrowed from libvpx until the next call on the encoder.
struct EncodedPacket {
  std::span<const std::uint8_t> data;
  bool key = false;
};

// A packet, no packet (std::nullopt), or libvpx's error text. A picture whose size or
// layout differs from the encoder's is a programming error and stops the process.
std::expected<std::optional<EncodedPacket>, std::string> encode_picture(VideoEncoder& encoder,
                                                                        const Picture& picture,
                                                                        std::int64_t pts_ms,
                                                                        std::uint32_t duration_ms,
                                                                        bool force_key);

std::expected<void, std::string> set_encoder_bitrate(VideoEncoder& encoder, std::uint32_t kbps);

// The quantizer of the last frame (0..63) or −1, and the configured minimum.
int encoder_last_quantizer(VideoEncoder& encoder);
int encoder_min_quantizer(const VideoEncoder& encoder);

struct VideoDecoder {
  std::unique_ptr<shim::VpxDecoderRecord, VpxDecoderDeleter> record;
};

// "libvpx no ha podido crear el decodificador VP9" (or VP8) on failure.
std::expected<VideoDecoder, std::string> create_video_decoder(bool vp9, std::uint32_t threads);

// A borrowed view of libvpx's output, valid until the next call on the same decoder.
struct DecodedPicture {
  std::span<const std::uint8_t> y, u, v;
  std::size_t y_stride = 0, u_stride = 0, v_stride = 0;
  std::size_t width = 0, height = 0;
  bool i444 = false;
};

std::expected<std::optional<DecodedPicture>, std::string> decode_video(
    VideoDecoder& decoder, std::span<const std::uint8_t> packet);

// libvpx's version text.
std::string libvpx_version();

}  // namespace tarvix::core
