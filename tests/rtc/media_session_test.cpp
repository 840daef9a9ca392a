// Our two sessions, host and viewer, connected over a simulated wire in one thread, each
// with its media tracks: VP9 and Opus through SRTP keyed by the sessions' DTLS, loss on
// purpose, a key-frame request back and receiver reports.
#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <thread>

#include "core/video_codec.hpp"
#include "proto/stun.hpp"
#include "rtc/session.hpp"
#include "tests/support/rtp_frames.hpp"

namespace tarvix::rtc {
namespace {

using namespace std::chrono_literals;

Instant clock_now() {
  return std::chrono::steady_clock::now();
}

SessionConfig with_media() {
  SessionConfig c;
  c.media.report_interval = 40ms;
  return c;
}

struct End {
  Session session;
  SocketAddress address;
  Instant deadline{};
  std::vector<Event> events;
  End(Session::Role role, const char* addr, SessionConfig config)
      : session(role, config, clock_now()), address(*SocketAddress::parse(addr)) {}
};

struct Wire {
  End viewer;
  End host;
  std::deque<Transmit> flight;
  // Says which media datagrams from the host are lost on the way.
  std::function<bool(const Transmit&)> lose;
  // Says which of the sessions' own datagrams (checks, DTLS, SCTP) are lost on the way.
  std::function<bool(const Transmit&)> lose_session;
  SessionDescription offer, answer;

  explicit Wire(SessionConfig config = with_media())
      : viewer(Session::Role::offerer, "192.0.2.10:40000", config),
        host(Session::Role::answerer, "198.51.100.20:50000", config) {
    viewer.session.create_channel("control", {});
    offer = *parse_sdp(viewer.session.create_offer().to_text(), SessionDescription::Type::offer);
    auto a = host.session.accept_offer(offer, clock_now());
    EXPECT_TRUE(a) << a.error();
    answer = *parse_sdp(a->to_text(), SessionDescription::Type::answer);
    EXPECT_TRUE(viewer.session.accept_answer(answer, clock_now()));
    auto vc = viewer.session.add_local_candidate(host_candidate(viewer.address), clock_now());
    auto hc = host.session.add_local_candidate(host_candidate(host.address), clock_now());
    host.session.add_remote_candidate(*vc, clock_now());
    viewer.session.add_remote_candidate(*hc, clock_now());
  }

  void drain(End& e) {
    for (;;) {
      auto o = e.session.poll_output();
      if (auto* t = std::get_if<Timeout>(&o)) {
        e.deadline = t->at;
        break;
      }
      if (auto* tx = std::get_if<Transmit>(&o)) {
        const bool media = proto::classify_datagram(tx->data) == proto::DatagramKind::RtpRtcp;
        if (media ? (&e == &host && lose && lose(*tx)) : (lose_session && lose_session(*tx)))
          continue;
        flight.push_back(std::move(*tx));
      } else {
        e.events.push_back(std::get<Event>(std::move(o)));
      }
    }
  }

