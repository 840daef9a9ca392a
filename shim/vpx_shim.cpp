/*
 * Drives libvpx for VP8 and VP9 through two record types, one for encoding and one for decoding,
 * each holding its codec context by value. Creating an encoder fills a configuration, opens the
 * context with it and then sends the runtime controls, in that order because a control needs an
 * open context. The configuration stays in the record, where a bitrate change edits it and the
 * settings report reads it. Frames pass as borrowed pointers: encoding wraps the caller's planes,
 * and the results of both directions point into libvpx's memory until the record's next call.
 */
#include "shim/vpx_shim.hpp"

#include <vpx/vp8cx.h>
#include <vpx/vp8dx.h>
#include <vpx/vpx_decoder.h>
#include <vpx/vpx_encoder.h>

#include <cstdlib>
#include <new>

namespace tarvix::shim {

// The size and i444 are fixed at creation and describe the planes of later encode calls, so a new
// frame size needs a new record.
struct VpxEncoderRecord {
  vpx_codec_ctx_t context;
  vpx_codec_enc_cfg_t config;
  int codec;
  int i444;
  int width;
  int height;
  // Log of (control id, value) pairs in the order sent. VP9 uses all ten rows, two shared and
  // eight of its own; VP8 uses six.
  int controls[10][2];
  int control_count;
};

struct VpxDecoderRecord {
  vpx_codec_ctx_t context;
};

namespace {

// Gives a record whose bytes are all zero, or null when memory runs out. It comes from calloc and
// no constructor runs, so T must stay a plain C-style struct and be released with std::free, not
// delete.
template <typename T>
T* zeroed() {
  return static_cast<T*>(std::calloc(1, sizeof(T)));
}

// Calls the underscore function because the vpx_codec_control macro needs a control name written
// out at compile time, while the id here is a variable. The pair is logged whatever libvpx
// answers, so the log shows what was asked for. An eleventh control would reach the encoder but
// not the log; enlarge both arrays, here and in VpxEncoderSettings, when adding one.
void apply(VpxEncoderRecord* r, int id, int value) {
  // The controls' own results are ignored: a control libvpx lacks leaves its default.
  vpx_codec_control_(&r->context, id, value);
  if (r->control_count < 10) {
    r->controls[r->control_count][0] = id;
    r->controls[r->control_count][1] = value;
    ++r->control_count;
  }
}

const char* context_error(const vpx_codec_ctx_t* kept) {
  // libvpx's error getters only read the context but are declared without const.
  auto* context = const_cast<vpx_codec_ctx_t*>(kept);
  const char* detail = vpx_codec_error_detail(context);
  if (detail != nullptr) return detail;
  const char* text = vpx_codec_error(context);
  return text != nullptr ? text : "";
}

}  // namespace

const char* vpx_shim_version() {
  const char* v = vpx_codec_version_str();
  return v != nullptr ? v : "";
}

VpxEncoderRecord* vpx_shim_encoder_new(int codec, int width, int height, int kbps, int threads,
                                       int speed, int i444, int screen) {
  const bool vp9 = codec == 9;
  vpx_codec_iface_t* iface = vp9 ? vpx_codec_vp9_cx() : vpx_codec_vp8_cx();
  auto* r = zeroed<VpxEncoderRecord>();
  if (r == nullptr) return nullptr;
  r->codec = vp9 ? 9 : 8;
  r->i444 = vp9 && i444 != 0 ? 1 : 0;
  r->width = width;
  r->height = height;
  if (vpx_codec_enc_config_default(iface, &r->config, 0) != VPX_CODEC_OK) {
    std::free(r);
    return nullptr;
  }
  vpx_codec_enc_cfg_t& c = r->config;
  c.g_w = static_cast<unsigned>(width);
  c.g_h = static_cast<unsigned>(height);
  c.g_threads = static_cast<unsigned>(threads);
  // VP9 profile 0 carries 8-bit 4:2:0 only; 4:4:4 input needs profile 1.
  c.g_profile = r->i444 != 0 ? 1 : 0;
  c.g_timebase.num = 1;
  // With a timebase of 1/1000, the pts and duration given to vpx_shim_encode count milliseconds.
  c.g_timebase.den = 1000;
  c.g_error_resilient = 0;
  c.g_pass = VPX_RC_ONE_PASS;
  // No lookahead: the encoder holds back no frames, so a packet can come out of the same call that
  // took the image.
  c.g_lag_in_frames = 0;
  c.rc_dropframe_thresh = 0;
  c.rc_resize_allowed = 0;
  c.rc_end_usage = VPX_CBR;
  c.rc_target_bitrate = static_cast<unsigned>(kbps);
  c.rc_min_quantizer = screen != 0 ? (vp9 ? 8 : 12) : 2;
  c.rc_max_quantizer = 56;
  c.rc_undershoot_pct = 50;
  c.rc_overshoot_pct = 50;
  // The buffer sizes are in milliseconds of the target bitrate: at 1000 kbps, 300 stands for
  // 300,000 bits.
  c.rc_buf_sz = 300;
  c.rc_buf_initial_sz = 200;
  c.rc_buf_optimal_sz = 200;
  // The encoder places no periodic key frames by itself; after the first frame, callers ask for
  // one with force_key.
  c.kf_mode = VPX_KF_DISABLED;
  if (vpx_codec_enc_init(&r->context, iface, &r->config, 0) != VPX_CODEC_OK) {
    std::free(r);
    return nullptr;
  }
  // Both uses of t take a base-2 logarithm: 1 thread gives 0 (one tile column or token partition),
  // 2 or 3 give 1 (two), and 4 or more give 2 (four).
  const int t = threads < 2 ? 0 : threads < 4 ? 1 : 2;
  apply(r, VP8E_SET_STATIC_THRESHOLD, screen != 0 ? 100 : 1);
  apply(r, VP8E_SET_MAX_INTRA_BITRATE_PCT, 900);
  if (vp9) {
    apply(r, VP8E_SET_CPUUSED, speed);
    apply(r, VP9E_SET_AQ_MODE, 3);
    apply(r, VP9E_SET_TUNE_CONTENT, screen != 0 ? VP9E_CONTENT_SCREEN : VP9E_CONTENT_DEFAULT);
    apply(r, VP9E_SET_ROW_MT, 1);
    apply(r, VP9E_SET_TILE_COLUMNS, t);
    apply(r, VP9E_SET_FRAME_PARALLEL_DECODING, 0);
    apply(r, VP9E_SET_NOISE_SENSITIVITY, 0);
    apply(r, VP9E_SET_MAX_INTER_BITRATE_PCT, 900);
  } else {
    // VP8 reads a negative value as a fixed speed, whereas a positive one lets its real-time mode
    // adapt, hence the sign: speed 6 is sent as -6.
    apply(r, VP8E_SET_CPUUSED, -speed);
    apply(r, VP8E_SET_NOISE_SENSITIVITY, 0);
    apply(r, VP8E_SET_TOKEN_PARTITIONS, t);
    apply(r, VP8E_SET_SCREEN_CONTENT_MODE, screen != 0 ? 2 : 0);
  }
  return r;
}

// libvpx takes a whole configuration, not one field, so the kept copy is edited and sent again
// with its other settings unchanged.
int vpx_shim_set_bitrate(VpxEncoderRecord* record, int kbps) {
  if (record == nullptr) return -1;
  unsigned before = record->config.rc_target_bitrate;
  record->config.rc_target_bitrate = static_cast<unsigned>(kbps);
  if (vpx_codec_enc_config_set(&record->context, &record->config) != VPX_CODEC_OK) {
    // The kept configuration follows what the encoder actually runs with.
    record->config.rc_target_bitrate = before;
    return -1;
  }
  return 0;
}

int vpx_shim_encode(VpxEncoderRecord* record, const std::uint8_t* const planes[3],
                    const int strides[3], std::int64_t pts, std::uint32_t duration, int force_key,
                    const std::uint8_t** out_data, std::size_t* out_size, int* out_key) {
  if (record == nullptr) return -1;
  vpx_image_t image;
  vpx_img_fmt_t format = record->i444 != 0 ? VPX_IMG_FMT_I444 : VPX_IMG_FMT_I420;
  if (vpx_img_wrap(&image, format, static_cast<unsigned>(record->width),
                   static_cast<unsigned>(record->height), 1,
                   const_cast<unsigned char*>(planes[0])) == nullptr)
    return -1;
  // vpx_img_wrap assumes the three planes follow one another in memory from planes[0]. These
  // assignments put in the caller's own pointers and strides, so the planes may lie apart and have
  // padded rows.
  for (int i = 0; i < 3; ++i) {
    image.planes[i] = const_cast<unsigned char*>(planes[i]);
    image.stride[i] = strides[i];
  }
  vpx_enc_frame_flags_t flags = force_key != 0 ? VPX_EFLAG_FORCE_KF : 0;
  if (vpx_codec_encode(&record->context, &image, pts, duration, flags, VPX_DL_REALTIME) !=
      VPX_CODEC_OK)
    return -1;
  int produced = 0;
  vpx_codec_iter_t iter = nullptr;
  // One encode call can yield several packets, and other kinds than frames are skipped. With no
  // frame packet the out arguments keep their old values, so callers must look at the result
  // before reading them.
  while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&record->context, &iter)) {
    if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
    *out_data = static_cast<const std::uint8_t*>(pkt->data.frame.buf);
    *out_size = pkt->data.frame.sz;
    *out_key = (pkt->data.frame.flags & VPX_FRAME_IS_KEY) != 0 ? 1 : 0;
    produced = 1;
  }
  return produced;
}

