// SRTP, RTCP, the VP9 payload format and the media tracks, each on its own and together with
// real VP9 and Opus packets.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "core/media/video_codec.hpp"
#include "rtc/media_track.hpp"
#include "rtc/rtcp.hpp"
#include "rtc/rtp.hpp"
#include "rtc/srtp.hpp"
#include "rtc/vp9_rtp.hpp"
#include "shim/opus_shim.hpp"
#include "tests/support/rtp_frames.hpp"

namespace tarvix::rtc {
namespace {

using namespace std::chrono_literals;

// Returns a master key followed by its salt, sized for the profile: 16 + 14 = 30 bytes for AES-CM
// with SHA-1, 16 + 12 = 28 for AES-GCM. Byte i is seed + 7i modulo 256, so two different seeds
// differ at each position.
Bytes keying(std::uint16_t profile, std::uint8_t seed) {
  auto shape = srtp_key_shape(profile);
  Bytes k(shape.key + shape.salt);
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(seed + i * 7);
  return k;
}

// Both ends of one SRTP association, as DTLS would key them.
std::pair<SrtpTransport, SrtpTransport> srtp_pair(std::uint16_t profile) {
  // One key per direction. The second transport gets the same two keys in swapped order, so what
  // one end sends with is what the other receives with.
  Bytes a = keying(profile, 1), b = keying(profile, 99);
  auto x = SrtpTransport::create(profile, a, b);
  auto y = SrtpTransport::create(profile, b, a);
  EXPECT_TRUE(x) << x.error();
  EXPECT_TRUE(y) << y.error();
  return {std::move(*x), std::move(*y)};
}

TEST(Srtp, ProtectsAndUnprotectsRtpAndRtcpWithBothProfiles) {
  for (std::uint16_t profile : {srtp_aes128_cm_sha1_80, srtp_aead_aes_128_gcm}) {
    SCOPED_TRACE(profile);
    auto [host, viewer] = srtp_pair(profile);
    // The highest sequence number, so that the next packet, numbered 0, takes both ends across the
    // 16-bit wrap that SRTP has to track.
    RtpHeader h{true, 98, 65535, 90000, 0x11223344};
    Bytes payload(900, 0xAB);
    Bytes plain = write_rtp(h, payload);
    Bytes wire = plain;
    ASSERT_TRUE(host.protect_rtp(wire));
    // Only the authentication tag is added: 16 bytes for GCM, 80 bits or 10 bytes for HMAC-SHA1.
    // The 912-byte packet becomes 928 or 922 bytes.
    EXPECT_EQ(wire.size(), plain.size() + (profile == srtp_aead_aes_128_gcm ? 16 : 10));
    // The comparison starts at byte 12 because SRTP leaves the RTP header in the clear and
    // encrypts what follows it.
    EXPECT_FALSE(std::equal(plain.begin() + 12, plain.end(), wire.begin() + 12));
    // Unprotecting works in place and strips the tag, so the replay below needs its own copy of
    // the protected bytes.
    Bytes copy = wire;
    ASSERT_TRUE(viewer.unprotect_rtp(wire));
    EXPECT_EQ(wire, plain);
    // The same packet again is a replay.
    EXPECT_FALSE(viewer.unprotect_rtp(copy));
    // One flipped bit fails authentication.
    RtpHeader h2 = h;
    h2.sequence = 0;
    Bytes next = write_rtp(h2, payload);
    ASSERT_TRUE(host.protect_rtp(next));
    // Byte 40 lies in the encrypted payload, past the 12-byte header, so the packet still looks
    // well formed and new; only the tag can give it away.
    next[40] ^= 1;
    auto bad = viewer.unprotect_rtp(next);
    ASSERT_FALSE(bad);
    // The exact text is compared so that a refusal for another reason, such as a replay, cannot
    // pass for an authentication failure.
    EXPECT_EQ(bad.error(), "la autenticación del paquete SRTP no cuadra");

    Bytes rtcp;
    append_key_frame_request(rtcp, {KeyFrameRequest::Kind::pli, 5, 0x11223344, 0});
    Bytes rw = rtcp;
    // Feedback runs against the media, from viewer to host, so this also exercises the second of
    // the two keys.
    ASSERT_TRUE(viewer.protect_rtcp(rw));
    EXPECT_GT(rw.size(), rtcp.size());
    ASSERT_TRUE(host.unprotect_rtcp(rw));
    EXPECT_EQ(rw, rtcp);
    // Our own protected RTCP does not open with our own receiving key.
    Bytes mine = rtcp;
    ASSERT_TRUE(viewer.protect_rtcp(mine));
    EXPECT_FALSE(viewer.unprotect_rtcp(mine));
  }
}

TEST(Srtp, RefusesUnknownProfilesAndWrongKeyLengths) {
  Bytes k = keying(srtp_aes128_cm_sha1_80, 3);
  EXPECT_FALSE(SrtpTransport::create(0x0002, k, k));
  EXPECT_FALSE(SrtpTransport::create(srtp_aead_aes_128_gcm, k, k));  // 30 bytes, not 28
  auto [a, b] = srtp_pair(srtp_aes128_cm_sha1_80);
  // Shorter than the fixed 12-byte RTP header. The refusal must also leave the caller's buffer at
  // its old size.
  Bytes tiny(5, 0x80);
  EXPECT_FALSE(b.unprotect_rtp(tiny));
  EXPECT_EQ(tiny.size(), 5u);
}

TEST(Rtp, ParsesHeadersAndRefusesMalformedOnes) {
  RtpHeader h{true, 111, 4242, 0xFFFFFFF0u, 0xCAFEBABE};
  Bytes p = write_rtp(h, Bytes{1, 2, 3});
  auto v = parse_rtp(p);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->header.marker);
  EXPECT_EQ(v->header.payload_type, 111);
  EXPECT_EQ(v->header.sequence, 4242);
  EXPECT_EQ(v->header.timestamp, 0xFFFFFFF0u);
  EXPECT_EQ(v->header.ssrc, 0xCAFEBABEu);
  EXPECT_EQ(v->payload.size(), 3u);
  // One CSRC, a one-word extension and two bytes of padding are stepped over.
  Bytes q = {0xB1, 0x60, 0,    1,    0, 0, 0, 2, 0, 0, 0,    3, 9, 9,
             9,    9,    0xBE, 0xDE, 0, 1, 7, 7, 7, 7, 0x42, 0, 2};
  // 0xB1 is version 2 with padding, an extension and one CSRC. The payload starts after 12 + 4 + 4
  // + 4 = 24 bytes, and the last byte says that two bytes, itself included, are padding: 27 - 24 -
  // 2 leaves one byte.
  auto w = parse_rtp(q);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->payload.size(), 1u);
  EXPECT_EQ(w->payload[0], 0x42);
  // In order: a header cut short, version 1 instead of 2, a padding count of 40 in a 13-byte
  // packet, and an extension that claims nine words with none following.
  for (Bytes bad : {Bytes{0x80, 0x60, 0, 1}, Bytes{0x40, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3},
                    Bytes{0xA0, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 40},
                    Bytes{0x90, 0x60, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0xBE, 0xDE, 0, 9}})
    EXPECT_FALSE(parse_rtp(bad));
  // Both packets start with version 2, so the second byte has to tell them apart: 201 is a
  // receiver report, while the RTP packet has 239, its marker bit plus payload type 111.
  EXPECT_TRUE(is_rtcp(Bytes{0x81, 201, 0, 1}));
  EXPECT_FALSE(is_rtcp(p));
}

