// Our media against libwebrtc (npm @roamhq/wrtc under Node.js): as the host we send it VP9
// and Opus, which it decodes to the same pictures as our own decoder makes of the same frames,
// and to sound; as the viewer we receive its VP9 and Opus and decode them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>

#include "core/video_codec.hpp"
#include "rtc/session.hpp"
#include "shim/opus_shim.hpp"
#include "tests/support/child.hpp"
#include "tests/support/rtc_node.hpp"
#include "tests/support/rtp_frames.hpp"

namespace tarvix::rtc {
namespace {

using namespace std::chrono_literals;

// The tests send VP9 and Opus between our Session and a libwebrtc peer and judge the decoded
// result. Peer owns the sockets and the child process: start() sets up signalling, then each
// step() reads messages and datagrams, runs due timers and drains the session's output into
// received, key_requests and deadline. Nothing moves unless step() is called, so both tests call
// it in a loop beside their own encoding or decoding.
sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(port);
  s.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return s;
}

// One of our sessions with its media, on a loopback UDP socket, signalled with the Node
// script over a loopback TCP connection.
struct Peer {
  explicit Peer(Session::Role r) : role(r), session(r, {}, std::chrono::steady_clock::now()) {}
  Session::Role role;
  Session session;
  std::optional<SessionDescription> offer;
  std::vector<MediaReceived> received;
  int udp = -1, listener = -1, signal = -1;
  std::uint16_t port = 0;
  testing::Child node;
  std::string inbuf;
  // Starts at the clock's epoch, so the first step() already counts as due and calls
  // handle_timeout.
  Instant deadline{};
  std::vector<nlohmann::json> messages;
  std::vector<KeyFrameRequested> key_requests;

  // Valid only after start() has filled in port.
  SocketAddress local() const { return *SocketAddress::parse(fmt::format("127.0.0.1:{}", port)); }