int vpx_shim_last_quantizer(VpxEncoderRecord* record) {
  if (record == nullptr) return -1;
  int q = -1;
  if (vpx_codec_control(&record->context, VP8E_GET_LAST_QUANTIZER_64, &q) != VPX_CODEC_OK)
    return -1;
  return q;
}

int vpx_shim_min_quantizer(const VpxEncoderRecord* record) {
  return record == nullptr ? 0 : static_cast<int>(record->config.rc_min_quantizer);
}

const char* vpx_shim_error_text(const VpxEncoderRecord* record) {
  return record == nullptr ? "" : context_error(&record->context);
}
const char* vpx_shim_error_text(const VpxDecoderRecord* record) {
  return record == nullptr ? "" : context_error(&record->context);
}

void vpx_shim_destroy(VpxEncoderRecord* record) {
  if (record == nullptr) return;
  vpx_codec_destroy(&record->context);
  std::free(record);
}

void vpx_shim_destroy(VpxDecoderRecord* record) {
  if (record == nullptr) return;
  vpx_codec_destroy(&record->context);
  std::free(record);
}

VpxDecoderRecord* vpx_shim_decoder_new(int codec, int threads) {
  vpx_codec_iface_t* iface = codec == 9 ? vpx_codec_vp9_dx() : vpx_codec_vp8_dx();
  auto* r = zeroed<VpxDecoderRecord>();
  if (r == nullptr) return nullptr;
  vpx_codec_dec_cfg_t config{};
  config.threads = static_cast<unsigned>(threads);
  // Zero leaves the size open; the decoder takes it from the stream.
  config.w = 0;
  config.h = 0;
  if (vpx_codec_dec_init(&r->context, iface, &config, 0) != VPX_CODEC_OK) {
    std::free(r);
    return nullptr;
  }
  return r;
}

