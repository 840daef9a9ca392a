/*
 * Runs pictures through the libvpx wrappers and checks what comes out. BGRA pixels become a
 * Picture, encode_picture turns that into a packet, and decode_video gives planes that are
 * compared with the source, within a tolerance because the codec is lossy. Encoder and decoder
 * keep state from frame to frame, so packets are decoded in the order they were made. The encoder
 * settings are read straight from the shim and compared with a fixed table.
 */
#include "core/media/video_codec.hpp"

#include <gtest/gtest.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <cstdlib>
#include <random>

#include "core/media/timecode.hpp"

namespace tarvix::core {
namespace {

// A picture with soft gradients and a few sharp edges, like a screen.
std::vector<std::uint8_t> scene(std::size_t w, std::size_t h, int shift) {
  std::vector<std::uint8_t> px(w * h * 4);
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) {
      std::uint8_t* p = &px[(y * w + x) * 4];
      // The cast wraps: x + shift = 85 gives 255, but 86 gives 258, stored as 2, which makes a
      // sharp edge. Only this channel moves with shift.
      p[0] = static_cast<std::uint8_t>((x + shift) * 3);
      p[1] = static_cast<std::uint8_t>(y * 5);
      p[2] = ((x / 8 + y / 8) % 2) ? 230 : 40;
      p[3] = 255;
    }
  return px;
}

// Each plane has its own stride and only the first w samples of a row count, so padding in the
// decoder's rows does not disturb the mean.
double mean_abs_diff(std::span<const std::uint8_t> a, std::size_t as,
                     std::span<const std::uint8_t> b, std::size_t bs, std::size_t w,
                     std::size_t h) {
  double sum = 0;
  for (std::size_t y = 0; y < h; ++y)
    for (std::size_t x = 0; x < w; ++x) sum += std::abs(int(a[y * as + x]) - int(b[y * bs + x]));
  return sum / double(w * h);
}

struct RoundTrip {
  bool vp9;
  bool i444;
  std::size_t w, h;
};

TEST(VideoCodec, RoundTripsThroughTheAdapter) {
  // The odd sizes check that halved chroma is rounded up: 65x33 needs planes of 33x17.
  for (RoundTrip t : {RoundTrip{true, false, 64, 48}, RoundTrip{true, true, 64, 48},
                      RoundTrip{false, false, 65, 33}, RoundTrip{true, false, 5, 7},
                      RoundTrip{false, true, 32, 32}}) {
    SCOPED_TRACE(::testing::Message() << t.vp9 << t.i444 << " " << t.w << "x" << t.h);
    auto enc = create_video_encoder(t.vp9, t.w, t.h, 800, 1, 7, t.i444, true);
    ASSERT_TRUE(enc);
    const bool i444 = t.vp9 && t.i444;  // VP8 ignores 4:4:4
    EXPECT_EQ(enc->format(), i444 ? PictureFormat::I444 : PictureFormat::I420);
    auto dec = create_video_decoder(t.vp9, 1);
    ASSERT_TRUE(dec);
    Picture pic = new_picture(t.w, t.h, i444);
    int decoded = 0, keys = 0;
    for (int i = 0; i < 5; ++i) {
      auto px = scene(t.w, t.h, i);
      convert_pixels(px, t.w * 4, pic);
      // Times are in milliseconds, as the encoder's timebase is 1/1000. Key frames are asked for
      // at pictures 0 and 3 alone, which is why keys must end at 2.
      auto r = encode_picture(*enc, pic, i * 33, 33, i == 0 || i == 3);
      ASSERT_TRUE(r) << r.error();
      // An encode without a packet is not an error in itself, but the count of 5 decoded pictures
      // below still makes the test fail.
      if (!*r) continue;
      keys += (*r)->key;
      if (i == 0) {
        EXPECT_TRUE((*r)->key);
      }
      std::vector<std::uint8_t> packet((*r)->data.begin(), (*r)->data.end());
      auto d = decode_video(*dec, packet);
      ASSERT_TRUE(d) << d.error();
      ASSERT_TRUE(*d);
      const DecodedPicture& p = **d;
      EXPECT_EQ(p.width, t.w);
      EXPECT_EQ(p.height, t.h);
      EXPECT_EQ(p.i444, i444);
      std::size_t cw = i444 ? t.w : (t.w + 1) / 2, ch = i444 ? t.h : (t.h + 1) / 2;
      // The span stops at the last visible sample of the last row, so its size is not stride times
      // height: 33x17 chroma gives u_stride * 16 + 33.
      EXPECT_EQ(p.u.size(), p.u_stride * (ch - 1) + cw);
      EXPECT_LT(mean_abs_diff(p.y, p.y_stride, pic.y, t.w, t.w, t.h), 12.0);
      EXPECT_LT(mean_abs_diff(p.u, p.u_stride, pic.u, cw, cw, ch), 12.0);
      std::vector<std::uint8_t> rgba;
      yuv_to_rgba(p.y, p.y_stride, p.u, p.u_stride, p.v, p.v_stride, p.width, p.height, p.i444,
                  rgba);
      EXPECT_EQ(rgba.size(), t.w * t.h * 4);
      ++decoded;
    }
    EXPECT_EQ(decoded, 5);
    EXPECT_EQ(keys, 2);
    int q = encoder_last_quantizer(*enc);
    EXPECT_GE(q, 0);
    EXPECT_LE(q, 63);
    EXPECT_TRUE(set_encoder_bitrate(*enc, 300));
    EXPECT_EQ(enc->kbps, 300u);
  }
}

TEST(VideoCodec, EncoderSettingsAreTheFixedOnes) {
  struct Case {
    int codec, threads, i444, screen;
    // Profile 1 goes with VP9 in 4:4:4; VP8 stays at 0 even when 4:4:4 is asked for. The last
    // field is a base-2 logarithm: 3 threads give 1, 4 give 2, and 8 still give 2.
    unsigned profile, min_q, tile_or_partitions;
  } cases[] = {{9, 1, 0, 1, 0, 8, 0},
               {9, 3, 1, 1, 1, 8, 1},
               {9, 4, 0, 0, 0, 2, 2},
               {8, 2, 1, 1, 0, 12, 1},
               {8, 8, 0, 0, 0, 2, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.codec * 100 + c.threads * 10 + c.screen);
    auto* r = shim::vpx_shim_encoder_new(c.codec, 64, 32, 900, c.threads, 7, c.i444, c.screen);
    ASSERT_NE(r, nullptr);
    shim::VpxEncoderSettings s;
    shim::vpx_shim_settings(r, &s);
    EXPECT_EQ(s.g_w, 64u);
    EXPECT_EQ(s.g_h, 32u);
    EXPECT_EQ(s.g_threads, unsigned(c.threads));
    EXPECT_EQ(s.g_profile, c.profile);
    EXPECT_EQ(s.g_timebase_num, 1u);
    EXPECT_EQ(s.g_timebase_den, 1000u);
    EXPECT_EQ(s.g_error_resilient, 0u);
    EXPECT_EQ(s.g_pass, VPX_RC_ONE_PASS);
    EXPECT_EQ(s.g_lag_in_frames, 0u);
    EXPECT_EQ(s.rc_dropframe_thresh, 0u);
    EXPECT_EQ(s.rc_resize_allowed, 0u);
    EXPECT_EQ(s.rc_end_usage, VPX_CBR);
    EXPECT_EQ(s.rc_target_bitrate, 900u);
    EXPECT_EQ(s.rc_min_quantizer, c.min_q);
    EXPECT_EQ(shim::vpx_shim_min_quantizer(r), int(c.min_q));
    EXPECT_EQ(s.rc_max_quantizer, 56u);
    EXPECT_EQ(s.rc_undershoot_pct, 50u);
    EXPECT_EQ(s.rc_overshoot_pct, 50u);
    // Buffer sizes are milliseconds at the target rate: 300 at 900 kbit/s is 270 kbit.
    EXPECT_EQ(s.rc_buf_sz, 300u);
    EXPECT_EQ(s.rc_buf_initial_sz, 200u);
    EXPECT_EQ(s.rc_buf_optimal_sz, 200u);
    EXPECT_EQ(s.kf_mode, VPX_KF_DISABLED);
    const int stat = c.screen ? 100 : 1;
    const int t = int(c.tile_or_partitions);
    // Controls are compared by position, so one that is added, removed or moved has to change here
    // too. The speed is 7 for VP9 but -7 for VP8.
    std::vector<std::vector<int>> want;
    if (c.codec == 9) {
      want = {{VP8E_SET_STATIC_THRESHOLD, stat},
              {VP8E_SET_MAX_INTRA_BITRATE_PCT, 900},
              {VP8E_SET_CPUUSED, 7},
              {VP9E_SET_AQ_MODE, 3},
              {VP9E_SET_TUNE_CONTENT, c.screen ? VP9E_CONTENT_SCREEN : VP9E_CONTENT_DEFAULT},
              {VP9E_SET_ROW_MT, 1},
              {VP9E_SET_TILE_COLUMNS, t},
              {VP9E_SET_FRAME_PARALLEL_DECODING, 0},
              {VP9E_SET_NOISE_SENSITIVITY, 0},
              {VP9E_SET_MAX_INTER_BITRATE_PCT, 900}};
    } else {
      want = {{VP8E_SET_STATIC_THRESHOLD, stat},
              {VP8E_SET_MAX_INTRA_BITRATE_PCT, 900},
              {VP8E_SET_CPUUSED, -7},
              {VP8E_SET_NOISE_SENSITIVITY, 0},
              {VP8E_SET_TOKEN_PARTITIONS, t},
              {VP8E_SET_SCREEN_CONTENT_MODE, c.screen ? 2 : 0}};
    }
    ASSERT_EQ(s.control_count, int(want.size()));
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(s.controls[i][0], want[i][0]) << i;
      EXPECT_EQ(s.controls[i][1], want[i][1]) << i;
    }
    EXPECT_EQ(shim::vpx_shim_set_bitrate(r, 1234), 0);
    // s is a snapshot, so it must be filled again to show the new rate.
    shim::vpx_shim_settings(r, &s);
    EXPECT_EQ(s.rc_target_bitrate, 1234u);
    shim::vpx_shim_destroy(r);
  }
  // Destroying null is allowed for both kinds of record. The casts pick the overload, which a bare
  // nullptr would leave ambiguous.
  shim::vpx_shim_destroy(static_cast<shim::VpxEncoderRecord*>(nullptr));
  shim::vpx_shim_destroy(static_cast<shim::VpxDecoderRecord*>(nullptr));
  EXPECT_EQ(libvpx_version().rfind("v", 0), 0u);
}

