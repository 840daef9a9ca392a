#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <numeric>

#include "core/media/opus.hpp"
#include "shim/opus_shim.hpp"

namespace tarvix::core {
namespace {

// Interleaved stereo 20 ms frames of a voice-like signal: harmonics of a wandering pitch
// shaped by two formants, in syllables of about 200 ms. The encoder codes such sound in its
// speech modes, which carry the redundancy for a lost packet.
std::vector<float> frame_of(int index) {
  std::vector<float> pcm(kOpusFrameFloats);
  for (int i = 0; i < kOpusFrame; ++i) {
    double t = (index * kOpusFrame + i) / 48000.0;
    double f0 = 120.0 * (1.0 + 0.15 * std::sin(2 * M_PI * 1.3 * t));
    double phase =
        2 * M_PI * (120.0 * t - 120.0 * 0.15 / (2 * M_PI * 1.3) * std::cos(2 * M_PI * 1.3 * t));
    double s = 0;
    for (int h = 1; h * f0 < 4000; ++h) {
      double f = h * f0;
      double formants = std::exp(-std::pow((f - 700) / 200, 2)) +
                        0.6 * std::exp(-std::pow((f - 1200) / 250, 2)) + 0.05;
      s += formants * std::sin(h * phase) / h;
    }
    double syllable = std::max(0.0, std::sin(2 * M_PI * 2.5 * t));
    float v = static_cast<float>(0.3 * syllable * s);
    pcm[2 * i] = v;
    pcm[2 * i + 1] = v;
  }
  return pcm;
}

std::vector<std::vector<std::uint8_t>> encode_frames(int count, std::uint32_t kbps = 64) {
  auto enc = create_opus_encoder(kbps);
  EXPECT_TRUE(enc.has_value());
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < count; ++i) {
    auto pcm = frame_of(i);
    auto p = enc->encode(std::span<const float, kOpusFrameFloats>(pcm.data(), kOpusFrameFloats));
    EXPECT_TRUE(p.has_value());
    EXPECT_LE(p->size(), kOpusPacketBuffer);
    packets.emplace_back(p->begin(), p->end());
  }
  return packets;
}

double energy_of_difference(std::span<const float> a, std::span<const float> b) {
  double e = 0;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) e += (a[i] - b[i]) * (a[i] - b[i]);
  return e;
}

TEST(OpusShim, ErrorTexts) {
  EXPECT_STREQ(shim::opus_shim_error_text(0), opus_strerror(0));
  EXPECT_STREQ(shim::opus_shim_error_text(-8), "unknown error");
  EXPECT_STREQ(shim::opus_shim_error_text(1), "unknown error");
  EXPECT_EQ(opus_error_text(-1), opus_strerror(-1));
}

TEST(OpusShim, WrongKindOfContextIsRefused) {
  int err = 1;
  shim::OpusShim* dec = shim::opus_shim_decoder_new(&err);
  ASSERT_NE(dec, nullptr);
  EXPECT_EQ(err, 0);
  float pcm[1920] = {};
  unsigned char out[4000];
  EXPECT_LT(shim::opus_shim_encode(dec, pcm, 960, out, sizeof out), 0);
  shim::opus_shim_free(dec);
  shim::opus_shim_free(nullptr);
}

TEST(Opus, RoundTripGivesTwentyMilliseconds) {
  auto packets = encode_frames(10);
  auto dec = create_opus_decoder();
  ASSERT_TRUE(dec.has_value());
  for (auto& p : packets) {
    auto out = opus_decode(*dec, p);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->size(), 1920u);
  }
  auto concealed = opus_decode_missing(*dec, std::nullopt);
  ASSERT_TRUE(concealed.has_value());
  EXPECT_EQ(concealed->size(), 1920u);
}

TEST(Opus, BrokenPacketIsAnErrorAndTheDecoderGoesOn) {
  auto dec = create_opus_decoder();
  ASSERT_TRUE(dec.has_value());
  std::vector<std::uint8_t> junk = {0xFF, 0xFF, 0xFF};
  auto bad = opus_decode(*dec, junk);
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().empty());
  auto packets = encode_frames(1);
  EXPECT_TRUE(opus_decode(*dec, packets[0]).has_value());
}

