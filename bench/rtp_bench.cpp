// Packetising and protecting one VP9 frame as the host does for each technician, and the
// viewer's side of the same: unprotecting and assembling it.
#include <benchmark/benchmark.h>

#include "rtc/media_track.hpp"
#include "rtc/srtp.hpp"
#include "tests/support/rtp_frames.hpp"

namespace {

using namespace tarvix;

// Times the RTP and SRTP work for one encoded 1080p frame in each direction. The frames are
// encoded once and shared by all the benchmarks, and each run makes a pair of transports with
// matching keys. Sending times packetising plus protection; receiving prepares protected packets
// with the clock paused, then times unprotecting, parsing and assembly.
struct Frames {
  testing::EncodedVp9 key, delta;
};

const Frames& frames() {
  // Encoded on the first call, which both helpers make before their timed loop. The first frame
  // serves as the key frame and the third as the delta frame.
  static const Frames f = [] {
    auto v = testing::encode_vp9(1920, 1080, false, 3, [](int) { return false; });
    return Frames{v.at(0), v.at(2)};
  }();
  return f;
}

std::pair<rtc::SrtpTransport, rtc::SrtpTransport> keys(std::uint16_t profile) {
  auto shape = rtc::srtp_key_shape(profile);
  rtc::Bytes a(shape.key + shape.salt, 0x11), b(shape.key + shape.salt, 0x22);
  // The second transport gets the two keys swapped, so what one protects with is what the other
  // unprotects with.
  return {*rtc::SrtpTransport::create(profile, a, b), *rtc::SrtpTransport::create(profile, b, a)};
}

void send_frame(benchmark::State& state, bool key, std::uint16_t profile) {
  const auto& frame = key ? frames().key : frames().delta;
  auto [host, viewer] = keys(profile);
  rtc::MediaSender sender(rtc::MediaCodec::vp9, 1, 90000, 0);
  std::int64_t t = 0;
  std::size_t packets = 0;
  for (auto _ : state) {
    // The timestamp moves on by 3000 a frame, 1/30 s on the 90000 Hz clock. The sender lives
    // across iterations, so its stream continues instead of starting over.
    auto p = sender.packetise(98, frame.bytes, t += 3000, {});
    for (auto& q : p) (void)host.protect_rtp(q);
    packets = p.size();
    benchmark::DoNotOptimize(p.data());
  }
  // Counts the encoded frame's bytes, without RTP headers or SRTP tags.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.bytes.size()));
  state.counters["bytes"] = static_cast<double>(frame.bytes.size());
  state.counters["packets"] = static_cast<double>(packets);
}

void receive_frame(benchmark::State& state, bool key) {
  const auto& frame = key ? frames().key : frames().delta;
  auto [host, viewer] = keys(rtc::srtp_aes128_cm_sha1_80);
  rtc::MediaSender sender(rtc::MediaCodec::vp9, 1, 90000, 0);
  rtc::MediaReceiver receiver(1, rtc::MediaCodec::vp9, 90000, std::chrono::milliseconds(10));
  std::int64_t t = 0;
  // Stays fixed, so no time passes for the receiver during the run.
  Instant now{};
  for (auto _ : state) {
    // Packets are made anew each time: unprotecting changes them in place, and SRTP's replay check
    // rejects a packet already seen.
    state.PauseTiming();
    auto p = sender.packetise(98, frame.bytes, t += 3000, {});
    for (auto& q : p) (void)host.protect_rtp(q);
    state.ResumeTiming();
    for (auto& q : p) {
      (void)viewer.unprotect_rtp(q);
      // Parsed only after unprotecting, since until then the payload is still encrypted.
      receiver.receive(*rtc::parse_rtp(q), now);
    }
    // Takes the assembled frame out within the timed part.
    auto f = receiver.poll_frame(now);
    benchmark::DoNotOptimize(f);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.bytes.size()));
}

void BM_SendKeyFrame1080p(benchmark::State& s) {
  send_frame(s, true, rtc::srtp_aes128_cm_sha1_80);
}
void BM_SendKeyFrame1080pGcm(benchmark::State& s) {
  send_frame(s, true, rtc::srtp_aead_aes_128_gcm);
}
void BM_SendDeltaFrame1080p(benchmark::State& s) {
  send_frame(s, false, rtc::srtp_aes128_cm_sha1_80);
}
void BM_ReceiveKeyFrame1080p(benchmark::State& s) {
  receive_frame(s, true);
}
void BM_ReceiveDeltaFrame1080p(benchmark::State& s) {
  receive_frame(s, false);
}

BENCHMARK(BM_SendKeyFrame1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendKeyFrame1080pGcm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SendDeltaFrame1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceiveKeyFrame1080p)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ReceiveDeltaFrame1080p)->Unit(benchmark::kMicrosecond);

}  // namespace