int vpx_shim_decode(VpxDecoderRecord* record, const std::uint8_t* data, std::size_t size,
                    VpxDecodedFrame* out) {
  if (record == nullptr) return -1;
  // libvpx takes the length as an unsigned int. Without this test a size of 0x100000001 would be
  // cut to 1.
  if (size > 0xFFFFFFFFu) return -1;
  if (vpx_codec_decode(&record->context, data, static_cast<unsigned>(size), nullptr, 0) !=
      VPX_CODEC_OK)
    return -1;
  vpx_codec_iter_t iter = nullptr;
  vpx_image_t* image = vpx_codec_get_frame(&record->context, &iter);
  // The data was accepted but there is no picture to show, as with a hidden frame; `out` is left
  // as it was.
  if (image == nullptr) return 0;
  for (int i = 0; i < 3; ++i) {
    out->planes[i] = image->planes[i];
    out->strides[i] = image->stride[i];
  }
  out->width = static_cast<int>(image->d_w);
  out->height = static_cast<int>(image->d_h);
  out->i444 = image->x_chroma_shift == 0 && image->y_chroma_shift == 0 ? 1 : 0;
  return 1;
}

// Both pointers must be valid. The bitrate follows changes that libvpx accepted, and the `{}`
// zeroes the table, so rows from control_count on read as zero.
void vpx_shim_settings(const VpxEncoderRecord* r, VpxEncoderSettings* out) {
  const vpx_codec_enc_cfg_t& c = r->config;
  *out = VpxEncoderSettings{c.g_w,
                            c.g_h,
                            c.g_threads,
                            c.g_profile,
                            static_cast<unsigned>(c.g_timebase.num),
                            static_cast<unsigned>(c.g_timebase.den),
                            c.g_error_resilient,
                            static_cast<int>(c.g_pass),
                            c.g_lag_in_frames,
                            c.rc_dropframe_thresh,
                            c.rc_resize_allowed,
                            static_cast<int>(c.rc_end_usage),
                            c.rc_target_bitrate,
                            c.rc_min_quantizer,
                            c.rc_max_quantizer,
                            c.rc_undershoot_pct,
                            c.rc_overshoot_pct,
                            c.rc_buf_sz,
                            c.rc_buf_initial_sz,
                            c.rc_buf_optimal_sz,
                            static_cast<int>(c.kf_mode),
                            {},
                            r->control_count};
  for (int i = 0; i < r->control_count; ++i) {
    out->controls[i][0] = r->controls[i][0];
    out->controls[i][1] = r->controls[i][1];
  }
}

}  // namespace tarvix::shim