TEST(Rtp, UnwrapsSequenceNumbersAcrossTheWrapAndForLatePackets) {
  Unwrapper<16> u;
  EXPECT_EQ(u.unwrap(65534), 65534);
  EXPECT_EQ(u.unwrap(65535), 65535);
  // The step from 65535 to 1 is taken the short way round, as +2 and not -65534, which gives
  // 65537. The late 65533 that follows is 4 behind that and so comes out below the wrap again.
  EXPECT_EQ(u.unwrap(1), 65537);
  EXPECT_EQ(u.unwrap(65533), 65533);  // late, before the wrap
  EXPECT_EQ(u.unwrap(2), 65538);
  Unwrapper<16> v;
  EXPECT_EQ(v.unwrap(3), 3);
  // From 3 to 65535 the short way is -4, so results are signed and may go below zero.
  EXPECT_EQ(v.unwrap(65535), -1);  // late, from before the first one
}

TEST(Rtcp, CompoundPacketsRoundTrip) {
  SenderReport sr{0xAAAA0001, 0x0123456789ABCDEFull, 90000, 17, 12345, {}};
  // The loss count is a signed 24-bit field on the wire, so -3 checks sign extension. 0x00010005
  // is sequence number 5 after one wrap, 0x456789AB is the middle 32 bits of the NTP time above,
  // and a delay of 65536 is one second in units of 1/65536 s.
  ReportBlock block{0xBBBB0002, 25, -3, 0x00010005, 77, 0x456789AB, 65536};
  sr.blocks.push_back(block);
  Bytes c;
  append_sender_report(c, sr);
  append_receiver_report(c, {0xCCCC0003, {block, block}});
  append_cname(c, 0xAAAA0001, "abcdefghijklmnop");
  append_key_frame_request(c, {KeyFrameRequest::Kind::pli, 1, 2, 0});
  append_key_frame_request(c, {KeyFrameRequest::Kind::fir, 3, 4, 9});
  append_bye(c, 0xAAAA0001);
  // An unknown feedback (a NACK) is stepped over.
  for (std::uint8_t b : {0x81, 205, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 5, 0, 0}) c.push_back(b);
  // RTCP lengths are counted in 32-bit words, so each packet must end on a word boundary. The
  // 16-character CNAME needs padding for that: its two-byte item header and text take 18 bytes,
  // filled with zeros to 20.
  ASSERT_EQ(c.size() % 4, 0u);
  auto p = parse_rtcp(c);
  ASSERT_TRUE(p);
  ASSERT_EQ(p->sender_reports.size(), 1u);
  const SenderReport& s = p->sender_reports[0];
  EXPECT_EQ(s.ssrc, sr.ssrc);
  EXPECT_EQ(s.ntp_time, sr.ntp_time);
  EXPECT_EQ(s.rtp_time, 90000u);
  EXPECT_EQ(s.packets, 17u);
  EXPECT_EQ(s.octets, 12345u);
  ASSERT_EQ(s.blocks.size(), 1u);
  EXPECT_EQ(s.blocks[0].cumulative_lost, -3);
  EXPECT_EQ(s.blocks[0].fraction_lost, 25);
  EXPECT_EQ(s.blocks[0].highest_sequence, 0x00010005u);
  EXPECT_EQ(s.blocks[0].last_sr, 0x456789ABu);
  EXPECT_EQ(s.blocks[0].delay_since_last_sr, 65536u);
  ASSERT_EQ(p->receiver_reports.size(), 1u);
  EXPECT_EQ(p->receiver_reports[0].blocks.size(), 2u);
  ASSERT_EQ(p->cnames.size(), 1u);
  EXPECT_EQ(p->cnames[0].second, "abcdefghijklmnop");
  ASSERT_EQ(p->key_frame_requests.size(), 2u);
  EXPECT_EQ(p->key_frame_requests[0].kind, KeyFrameRequest::Kind::pli);
  EXPECT_EQ(p->key_frame_requests[0].media_ssrc, 2u);
  EXPECT_EQ(p->key_frame_requests[1].kind, KeyFrameRequest::Kind::fir);
  EXPECT_EQ(p->key_frame_requests[1].media_ssrc, 4u);
  EXPECT_EQ(p->key_frame_requests[1].fir_sequence, 9);
  EXPECT_EQ(p->byes, std::vector<std::uint32_t>{0xAAAA0001});

  // Truncations and a length past the end are refused, never read beyond.
  for (std::size_t cut : {std::size_t{3}, std::size_t{27}, c.size() - 1}) {
    // The cuts fall inside the first 4-byte header, one byte short of the 28 bytes of a sender
    // report before its blocks, and inside the very last packet, after others that are intact.
    Bytes t(c.begin(), c.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(parse_rtcp(t)) << cut;
  }
  Bytes rr;
  append_receiver_report(rr, {1, {block}});
  rr[0] = 0x82;  // says two blocks, carries one
  EXPECT_FALSE(parse_rtcp(rr));
}

// Jitter does not depend on where the timestamps start: the same arrivals give the same figure
// whether or not the 32-bit timestamp wraps among them, also for a packet that comes late.
TEST(Rtcp, JitterIsTheSameAcrossTheTimestampWrap) {
  ReceptionStatistics plain(7, 90000), wrapping(8, 90000);
  Instant t0{};
  // This is 2^32 - 9000. At 900 ticks a packet, packet 10 is the first whose timestamp wraps,
  // landing exactly on 0.
  const std::uint32_t wrap_start = 0xFFFFFFFFu - 10 * 900 + 1;
  for (int i = 0; i < 30; ++i) {
    // Ten milliseconds are 900 ticks at 90 kHz. Packet 10 therefore arrives at the same instant as
    // packet 11, which gives the estimate a real deviation at the wrap itself.
    const auto late = i == 10 ? 10ms : 0ms;  // the first packet after the wrap
    const auto ts = static_cast<std::uint32_t>(i * 900);
    plain.on_packet(i, 1000 + ts, t0 + i * 10ms + late);
    wrapping.on_packet(i, wrap_start + ts, t0 + i * 10ms + late);
  }
  const ReportBlock a = plain.report(t0 + 1s), b = wrapping.report(t0 + 1s);
  // Without this the equality below could hold merely because both figures were zero.
  EXPECT_GT(a.jitter, 0u);
  EXPECT_EQ(b.jitter, a.jitter);
}

TEST(Rtcp, ReceptionStatisticsCountLossAndJitter) {
  ReceptionStatistics st(7, 90000);
  Instant t0{};
  // 100 packets, one per 10 ms with timestamps to match, 65530.. across the wrap; five lost.
  for (int i = 0; i < 100; ++i) {
    // Skips i = 3, 23, 43, 63 and 83. The numbers passed in are already unwrapped, so they simply
    // run on past 65535.
    if (i % 20 == 3) continue;
    st.on_packet(65530 + i, static_cast<std::uint32_t>(i * 900), t0 + i * 10ms);
  }
  ReportBlock b = st.report(t0 + 1s);
  EXPECT_EQ(b.ssrc, 7u);
  EXPECT_EQ(b.cumulative_lost, 5);
  // The fraction is in 256ths, rounded down: 5 lost of 100 expected is 12. Expected packets are
  // counted from the first to the highest number, so gaps need no separate record.
  EXPECT_EQ(b.fraction_lost, 5 * 256 / 100);
  EXPECT_EQ(b.highest_sequence, 65530u + 99u);
  // Arrivals and timestamps advance in step, 900 ticks per 10 ms, so a gap from a lost packet must
  // not show up as jitter.
  EXPECT_EQ(b.jitter, 0u);
  EXPECT_EQ(b.last_sr, 0u);
  // The next interval lost nothing.
  st.on_packet(65530 + 100, 90000, t0 + 1s);
  // The middle 32 bits of this NTP time are 0x12345678, which the next block echoes. It is sent
  // 500 ms later, hence a delay of 32768/65536 s.
  st.on_sender_report({9, 0x0000123456780000ull, 0, 0, 0, {}}, t0 + 1s);
  b = st.report(t0 + 1500ms);
  // Taking a report closes the interval, so the fraction restarts from there while the cumulative
  // count stays at 5.
  EXPECT_EQ(b.fraction_lost, 0);
  EXPECT_EQ(b.cumulative_lost, 5);
  EXPECT_EQ(b.last_sr, 0x12345678u);
  EXPECT_EQ(b.delay_since_last_sr, 32768u);
}

TEST(Vp9Rtp, DescriptorsOfOurOwnAndOfFlexibleMode) {
  // Our own: a key frame of three packets with its scalability structure.
  auto frames = testing::encode_vp9(64, 48, false, 2, [](int) { return false; });
  ASSERT_EQ(frames.size(), 2u);
  auto hdr = parse_vp9_frame_header(frames[0].bytes);
  ASSERT_TRUE(hdr);
  EXPECT_TRUE(hdr->key);
  EXPECT_EQ(hdr->width, 64);
  EXPECT_EQ(hdr->height, 48);
  EXPECT_FALSE(parse_vp9_frame_header(frames[1].bytes)->key);
  // Starts at the largest 15-bit picture id, so the second frame has to wrap to 0.
  Vp9Packetiser pk(0x7FFF);
  // The limit covers descriptor and data together. A third of the frame plus 20 bytes leaves room
  // for the descriptors, so three packets are enough.
  auto payloads = pk.packetise(frames[0].bytes, frames[0].bytes.size() / 3 + 20, 0, 0);
  ASSERT_EQ(payloads.size(), 3u);
  Bytes joined;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    auto d = parse_vp9_payload(payloads[i]);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->begins, i == 0);
    EXPECT_EQ(d->ends, i == 2);
    EXPECT_FALSE(d->predicted);
    EXPECT_EQ(d->picture_id, 0x7FFF);
    // The picture size travels only in the scalability structure of the first packet; a descriptor
    // without one reads as 0 by 0.
    EXPECT_EQ(d->width, i == 0 ? 64 : 0);
    EXPECT_EQ(d->height, i == 0 ? 48 : 0);
    ASSERT_TRUE(d->tl0_index);
    joined.insert(joined.end(), d->data.begin(), d->data.end());
  }
  EXPECT_EQ(joined, frames[0].bytes);
  auto delta = pk.packetise(frames[1].bytes, 1200, 0, 0);
  ASSERT_EQ(delta.size(), 1u);
  auto d = parse_vp9_payload(delta[0]);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->predicted);
  EXPECT_EQ(d->picture_id, 0);  // 15 bits wrap
  EXPECT_EQ(d->width, 0);

  // Flexible mode with two reference differences and a 7-bit picture id, as another sender
  // may write it.
  Bytes flex = {0xDC, 0x05, 0x02 | 1, 0x04, 0xEE};
  // 0xDC sets the picture id, predicted, flexible, begin and end bits. Then come id 5, a
  // difference of 1 whose low bit says another follows, and a difference of 2 whose low bit is
  // clear, so the data begins at 0xEE.
  auto f = parse_vp9_payload(flex);
  ASSERT_TRUE(f);
  EXPECT_TRUE(f->flexible);
  EXPECT_EQ(f->picture_id, 5);
  ASSERT_EQ(f->data.size(), 1u);
  EXPECT_EQ(f->data[0], 0xEE);
  // In order: nothing at all, a picture id announced but absent, a 15-bit id missing its second
  // byte, a chain of more than three reference differences, and a scalability structure that ends
  // before the height.
  for (Bytes bad : {Bytes{}, Bytes{0x88}, Bytes{0x88, 0x80},
                    Bytes{0xDC, 0x05, 0x03, 0x03, 0x03, 0x03}, Bytes{0x0A, 0x18, 0, 64}})
    EXPECT_FALSE(parse_vp9_payload(bad));
}