// Packets of a speech-mode stream as another sender may make them: libopus 1.3 puts the
// redundancy for a lost packet only into its speech and hybrid modes. (Our own encoder's fixed
// settings, 64 kbit/s at complexity 5, make it code every frame in its music mode, whose
// packets carry none: there the rebuilt frame is the concealed one.)
std::vector<std::vector<std::uint8_t>> speech_mode_packets(int count) {
  int err = 0;
  ::OpusEncoder* enc = opus_encoder_create(48000, 2, OPUS_APPLICATION_VOIP, &err);
  EXPECT_NE(enc, nullptr);
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32000));
  opus_encoder_ctl(enc, OPUS_SET_INBAND_FEC(1));
  opus_encoder_ctl(enc, OPUS_SET_PACKET_LOSS_PERC(10));
  std::vector<std::vector<std::uint8_t>> packets;
  for (int i = 0; i < count; ++i) {
    auto pcm = frame_of(i);
    std::uint8_t out[kOpusPacketBuffer];
    int n = opus_encode_float(enc, pcm.data(), kOpusFrame, out, sizeof out);
    EXPECT_GT(n, 0);
    packets.emplace_back(out, out + std::max(n, 0));
  }
  opus_encoder_destroy(enc);
  return packets;
}

struct LossOutcome {
  double signal, recovered_error, concealed_error;
};

// Decodes the stream three ways: whole, with packet `lost` rebuilt from the next one, and
// with it concealed; the errors of the last two against the first at the lost frame.
LossOutcome lose_one(const std::vector<std::vector<std::uint8_t>>& packets, std::size_t lost) {
  auto reference = create_opus_decoder();
  auto with_fec = create_opus_decoder();
  auto concealing = create_opus_decoder();
  EXPECT_TRUE(reference && with_fec && concealing);
  std::vector<float> expected, recovered, concealed;
  for (std::size_t i = 0; i < packets.size(); ++i) {
    auto r = opus_decode(*reference, packets[i]);
    EXPECT_TRUE(r.has_value());
    if (i == lost) expected.assign(r->begin(), r->end());
    if (i == lost) {
      auto a = opus_decode_missing(*with_fec, std::span<const std::uint8_t>(packets[i + 1]));
      auto b = opus_decode_missing(*concealing, std::nullopt);
      EXPECT_TRUE(a && b);
      EXPECT_EQ(a->size(), 1920u);
      EXPECT_EQ(b->size(), 1920u);
      recovered.assign(a->begin(), a->end());
      concealed.assign(b->begin(), b->end());
      continue;
    }
    EXPECT_TRUE(opus_decode(*with_fec, packets[i]).has_value());
    EXPECT_TRUE(opus_decode(*concealing, packets[i]).has_value());
  }
  double signal = std::inner_product(expected.begin(), expected.end(), expected.begin(), 0.0);
  return {signal, energy_of_difference(recovered, expected),
          energy_of_difference(concealed, expected)};
}

constexpr std::size_t kLost = 85;  // in the middle of a syllable

TEST(Opus, LostPacketIsRecoveredFromTheNextOne) {
  auto packets = speech_mode_packets(120);
  ASSERT_LT(packets[kLost + 1][0] >> 3, 16) << "a packet of the speech or hybrid modes";
  LossOutcome o = lose_one(packets, kLost);
  EXPECT_LT(o.recovered_error, o.signal * 0.2);
  EXPECT_LT(o.recovered_error, o.concealed_error * 0.5);
}

TEST(Opus, WithoutRedundancyTheLostPacketIsConcealed) {
  auto packets = encode_frames(120);
  LossOutcome o = lose_one(packets, kLost);
  EXPECT_GT(o.signal, 0.0);
  EXPECT_DOUBLE_EQ(o.recovered_error, o.concealed_error);
}

}  // namespace
}  // namespace tarvix::core
