// The one adapter over libvpx: plain functions over opaque records, no exceptions. Every
// encoder setting is applied here, in one place; callers see only pointers and integers.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvix::shim {

// Opaque records, owned and freed by the adapter (vpx_shim_destroy).
struct VpxEncoderRecord;
struct VpxDecoderRecord;

// One decoded image, filled by vpx_shim_decode: planes point into libvpx's buffers and stay
// valid until the next call on the same decoder.
struct VpxDecodedFrame {
  const std::uint8_t* planes[3] = {nullptr, nullptr, nullptr};
  int strides[3] = {0, 0, 0};
  int width = 0;  // displayed size
  int height = 0;
  int i444 = 0;  // 1 when neither chroma plane is subsampled
};

// libvpx's version text ("v1.12.0", ...); never null.
const char* vpx_shim_version();

// codec 9 for VP9, anything else VP8; i444 counts for VP9 only. Null on failure.
VpxEncoderRecord* vpx_shim_encoder_new(int codec, int width, int height, int kbps, int threads,
                                       int speed, int i444, int screen);
// 0, or −1 when libvpx refuses the new target (the old one stays).
int vpx_shim_set_bitrate(VpxEncoderRecord* record, int kbps);
// 1 a frame packet was produced (the out arguments describe the last one), 0 none, −1 failure.
int vpx_shim_encode(VpxEncoderRecord* record, const std::uint8_t* const planes[3],
                    const int strides[3], std::int64_t pts, std::uint32_t duration, int force_key,
                    const std::uint8_t** out_data, std::size_t* out_size, int* out_key);
// The last frame's quantizer on the 0..63 scale, or −1.
int vpx_shim_last_quantizer(VpxEncoderRecord* record);
// The configured minimum quantizer.
int vpx_shim_min_quantizer(const VpxEncoderRecord* record);
// The context's error detail when there is one, else its error text; never null.
const char* vpx_shim_error_text(const VpxEncoderRecord* record);
const char* vpx_shim_error_text(const VpxDecoderRecord* record);
// Destroys the codec context and frees the record; null is ignored.
void vpx_shim_destroy(VpxEncoderRecord* record);
void vpx_shim_destroy(VpxDecoderRecord* record);

// codec 9 for VP9, anything else VP8. Null on failure.
VpxDecoderRecord* vpx_shim_decoder_new(int codec, int threads);
// 1 a frame was filled in, 0 no frame, −1 failure.
int vpx_shim_decode(VpxDecoderRecord* record, const std::uint8_t* data, std::size_t size,
                    VpxDecodedFrame* out);

// What the encoder was configured with, for checks: the configuration fields and the
// controls in the order they were applied (control id, value).
struct VpxEncoderSettings {
  unsigned g_w, g_h, g_threads, g_profile, g_timebase_num, g_timebase_den, g_error_resilient;
  int g_pass;
  unsigned g_lag_in_frames, rc_dropframe_thresh, rc_resize_allowed;
  int rc_end_usage;
  unsigned rc_target_bitrate, rc_min_quantizer, rc_max_quantizer, rc_undershoot_pct,
      rc_overshoot_pct, rc_buf_sz, rc_buf_initial_sz, rc_buf_optimal_sz;
  int kf_mode;
  int controls[10][2];
  int control_count;
};
void vpx_shim_settings(const VpxEncoderRecord* record, VpxEncoderSettings* out);

}  // namespace tarvix::shim