// What one frame went through on the wire.
struct Wire {
  // The fixed seed makes the same packets go missing, swap or double on each run. With the rates
  // left at 0 the wire passes packets through unchanged.
  std::mt19937 rng{5};
  double loss = 0, reorder = 0, duplicate = 0;
  // Shuffles neighbours, duplicates and drops packets as configured.
  std::vector<Bytes> carry(std::vector<Bytes> packets) {
    std::vector<Bytes> out;
    std::uniform_real_distribution<> u(0, 1);
    for (auto& p : packets) {
      if (u(rng) < loss) continue;
      out.push_back(p);
      if (u(rng) < duplicate) out.push_back(p);
    }
    // Swapping comes after duplication, so a copy can drift away from its original. A packet
    // swapped forward can be picked up again by the next step and travel more than one place.
    for (std::size_t i = 1; i < out.size(); ++i)
      if (u(rng) < reorder) std::swap(out[i - 1], out[i]);
    return out;
  }
};

// Host's sender and SRTP, the viewer's SRTP and receiver.
struct Track {
  Track(MediaCodec codec, std::uint32_t rate, std::uint16_t profile, std::uint16_t first_seq)
      : sender(codec, 0x5EED0001, rate, first_seq), receiver(0x5EED0001, codec, rate, 10ms) {
    // The two transports are made together in the body, which is why the members are optional and
    // filled by moving.
    auto [a, b] = srtp_pair(profile);
    host.emplace(std::move(a));
    viewer.emplace(std::move(b));
  }
  MediaSender sender;
  MediaReceiver receiver;
  std::optional<SrtpTransport> host, viewer;
  Instant now{};
  std::size_t replays = 0;

