/*
 * Draws a synthetic picture that shifts with the frame index and encodes it with libvpx, one
 * picture per turn, collecting the compressed packets with their key flag. The encoder's settings
 * and the per-frame flag together decide where key frames fall.
 */
#include "tests/support/sound_vp9.hpp"

#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <stdexcept>

namespace tarvix::testing {

std::vector<Vp9Frame> make_vp9_frames(unsigned width, unsigned height, int count,
                                      const std::set<int>& keys) {
  vpx_codec_enc_cfg_t cfg;
  if (vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &cfg, 0) != VPX_CODEC_OK)
    throw std::runtime_error("vp9 config");
  cfg.g_w = width;
  cfg.g_h = height;
  cfg.g_timebase = {1, 30};
  cfg.rc_target_bitrate = 300;
  // Without lookahead the encoder holds no pictures back, so the loop needs no final flush with a
  // null image.
  cfg.g_lag_in_frames = 0;
  cfg.kf_mode = VPX_KF_AUTO;
  cfg.kf_min_dist = 0;
  cfg.kf_max_dist = 100000;  // key frames only where asked
  cfg.g_threads = 1;
  vpx_codec_ctx_t codec;
  if (vpx_codec_enc_init(&codec, vpx_codec_vp9_cx(), &cfg, 0) != VPX_CODEC_OK)
    throw std::runtime_error("vp9 init");
  vpx_codec_control(&codec, VP8E_SET_CPUUSED, 8);
  vpx_image_t* img = vpx_img_alloc(nullptr, VPX_IMG_FMT_I420, width, height, 16);
  std::vector<Vp9Frame> frames;
  for (int i = 0; i < count; ++i) {
    // A diagonal ramp that grows by 3 per frame and wraps at 256: the pixel at x=2, y=1 is 3 in
    // frame 0 and 6 in frame 1.
    for (unsigned y = 0; y < height; ++y)
      for (unsigned x = 0; x < width; ++x)
        img->planes[0][y * img->stride[0] + x] = static_cast<unsigned char>((x + y + 3 * i) & 0xFF);
    // I420 chroma has half the size, rounded up: a width of 5 gives 3 columns.
    for (unsigned y = 0; y < (height + 1) / 2; ++y)
      for (unsigned x = 0; x < (width + 1) / 2; ++x) {
        img->planes[1][y * img->stride[1] + x] = static_cast<unsigned char>(128 + (i & 31));
        img->planes[2][y * img->stride[2] + x] = static_cast<unsigned char>(128 - (x & 31));
      }
    vpx_enc_frame_flags_t flags = (i == 0 || keys.count(i)) ? VPX_EFLAG_FORCE_KF : 0;
    if (vpx_codec_encode(&codec, img, i, 1, flags, VPX_DL_REALTIME) != VPX_CODEC_OK)
      throw std::runtime_error("vp9 encode");
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&codec, &iter)) {
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      // The packet's buffer belongs to the encoder and holds only until its next use, hence the
      // copy.
      const auto* b = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
      frames.push_back({std::vector<std::uint8_t>(b, b + pkt->data.frame.sz),
                        (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0});
    }
  }
  vpx_img_free(img);
  vpx_codec_destroy(&codec);
  return frames;
}

}  // namespace tarvix::testing