  void step() {
    Instant now = clock_now();
    std::deque<Transmit> due;
    due.swap(flight);
    for (Transmit& t : due) {
      End& to = t.destination == viewer.address ? viewer : host;
      Received r{t.data, t.source, t.destination, now};
      if (!to.session.accepts(r)) continue;
      EXPECT_TRUE(to.session.handle_input(r));
    }
    for (End* e : {&viewer, &host})
      if (e->deadline <= now) e->session.handle_timeout(now);
    drain(viewer);
    drain(host);
  }

  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const Instant end = clock_now() + limit;
    while (!done()) {
      if (clock_now() > end) return false;
      step();
      if (flight.empty()) std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  template <typename T>
  static std::vector<T> take(End& e) {
    std::vector<T> out;
    for (auto it = e.events.begin(); it != e.events.end();) {
      if (auto* x = std::get_if<T>(&*it)) {
        out.push_back(std::move(*x));
        it = e.events.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
};

bool same_picture(core::VideoDecoder& a, ByteView fa, core::VideoDecoder& b, ByteView fb) {
  auto x = core::decode_video(a, fa);
  if (!x || !*x) return false;
  std::vector<std::uint8_t> first((*x)->y.begin(), (*x)->y.end());
  auto y = core::decode_video(b, fb);
  if (!y || !*y) return false;
  return (*x)->width == (*y)->width && (*x)->height == (*y)->height &&
         std::equal(first.begin(), first.end(), (*y)->y.begin(), (*y)->y.end());
}

TEST(MediaSession, VideoAndSoundFlowFromHostToViewerAndLossAsksForAKeyFrame) {
  Wire w;
  ASSERT_TRUE(
      w.run_until([&] { return w.viewer.session.connected() && w.host.session.connected(); }, 10s));
  const Instant t0 = clock_now();
  ASSERT_TRUE(w.host.session.media_started() && w.viewer.session.media_started());

  // The host sends VP9 on the video section, on a payload type the viewer offered.
  auto pt = w.host.session.payload_type_for("0", MediaCodec::vp9);
  ASSERT_TRUE(pt);
  EXPECT_FALSE(w.host.session.payload_type_for("0", MediaCodec::opus));
  EXPECT_FALSE(w.host.session.write_frame("0", 0x7F, Bytes{1}, 0, 90000, t0));
  EXPECT_FALSE(w.viewer.session.write_frame("0", *pt, Bytes{1}, 0, 90000, t0));  // it only receives
  EXPECT_FALSE(w.host.session.write_frame("0", *pt, Bytes{1}, 0, 48000, t0));    // not VP9's rate

  auto frames = testing::encode_vp9(1920, 1080, false, 6, [](int i) { return i == 4; });
  ASSERT_EQ(frames.size(), 6u);
  auto reference = core::create_video_decoder(true, 4);
  auto decoder = core::create_video_decoder(true, 4);
  ASSERT_TRUE(reference && decoder);

  std::size_t sent_frames = 0;
  auto send = [&](std::size_t i) {
    Instant now = clock_now();
    auto r = w.host.session.write_frame("0", *pt, frames[i].bytes,
                                        static_cast<std::int64_t>(i) * 3000, 90000, now);
    ASSERT_TRUE(r) << r.error();
    ++sent_frames;
  };
  auto received = [&](std::size_t n) {
    std::vector<MediaReceived> got;
    EXPECT_TRUE(w.run_until(
        [&] {
          for (auto& f : Wire::take<MediaReceived>(w.viewer)) got.push_back(std::move(f));
          return got.size() >= n;
        },
        5s));
    return got;
  };

  for (std::size_t i = 0; i < 2; ++i) {
    send(i);
    auto got = received(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mid, "0");
    EXPECT_TRUE(got[0].frame.contiguous);
    EXPECT_EQ(got[0].frame.media_time, static_cast<std::int64_t>(i) * 3000);
    EXPECT_EQ(got[0].frame.clock_rate, 90000u);
    ASSERT_EQ(got[0].frame.payload, frames[i].bytes);
    EXPECT_TRUE(same_picture(*reference, frames[i].bytes, *decoder, got[0].frame.payload));
  }

  // Frame 2 loses a packet: frame 3 comes marked, the viewer asks, the host hears it.
  bool dropped = false;
  w.lose = [&](const Transmit& t) {
    if (dropped || is_rtcp(t.data)) return false;
    auto h = parse_rtp(t.data);  // the header is not encrypted
    return dropped = h && h->header.timestamp == 2 * 3000;
  };
  send(2);
  core::decode_video(*reference, frames[2].bytes);
  send(3);
  auto late = received(1);
  ASSERT_EQ(late.size(), 1u);
  EXPECT_FALSE(late[0].frame.contiguous);
  EXPECT_EQ(late[0].frame.media_time, 3 * 3000);
  ASSERT_TRUE(w.viewer.session.request_key_frame("0", clock_now()));
  std::vector<KeyFrameRequested> asked;
  ASSERT_TRUE(w.run_until(
      [&] {
        asked = Wire::take<KeyFrameRequested>(w.host);
        return !asked.empty();
      },
      5s));
  EXPECT_EQ(asked[0].mid, "0");
  EXPECT_EQ(asked[0].kind, KeyFrameRequest::Kind::pli);

  // The key frame it answers with brings the viewer back to the host's pictures.
  core::decode_video(*reference, frames[3].bytes);
  ASSERT_TRUE(frames[4].key);
  send(4);
  send(5);
  auto back = received(2);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_TRUE(back[0].frame.key);
  EXPECT_TRUE(back[0].frame.contiguous && back[1].frame.contiguous);
  EXPECT_TRUE(same_picture(*reference, frames[4].bytes, *decoder, back[0].frame.payload));
  EXPECT_TRUE(same_picture(*reference, frames[5].bytes, *decoder, back[1].frame.payload));

  // Sound on its own section and payload type.
  auto opus = w.host.session.payload_type_for("1", MediaCodec::opus);
  ASSERT_TRUE(opus);
  Bytes packet = {0xFC, 0xFF, 0xFE};  // an Opus packet: 20 ms of silence
  Instant now = clock_now();
  ASSERT_TRUE(w.host.session.write_frame("1", *opus, packet, 48000, 48000, now));
  auto sound = received(1);
  ASSERT_EQ(sound.size(), 1u);
  EXPECT_EQ(sound[0].mid, "1");
  EXPECT_EQ(sound[0].frame.codec, MediaCodec::opus);
  EXPECT_EQ(sound[0].frame.clock_rate, 48000u);
  EXPECT_EQ(sound[0].frame.media_time, 48000);
  EXPECT_EQ(sound[0].frame.payload, packet);

  // Receiver reports reach the host and count the one lost packet.
  ASSERT_TRUE(w.run_until(
      [&] {
        auto r = w.host.session.remote_report("0");
        return r && r->cumulative_lost == 1;
      },
      3s));
  EXPECT_EQ(w.viewer.session.media_dropped(), 0u);
  EXPECT_EQ(w.host.session.media_dropped(), 0u);

  // A forged packet on the right path is dropped alone: counted, the connection goes on.
  Bytes forged = write_rtp({true, *pt, 999, 99000, 0x12345678}, Bytes(50, 0x82));
  forged.resize(forged.size() + 10);
  Received r{forged, w.host.address, w.viewer.address, clock_now()};
  ASSERT_TRUE(w.viewer.session.accepts(r));
  EXPECT_TRUE(w.viewer.session.handle_input(r));
  EXPECT_EQ(w.viewer.session.media_dropped(), 1u);
  EXPECT_EQ(w.viewer.session.media_drop_reason(), "la autenticación del paquete SRTP no cuadra");
  EXPECT_TRUE(w.viewer.session.connected());

  // After goodbye the host sends nothing more: its last datagrams carry the RTCP BYE.
  w.flight.clear();
  w.host.session.close(clock_now());
  now = clock_now();
  EXPECT_FALSE(w.host.session.write_frame("0", *pt, frames[5].bytes, 99, 90000, now));
  std::size_t rtcp = 0;
  for (;;) {
    auto o = w.host.session.poll_output();
    if (std::holds_alternative<Timeout>(o)) break;
    if (auto* t = std::get_if<Transmit>(&o); t && is_rtcp(t->data)) ++rtcp;
  }
  EXPECT_EQ(rtcp, 1u);
  // The viewer hears nothing of the SCTP shutdown here: DTLS closes at the limit, its
  // close_notify among the last datagrams, no media after the BYE; then nothing more goes out.
  w.host.session.handle_timeout(clock_now() + 5s);
  bool dtls = false;
  for (;;) {
    auto o = w.host.session.poll_output();
    if (std::holds_alternative<Timeout>(o)) break;
    if (auto* t = std::get_if<Transmit>(&o)) {
      auto kind = proto::classify_datagram(t->data);
      EXPECT_NE(kind, proto::DatagramKind::RtpRtcp);
      dtls |= kind == proto::DatagramKind::Dtls;
    }
  }
  EXPECT_TRUE(dtls);
  EXPECT_TRUE(w.host.session.closed());
  w.host.session.handle_timeout(clock_now() + 10s);
  EXPECT_TRUE(std::holds_alternative<Timeout>(w.host.session.poll_output()));
}

TEST(MediaSession, TheHostSendsPicturesBeforeAnyPairIsNominated) {
  // The viewer's nominations never arrive (a slow better pair can hold them back for a while,
  // or the network loses them): the host has checked a pair itself and must send on it.
  Wire w(SessionConfig{});
  w.lose_session = [](const Transmit& t) {
    auto stun = proto::parse_stun(t.data);
    return stun && proto::find_attribute(*stun, proto::stun_attr::kUseCandidate).has_value();
  };
  ASSERT_TRUE(w.run_until([&] { return w.host.session.connected(); }, 10s));
  ASSERT_FALSE(w.host.session.selected_path());
  const Instant t0 = clock_now();
  auto pt = w.host.session.payload_type_for("0", MediaCodec::vp9);
  ASSERT_TRUE(pt);
  auto frames = testing::encode_vp9(320, 180, false, 1, [](int) { return false; });
  ASSERT_EQ(frames.size(), 1u);
  auto written = w.host.session.write_frame("0", *pt, frames[0].bytes, 0, 90000, t0);
  ASSERT_TRUE(written) << written.error();
  EXPECT_TRUE(w.run_until([&] { return !Wire::take<MediaReceived>(w.viewer).empty(); }, 5s));
  EXPECT_EQ(w.viewer.session.media_dropped(), 0u);
}

}  // namespace
}  // namespace tarvix::rtc