  // Sending does not move the clock; only arrive() does. Several frames can thus be sent at one
  // instant before any of them arrives.
  std::vector<Bytes> send(ByteView frame, std::int64_t media_time) {
    auto packets = sender.packetise(codec_pt(), frame, media_time, now);
    for (auto& p : packets) EXPECT_TRUE(host->protect_rtp(p));
    return packets;
  }
  std::uint8_t codec_pt() const { return sender.codec() == MediaCodec::vp9 ? 98 : 111; }
  std::vector<MediaFrame> arrive(std::vector<Bytes> wire) {
    std::vector<MediaFrame> got;
    for (auto& p : wire) {
      // Each packet takes 100 microseconds of simulated time, duplicates included, so a hundred
      // packets already span the receiver's 10 ms hold.
      now += 100us;
      if (!viewer->unprotect_rtp(p)) {  // SRTP's replay check takes out duplicates
        ++replays;
        continue;
      }
      auto v = parse_rtp(p);
      EXPECT_TRUE(v);
      receiver.receive(*v, now);
      while (auto f = receiver.poll_frame(now)) got.push_back(std::move(*f));
    }
    // Twice the receiver's 10 ms hold, so a frame waiting behind a gap is released within this
    // call and does not leak into the next one.
    now += 20ms;  // let held frames go
    while (auto f = receiver.poll_frame(now)) got.push_back(std::move(*f));
    return got;
  }
};