TEST(VideoCodec, DecoderErrorsAndEmptyPackets) {
  auto dec = create_video_decoder(true, 1);
  ASSERT_TRUE(dec);
  std::vector<std::uint8_t> junk(40, 0x5A);
  auto r = decode_video(*dec, junk);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  // The decoder stays usable after a failure.
  auto enc = create_video_encoder(true, 16, 16, 300, 1, 7, false, true);
  Picture pic = new_picture(16, 16, false);
  // A key frame is asked for because a decoder that holds no picture yet cannot start from one
  // predicted from earlier frames.
  auto p = encode_picture(*enc, pic, 0, 33, true);
  ASSERT_TRUE(p && *p);
  std::vector<std::uint8_t> packet((*p)->data.begin(), (*p)->data.end());
  auto d = decode_video(*dec, packet);
  ASSERT_TRUE(d && *d);
}

TEST(VideoCodec, TimecodeSurvivesConversionVp9AndDecoding) {
  const std::size_t w = 768, h = 64;
  auto enc = create_video_encoder(true, w, h, 1500, 2, 7, false, true);
  ASSERT_TRUE(enc);
  auto dec = create_video_decoder(true, 2);
  ASSERT_TRUE(dec);
  Picture pic = new_picture(w, h, false);
  std::mt19937 rng(1);
  for (int i = 0; i < 8; ++i) {
    auto px = scene(w, h, i * 7);
    std::uint32_t value = static_cast<std::uint32_t>(rng());
    stamp_timecode(px, w * 4, w, h, value);
    convert_pixels(px, w * 4, pic);
    // Only the first picture is requested as a key frame, so the later time codes must survive
    // inter prediction as well.
    auto r = encode_picture(*enc, pic, i * 33, 33, i == 0);
    ASSERT_TRUE(r && *r);
    std::vector<std::uint8_t> packet((*r)->data.begin(), (*r)->data.end());
    auto d = decode_video(*dec, packet);
    ASSERT_TRUE(d && *d);
    EXPECT_EQ(read_timecode((*d)->y, (*d)->y_stride, (*d)->width, (*d)->height), value) << i;
  }
}

TEST(VideoCodecDeath, PictureOfAnotherLayoutStops) {
  auto enc = create_video_encoder(true, 16, 16, 300, 1, 7, false, true);
  Picture pic = new_picture(16, 16, true);
  // A 4:4:4 picture given to a 4:2:0 encoder ends the process instead of returning an error.
  // EXPECT_DEATH runs the call in a child process and matches what it writes to stderr.
  EXPECT_DEATH((void)encode_picture(*enc, pic, 0, 33, false), "I444.*I420");
}

}  // namespace
}  // namespace tarvix::core