  bool start(const std::filesystem::path& dir) {
    // Bound to port 0, so the kernel picks a free port and getsockname reads it back. Runs side by
    // side then do not collide.
    udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(udp, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in l = loopback(0);
    bind(listener, reinterpret_cast<sockaddr*>(&l), sizeof l);
    listen(listener, 1);
    // getsockname writes the length back through this variable, so it is set again before the
    // second use.
    len = sizeof l;
    getsockname(listener, reinterpret_cast<sockaddr*>(&l), &len);
    testing::Child::Options o;
    o.cwd = dir;
    const bool viewer = role == Session::Role::offerer;
    std::vector<std::string> argv = {"node", (dir / "media_peer.js").string(),
                                     std::to_string(ntohs(l.sin_port))};
    if (viewer) argv.push_back("send");
    // The listener is already listening, so the script's connection waits in the backlog even if
    // it comes before accept4.
    node = testing::Child(argv, o);
    pollfd p{listener, POLLIN, 0};
    // Waits up to 20 seconds; if nobody connects, signal stays -1 and start() returns false. The
    // accepted socket must be non-blocking, or the read loop in step() would hang once it is
    // empty.
    if (poll(&p, 1, 20000) == 1) signal = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    if (signal < 0) return false;
    // Only the offerer speaks first. As answerer we send nothing here, and on_message replies when
    // the offer arrives.
    if (viewer) {
      offer = session.create_offer();
      tell({{"t", "sdp"}, {"type", "offer"}, {"sdp", offer->to_text()}});
      give_candidate(std::chrono::steady_clock::now());
    }
    return true;
  }

  void give_candidate(Instant now) {
    auto c = session.add_local_candidate(host_candidate(local()), now);
    ASSERT_TRUE(c);
    tell({{"t", "cand"}, {"c", c->to_sdp()}});
  }

  ~Peer() {
    // start() can return early with signal still -1, hence the check on each descriptor.
    for (int fd : {udp, listener, signal})
      if (fd >= 0) close(fd);
    node.stop();
  }

  void tell(const nlohmann::json& m) {
    // One JSON value per line. dump() without indentation escapes newlines inside strings, so the
    // final one is a reliable separator.
    std::string line = m.dump() + "\n";
    // MSG_NOSIGNAL makes a closed connection a failed assertion instead of a SIGPIPE that ends the
    // test program. The socket is non-blocking, so a partial write fails the check too.
    ASSERT_EQ(::send(signal, line.data(), line.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(line.size()));
  }

  // Takes only the port from the destination, as both ends are on loopback. A datagram that cannot
  // be sent is dropped, as on any UDP path.
  void transmit(const Transmit& t) {
    sockaddr_in d = loopback(t.destination.port);
    sendto(udp, t.data.data(), t.data.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof d);
  }

  void on_message(const nlohmann::json& m, Instant now) {
    if (m["t"] == "sdp" && m["type"] == "offer") {
      auto offer = parse_sdp(m["sdp"].get<std::string>(), SessionDescription::Type::offer);
      ASSERT_TRUE(offer) << offer.error();
      auto answer = session.accept_offer(*offer, now);
      ASSERT_TRUE(answer) << answer.error();
      tell({{"t", "sdp"}, {"type", "answer"}, {"sdp", answer->to_text()}});
      give_candidate(now);
    } else if (m["t"] == "sdp" && m["type"] == "answer") {
      auto answer = parse_sdp(m["sdp"].get<std::string>(), SessionDescription::Type::answer);
      ASSERT_TRUE(answer) << answer.error();
      ASSERT_TRUE(session.accept_answer(*answer, now));
    } else if (m["t"] == "cand") {
      // A candidate that does not parse is passed over without failing the test.
      if (auto c = Candidate::parse(m["c"].get<std::string>()))
        session.add_remote_candidate(*c, now);
    }
    // Messages of other kinds end up here as well; the first test reads its "frame" and "sound"
    // reports from this list.
    messages.push_back(m);
  }

  // One pass: signalling, datagrams in, timers, datagrams out.
  void step() {
    pollfd p[2] = {{udp, POLLIN, 0}, {signal, POLLIN, 0}};
    // Sleeps at most 2 ms, so timers and the caller's 20 ms and 33 ms schedules are looked at
    // often even when nothing arrives.
    poll(p, 2, 2);
    Instant now = std::chrono::steady_clock::now();
    char buf[65536];
    for (ssize_t n; (n = recv(signal, buf, sizeof buf, 0)) > 0;)
      inbuf.append(buf, static_cast<std::size_t>(n));
    // Handles complete lines only; a line cut by the read stays in inbuf until its rest arrives.
    for (std::size_t nl; (nl = inbuf.find('\n')) != std::string::npos;) {
      auto m = nlohmann::json::parse(inbuf.substr(0, nl), nullptr, false);
      inbuf.erase(0, nl + 1);
      if (!m.is_discarded()) on_message(m, now);
    }
    // At most 256 datagrams in one pass, so a steady stream cannot hold up timers and output. The
    // buffer is larger than the largest UDP payload.
    for (int i = 0; i < 256; ++i) {
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(udp, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) break;
      // Views buf without copying, so it is handled before the next recvfrom overwrites the bytes.
      Received r{ByteView(reinterpret_cast<std::uint8_t*>(buf), static_cast<std::size_t>(n)),
                 *SocketAddress::parse(fmt::format("127.0.0.1:{}", ntohs(from.sin_port))),
                 *SocketAddress::parse(fmt::format("127.0.0.1:{}", port)), now};
      if (session.accepts(r)) (void)session.handle_input(r);
    }
    if (now >= deadline) session.handle_timeout(now);
    // Drains until the session answers with a Timeout, which both ends the loop and sets when
    // handle_timeout is next due. This comes after input and timers because either may have
    // produced output.
    for (;;) {
      auto o = session.poll_output();
      if (auto* t = std::get_if<Timeout>(&o)) {
        deadline = t->at;
        break;
      }
      if (auto* t = std::get_if<Transmit>(&o)) transmit(*t);
      if (auto* e = std::get_if<Event>(&o)) {
        if (auto* k = std::get_if<KeyFrameRequested>(e)) key_requests.push_back(*k);
        if (auto* m = std::get_if<MediaReceived>(e)) received.push_back(std::move(*m));
      }
    }
  }
};

TEST(MediaInterop, LibwebrtcDecodesOurVp9AndOpus) {
  auto dir = testing::interop_folder();
  if (!dir) GTEST_SKIP() << "Node.js or @roamhq/wrtc not available";
  Peer host(Session::Role::answerer);
  ASSERT_TRUE(host.start(*dir));
  const Instant give_up = std::chrono::steady_clock::now() + 20s;
  while (!host.session.connected() && std::chrono::steady_clock::now() < give_up) host.step();
  ASSERT_TRUE(host.session.connected());
  ASSERT_TRUE(host.session.media_started());
  // Read after connecting, since payload types are settled by the offer and answer. "0" is the
  // video section and "1" the audio.
  auto vp9 = host.session.payload_type_for("0", MediaCodec::vp9);
  auto opus = host.session.payload_type_for("1", MediaCodec::opus);
  ASSERT_TRUE(vp9 && opus);

  constexpr std::size_t w = 640, h = 360;
  auto enc = core::create_video_encoder(true, w, h, 1500, 2, 8, false, true);
  auto dec = core::create_video_decoder(true, 2);
  ASSERT_TRUE(enc && dec);
  int err = 0;
  shim::OpusShim* sound = shim::opus_shim_encoder_new(64, &err);
  ASSERT_TRUE(sound);
  core::Picture pic = core::new_picture(w, h, false);
  // Luma sums of the pictures our own decoder makes. They are whole numbers of at most 640 * 360 *
  // 255 = 58752000, which a double holds exactly, so equality lookup works.
  std::set<double> sent_luma;
  const Instant t0 = std::chrono::steady_clock::now();
  Instant next_video = t0, next_sound = t0;
  std::int64_t samples = 0;
  int frame = 0;
  // The first picture must be a key frame for a decoder to start. Cleared only once the encoder
  // has returned a frame, so a request survives a call that yields none.
  bool want_key = true;
  std::size_t matched = 0, sound_reports = 0;
  std::set<std::pair<int, int>> sizes;
  double level = 0;
  std::vector<float> pcm(960 * 2);
  while (std::chrono::steady_clock::now() < t0 + 3s) {
    host.step();
    Instant now = std::chrono::steady_clock::now();
    if (!host.key_requests.empty()) {
      want_key = true;
      host.key_requests.clear();
    }
    if (now >= next_video) {
      auto px = testing::busy_screen(w, h, frame);
      core::convert_pixels(px, w * 4, pic);
      auto r = core::encode_picture(*enc, pic, frame * 33, 33, want_key);
      ASSERT_TRUE(r);
      if (*r) {
        want_key = false;
        // The same bytes go to the peer and to our decoder, which makes the two pictures
        // comparable.
        std::vector<std::uint8_t> bytes((*r)->data.begin(), (*r)->data.end());
        const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - t0).count();
        // Microseconds to the 90 kHz clock: 33000 us * 9 / 100 = 2970 ticks. It uses the real
        // elapsed time, not the frame number.
        ASSERT_TRUE(host.session.write_frame("0", *vp9, bytes, us * 9 / 100, 90000, now));
        auto d = core::decode_video(*dec, bytes);
        ASSERT_TRUE(d && *d);
        double sum = 0;
        // Goes row by row through y_stride, because rows may be padded beyond the width.
        for (std::size_t y = 0; y < h; ++y)
          for (std::size_t x = 0; x < w; ++x) sum += (*d)->y[y * (*d)->y_stride + x];
        sent_luma.insert(sum);
      }
      ++frame;
      // Advances from the planned time, not from now, so a late pass is caught up and the rate
      // does not drift.
      next_video += 33ms;
    }
    if (now >= next_sound) {
      // 960 samples at 48 kHz are 20 ms of a 440 Hz tone at half scale, the same in both channels.
      // samples carries the phase on between packets and is also the timestamp.
      for (std::size_t s = 0; s < 960; ++s)
        pcm[2 * s] = pcm[2 * s + 1] =
            0.5f * static_cast<float>(
                       std::sin(static_cast<double>(samples + static_cast<std::int64_t>(s)) * 2 *
                                M_PI * 440 / 48000));
      unsigned char packet[1500];
      int n = shim::opus_shim_encode(sound, pcm.data(), 960, packet, sizeof packet);
      ASSERT_GT(n, 0);
      ASSERT_TRUE(host.session.write_frame(
          "1", *opus, ByteView(packet, static_cast<std::size_t>(n)), samples, 48000, now));
      samples += 960;
      next_sound += 20ms;
    }
  }
  for (auto& m : host.messages) {
    if (m["t"] == "frame") {
      sizes.insert({m["w"].get<int>(), m["h"].get<int>()});
      // Counts a reported frame only if its luma sum equals one of ours, so a picture decoded
      // differently almost surely does not match.
      matched += sent_luma.count(m["luma"].get<double>());
    }
    if (m["t"] == "sound") {
      ++sound_reports;
      level = std::max(level, m["level"].get<double>());
    }
  }
  shim::opus_shim_free(sound);
  EXPECT_EQ(sizes, (std::set<std::pair<int, int>>{{640, 360}}));
  // Three seconds at 33 ms give about 91 frames; 40 leaves room for those lost or not reported.
  EXPECT_GE(matched, 40u) << "of " << frame << " frames sent";
  RecordProperty("matched", static_cast<int>(matched));
  RecordProperty("sent", frame);
  EXPECT_GE(sound_reports, 1u);
  // On the 16-bit scale the tone peaks near 16384, so a tenth of full scale tells it from silence.
  EXPECT_GT(level, 0.1 * 32767);
  // libwebrtc reports on what it receives.
  auto report = host.session.remote_report("0");
  ASSERT_TRUE(report);
  EXPECT_GT(report->highest_sequence, 0u);
}

TEST(MediaInterop, WeDecodeLibwebrtcsVp9AndOpus) {
  auto dir = testing::interop_folder();
  if (!dir) GTEST_SKIP() << "Node.js or @roamhq/wrtc not available";
  Peer viewer(Session::Role::offerer);
  ASSERT_TRUE(viewer.start(*dir));
  const Instant t0 = std::chrono::steady_clock::now();
  auto dec = core::create_video_decoder(true, 2);
  ASSERT_TRUE(dec);
  int err = 0;
  shim::OpusShim* sound = shim::opus_shim_decoder_new(&err);
  ASSERT_TRUE(sound);
  std::size_t pictures = 0, errors = 0, sound_packets = 0;
  // Starts far above any possible mean error, so the first measured picture replaces it.
  double luma_error = 1e9, peak = 0;
  // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can last, for two channels.
  std::vector<float> pcm(5760 * 2);
  Instant last_request{};
  // Ends as soon as both counts are reached; the four seconds include the time taken to connect.
  while (std::chrono::steady_clock::now() < t0 + 4s && (pictures < 30 || sound_packets < 50)) {
    viewer.step();
    for (MediaReceived& r : viewer.received) {
      const MediaFrame& f = r.frame;
      if (f.codec == MediaCodec::opus) {
        int n = shim::opus_shim_decode(sound, f.payload.data(), static_cast<int>(f.payload.size()),
                                       pcm.data(), 5760, 0);
        if (n > 0) ++sound_packets;
        // A negative n from a failed decode makes this loop run zero times.
        for (int i = 0; i < 2 * n; ++i) peak = std::max(peak, double(std::abs(pcm[i])));
        continue;
      }
      ASSERT_EQ(f.codec, MediaCodec::vp9);
      EXPECT_EQ(f.clock_rate, 90000u);
      auto d = core::decode_video(*dec, f.payload);
      const auto now = std::chrono::steady_clock::now();
      // Asks again at most every 500 ms, so a run of damaged frames does not bring a request for
      // each. last_request starts at the epoch, so the first is not held back.
      if ((!f.contiguous || !d) && now - last_request > 500ms) {
        (void)viewer.session.request_key_frame(r.mid, now);
        last_request = now;
      }
      if (!d) {
        ++errors;
        continue;
      }
      // Decoding succeeded but gave no picture, which counts neither as an error nor as a picture.
      if (!*d) continue;
      ++pictures;
      const auto& p = **d;
      // Another size still counts as a picture but is not measured, since the comparison is made
      // for 320 by 240 only.
      if (p.width != 320 || p.height != 240) continue;
      double e = 0;
      for (std::size_t y = 0; y < p.height; ++y)
        for (std::size_t x = 0; x < p.width; ++x)
          e += std::abs(int(p.y[y * p.y_stride + x]) - int((x + 2 * y) & 255));
      // Keeps the best mean error per pixel, so rough early pictures do not matter. The expected
      // value wraps at 256: x = 100, y = 100 gives 300, so 44.
      luma_error = std::min(luma_error, e / double(p.width * p.height));
    }
    // Cleared only after the loop, because r and f refer to elements of this list.
    viewer.received.clear();
  }
  shim::opus_shim_free(sound);
  EXPECT_GE(pictures, 30u);
  EXPECT_EQ(errors, 0u);
  EXPECT_LT(luma_error, 8.0);  // its picture, as lossy coding leaves it
  EXPECT_GE(sound_packets, 50u);
  EXPECT_GT(peak, 0.2);
}

}  // namespace
}  // namespace tarvix::rtc