struct Decoded {
  std::size_t width = 0, height = 0;
  bool i444 = false;
  Bytes luma;
};
// An error and a call that yields no picture both come back as nullopt. Rows are copied one at a
// time because the stride may exceed the width, and padding bytes would spoil a comparison between
// two decoders.
std::optional<Decoded> decode(core::VideoDecoder& d, ByteView frame) {
  auto r = core::decode_video(d, frame);
  if (!r || !*r) return std::nullopt;
  const auto& p = **r;
  Decoded out{p.width, p.height, p.i444, {}};
  for (std::size_t y = 0; y < p.height; ++y)
    out.luma.insert(out.luma.end(), p.y.begin() + static_cast<std::ptrdiff_t>(y * p.y_stride),
                    p.y.begin() + static_cast<std::ptrdiff_t>(y * p.y_stride + p.width));
  return out;
}

TEST(MediaTrack, RealVp9FramesRoundTripThroughSrtpWithReorderingAndDuplicates) {
  struct Case {
    std::size_t w, h;
    bool i444;
    std::uint16_t profile;
    std::uint16_t first_seq;
  };
  for (Case c : {Case{1920, 1080, false, srtp_aes128_cm_sha1_80, 65000},
                 Case{320, 240, true, srtp_aead_aes_128_gcm, 10}}) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << (c.i444 ? " 4:4:4" : " 4:2:0"));
    auto frames = testing::encode_vp9(c.w, c.h, c.i444, 4, [](int) { return false; });
    ASSERT_EQ(frames.size(), 4u);
    if (c.w == 1920) {
      EXPECT_GT(frames[0].bytes.size(), 100u * 1200u);  // well over many packets
    }
    EXPECT_EQ(parse_vp9_frame_header(frames[0].bytes)->profile, c.i444 ? 1 : 0);
    Track t(MediaCodec::vp9, 90000, c.profile, c.first_seq);
    Wire wire{.reorder = 0.2, .duplicate = 0.1};
    // A delta frame builds on its decoder's earlier pictures, so the sent and the received stream
    // each need their own decoder, fed with each frame in order.
    auto direct = core::create_video_decoder(true, 2);
    auto received = core::create_video_decoder(true, 2);
    ASSERT_TRUE(direct && received);
    std::size_t packets = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
      auto sent = t.send(frames[i].bytes, 1'000'000 + static_cast<std::int64_t>(i) * 3000);
      packets += sent.size();
      auto got = t.arrive(wire.carry(std::move(sent)));
      ASSERT_EQ(got.size(), 1u) << i;
      const MediaFrame& f = got[0];
      EXPECT_EQ(f.codec, MediaCodec::vp9);
      EXPECT_EQ(f.payload_type, 98);
      EXPECT_EQ(f.clock_rate, 90000u);
      EXPECT_EQ(f.media_time, 1'000'000 + static_cast<std::int64_t>(i) * 3000);
      EXPECT_TRUE(f.contiguous);
      EXPECT_EQ(f.key, i == 0);
      ASSERT_EQ(f.payload, frames[i].bytes);
      auto a = decode(*direct, frames[i].bytes), b = decode(*received, f.payload);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(b->width, c.w);
      EXPECT_EQ(b->height, c.h);
      EXPECT_EQ(b->i444, c.i444);
      EXPECT_EQ(a->luma, b->luma);
    }
    // Shows that the wire really did duplicate something; otherwise the test would pass without
    // touching the replay check.
    EXPECT_GT(t.replays, 0u);
    auto rb = t.receiver.statistics().report(t.now);
    EXPECT_EQ(rb.cumulative_lost, 0);
    // The extended sequence number does not fold back at 65536, so it must equal the first number
    // plus the packets sent, less one.
    EXPECT_EQ(rb.highest_sequence, static_cast<std::uint32_t>(c.first_seq + packets - 1));
  }
}

TEST(MediaTrack, LossIsReportedAndTheNextKeyFrameRecovers) {
  // Frames 0 key, 1..3 delta, 4 key (as asked for after the loss), 5 delta.
  auto frames = testing::encode_vp9(640, 360, false, 6, [](int i) { return i == 4; });
  ASSERT_EQ(frames.size(), 6u);
  ASSERT_TRUE(frames[4].key);
  Track t(MediaCodec::vp9, 90000, srtp_aes128_cm_sha1_80, 100);
  Wire clean;
  auto dec = core::create_video_decoder(true, 2);
  auto ref = core::create_video_decoder(true, 2);
  ASSERT_TRUE(dec && ref);
  std::vector<bool> contiguous;
  std::size_t rest = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto sent = t.send(frames[i].bytes, static_cast<std::int64_t>(i) * 3000);
    if (i == 2) {  // frame 2 loses its first packet
      sent.erase(sent.begin());
      rest = sent.size();
    }
    for (auto& f : t.arrive(std::move(sent))) {
      contiguous.push_back(f.contiguous);
      // Media time 0 belongs to the opening key frame; the other key frame is the one after the
      // loss.
      if (f.key && f.media_time != 0) {
        EXPECT_EQ(f.media_time, 4 * 3000);
        // The decoder is back on the sender's pictures from here on.
        auto a = decode(*ref, frames[4].bytes), b = decode(*dec, f.payload);
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->luma, b->luma);
      }
    }
    // The reference decoder sees frame 0 and then frame 4, nothing between. That works because a
    // key frame does not depend on earlier pictures.
    if (i == 0) decode(*ref, frames[0].bytes);
  }
  // Frame 2 never comes; frame 3 says so; the key frame follows on without loss.
  EXPECT_EQ(contiguous, (std::vector<bool>{true, true, false, true, true}));
  EXPECT_EQ(t.receiver.statistics().report(t.now).cumulative_lost, 1);
  EXPECT_EQ(t.receiver.counters().discarded, rest);  // the rest of frame 2
}

TEST(MediaTrack, AFrameWaitsBrieflyForAnEarlierOneToComplete) {
  Track t(MediaCodec::vp9, 90000, srtp_aes128_cm_sha1_80, 1);
  auto frames = testing::encode_vp9(320, 240, false, 2, [](int) { return false; });
  auto a = t.send(frames[0].bytes, 0), b = t.send(frames[1].bytes, 3000);
  ASSERT_GE(a.size(), 2u);
  Bytes held = a.back();
  a.pop_back();
  std::vector<MediaFrame> got;
  // Bypasses arrive(), whose closing 20 ms would end the wait under test. The packet is taken by
  // value, so the ones in a stay protected; the duplicate below can still be parsed because its
  // header is in the clear.
  auto feed = [&](Bytes p) {
    ASSERT_TRUE(t.viewer->unprotect_rtp(p));
    t.receiver.receive(*parse_rtp(p), t.now);
    while (auto f = t.receiver.poll_frame(t.now)) got.push_back(std::move(*f));
  };
  for (auto& p : a) feed(p);
  // A duplicate that got past SRTP (another association, say) is still only used once.
  t.receiver.receive(*parse_rtp(a.front()), t.now);
  EXPECT_EQ(t.receiver.counters().duplicates, 1u);
  for (auto& p : b) feed(p);
  EXPECT_TRUE(got.empty());
  ASSERT_TRUE(t.receiver.next_timeout());
  // The clock has stood still since the first packet, so the deadline is one full hold from now.
  // The missing packet then comes at 5 ms, half way through.
  EXPECT_EQ(*t.receiver.next_timeout(), t.now + 10ms);
  t.now += 5ms;
  feed(held);  // arrives in time: both frames, in order and without loss
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0].contiguous && got[1].contiguous);
  EXPECT_EQ(got[1].media_time, 3000);
  EXPECT_FALSE(t.receiver.next_timeout());
}

TEST(MediaTrack, OpusPacketsRoundTripAndGapsAreFlagged) {
  int err = 0;
  shim::OpusShim* enc = shim::opus_shim_encoder_new(64, &err);
  shim::OpusShim* dec = shim::opus_shim_decoder_new(&err);
  ASSERT_TRUE(enc && dec);
  Track t(MediaCodec::opus, 48000, srtp_aead_aes_128_gcm, 65530);
  std::vector<float> pcm(960 * 2), out(960 * 2);
  std::vector<bool> contiguous;
  // This is 2^32 - 4096. Frame 4 starts 3840 samples on and still fits; frame 5 starts at 4800 and
  // wraps, yet its media time must keep counting in 64 bits.
  std::uint32_t base = 0xFFFFF000u;  // the 32-bit timestamp wraps on the way
  for (int i = 0; i < 12; ++i) {
    for (std::size_t s = 0; s < 960; ++s)
      pcm[2 * s] = pcm[2 * s + 1] = 0.3f * static_cast<float>(std::sin((i * 960 + s) * 0.05));
    unsigned char packet[1500];
    int n = shim::opus_shim_encode(enc, pcm.data(), 960, packet, sizeof packet);
    ASSERT_GT(n, 0);
    auto sent = t.send(ByteView(packet, static_cast<std::size_t>(n)),
                       std::int64_t{base} + std::int64_t{i} * 960);
    ASSERT_EQ(sent.size(), 1u);
    // Dropped only after sending, so the sender has used up its sequence number and the receiver
    // sees a gap before packet 8.
    if (i == 7) continue;  // lost
    auto got = t.arrive(std::move(sent));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].codec, MediaCodec::opus);
    EXPECT_EQ(got[0].clock_rate, 48000u);
    EXPECT_EQ(got[0].media_time, std::int64_t{base} + std::int64_t{i} * 960);
    EXPECT_EQ(got[0].payload, Bytes(packet, packet + n));
    EXPECT_EQ(shim::opus_shim_decode(dec, got[0].payload.data(),
                                     static_cast<int>(got[0].payload.size()), out.data(), 960, 0),
              960);
    contiguous.push_back(got[0].contiguous);
  }
  // Eleven entries for twelve packets: the false at index 7 is packet 8, the first after the gap.
  EXPECT_EQ(contiguous,
            (std::vector<bool>{true, true, true, true, true, true, true, false, true, true, true}));
  shim::opus_shim_free(enc);
  shim::opus_shim_free(dec);
}

TEST(MediaParsers, RandomBytesAreRefusedOrReadWithinBounds) {
  std::mt19937 rng(11);
  MediaReceiver rx(1, MediaCodec::vp9, 90000, 10ms);
  for (int i = 0; i < 20000; ++i) {
    Bytes b(rng() % 64);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    // Forces version 2 into the top two bits of every other buffer. Left to chance, three in four
    // would stop at the version check and hardly test the parsing behind it.
    if (!b.empty() && i % 2) b[0] = static_cast<std::uint8_t>(0x80 | (b[0] & 0x3F));
    (void)parse_rtcp(b);
    (void)parse_vp9_payload(b);
    (void)parse_vp9_frame_header(b);
    if (auto v = parse_rtp(b)) {
      EXPECT_LE(v->payload.size(), b.size());
      rx.receive(*v, Instant{} + i * 1ms);
      while (rx.poll_frame(Instant{} + i * 1ms)) {
      }
    }
  }
  // Confirms that some random buffers got through parse_rtp and were counted by the receiver.
  EXPECT_GT(rx.counters().packets, 0u);
}

TEST(MediaTrack, SenderReportsMapWallClockToMediaTime) {
  MediaSender s(MediaCodec::vp9, 42, 90000, 0);
  Instant t0{};
  // Before the first packet there is no pair of clock and media time to extrapolate from, so there
  // is no report.
  EXPECT_FALSE(s.sender_report(t0, {}));
  Bytes frame(3000, 0);
  frame[0] = 0x82;  // not a key frame header: sent as a delta frame
  auto p = s.packetise(98, frame, 9000, t0);
  EXPECT_EQ(p.size(), 3u);
  auto r = s.sender_report(t0 + 500ms, std::chrono::system_clock::time_point{});
  ASSERT_TRUE(r);
  // Media time is carried forward from the last packet: 500 ms at 90 kHz is 45000 ticks on top of
  // 9000.
  EXPECT_EQ(r->rtp_time, 9000u + 45000u);
  EXPECT_EQ(r->packets, 3u);
  // Octets count RTP payload, which includes the VP9 descriptor of each packet, so they exceed the
  // 3000 bytes of the frame.
  EXPECT_GT(r->octets, 3000u);
  // NTP time keeps seconds since 1900 in its upper half. The system clock's epoch is 1970, which
  // is 2208988800 seconds later.
  EXPECT_EQ(r->ntp_time >> 32, 2208988800ull);
  for (auto& q : p) EXPECT_LE(q.size(), default_max_packet);
}

}  // namespace
}  // namespace tarvix::rtc
