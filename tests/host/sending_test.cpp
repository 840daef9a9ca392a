// What the host sends one technician: control messages with their sequence numbers, the
// queue that keeps them in order when the channel has no room, media writes and the rate
// feedback.
#include <gtest/gtest.h>

#include "core/host/host.hpp"
#include "core/host/negotiation.hpp"
#include "core/host/pacing.hpp"
#include "core/host/peer.hpp"
#include "tests/support/host2_bench.hpp"
#include "tests/support/host2_log.hpp"
#include "tests/support/host2_media.hpp"

namespace tarvix::core::host {
namespace {

using namespace std::chrono_literals;
namespace to_viewer = proto::to_viewer;
using testing::ConnectedBench;

// A clipboard message whose whole frame (number, blank, JSON) has exactly `frame_bytes` bytes.
to_viewer::Clipboard clipboard_of_frame(std::uint64_t seq, std::size_t frame_bytes) {
  const std::size_t empty =
      proto::frame_message(seq, proto::to_json(proto::ToViewer(to_viewer::Clipboard{""}))).size();
  return {std::string(frame_bytes - empty, 'a')};
}

TEST(SendToViewer, NothingBeforeControlOpensAndNumbersOnlyForWhatLeft) {
  testing::LogCapture log;
  ConnectedBench b;
  send_to_viewer(b.peer(), to_viewer::Status{});
  EXPECT_EQ(b.peer().sent, 0u);
  EXPECT_TRUE(b.peer().control_waiting.empty());
  ASSERT_TRUE(b.open());
  // The welcome's first message arrived, so the receiver started at number 0.
  EXPECT_TRUE(b.has<to_viewer::Hello>());
  const std::uint64_t before = b.peer().sent;
  b.received.clear();

  send_to_viewer(b.peer(), clipboard_of_frame(b.peer().sent, 2'097'153));
  EXPECT_EQ(b.peer().sent, before);
  EXPECT_TRUE(log.has("Ana: un mensaje de 2097153 bytes no ha podido salir"));
  send_to_viewer(b.peer(), clipboard_of_frame(b.peer().sent, 2'097'152));
  EXPECT_EQ(b.peer().sent, before + 1);
  send_to_viewer(b.peer(), to_viewer::Pong{1, 2, 3});
  auto big = b.next<to_viewer::Clipboard>(5s);
  ASSERT_TRUE(big);
  EXPECT_GT(big->text.size(), 2'000'000u);
  // The receiver was not left waiting for the number of the message that did not leave.
  EXPECT_TRUE(b.next<to_viewer::Pong>());
}

TEST(SendToViewer, MessagesTheChannelHasNoRoomForWaitInOrder) {
  testing::LogCapture log;
  ConnectedBench b;
  ASSERT_TRUE(b.open());
  b.received.clear();
  // Without running the link the channel's buffer fills: later messages wait.
  const std::string megabyte(1'000'000, 'x');
  const std::uint64_t first = b.peer().sent;
  for (std::uint32_t i = 0; i < 8; ++i) {
    send_to_viewer(b.peer(), to_viewer::Clipboard{megabyte});
    send_to_viewer(b.peer(), to_viewer::Pong{i, 0, 0});
  }
  ASSERT_FALSE(b.peer().control_waiting.empty());
  EXPECT_LT(b.peer().sent, first + 16);
  // Room returns as the viewer takes data; each pass hands waiting messages on.
  for (std::uint32_t i = 0; i < 8; ++i) {
    auto pong = b.next<to_viewer::Pong>(10s);
    ASSERT_TRUE(pong) << i;
    EXPECT_EQ(pong->id, i);
    (void)flush_viewer_control(b.peer());
  }
  EXPECT_TRUE(b.peer().control_waiting.empty());
  EXPECT_EQ(b.peer().control_waiting_bytes, 0u);
  EXPECT_EQ(b.peer().sent, first + 16);  // every message got its number
  EXPECT_FALSE(log.has("no ha podido salir"));
}

TEST(MediaWrites, NotConnectedOrEndingTechniciansGetNoVideoAndItIsNotCounted) {
  const auto now = Clock::now();
  HostPeer peer = testing::loose_peer(5, 42, "Ana", true, now);
  peer.video_mid = "0";
  const auto bytes = std::make_shared<const std::vector<std::uint8_t>>(1000, 1);
  write_video_frame(peer, EncodedFrame{1, bytes, 0, now});
  EXPECT_EQ(peer.bytes_sent, 0u);
  EXPECT_FALSE(peer.closed);
}

TEST(RateFeedback, BackingOffIsLoggedWithTheWaitOrWithoutPictures) {
  testing::LogCapture log;
  const auto t0 = Clock::now();
  HostPeer peer = testing::loose_peer(5, 42, "Ana", true, t0);
  // Twice within 10 ms: the measured rate counts 0.05 s at least.
  peer.bytes_sent = 62'500;  // 500 kbit in 0.05 s: 10 000 kbit/s
  EXPECT_FALSE(update_rate_from_feedback(peer, 10, 5, 30, 0, 1400, 0, t0 + 5ms));
  EXPECT_EQ(peer.bytes_sent, 0u);
  EXPECT_EQ(peer.rate_at, t0 + 5ms);
  auto hold = update_rate_from_feedback(peer, -1, -1, 10, 5, -1, 0, t0 + 10ms);
  ASSERT_TRUE(hold);
  EXPECT_EQ(*hold, 0u);
  // The first report raised the target from 1500 (10 000 kbit/s measured over 0.05 s).
  EXPECT_TRUE(
      log.has("Ana: su red no da para 1680 kbit/s (sin imágenes, 5 de 10 tras una "
              "pérdida): el vídeo baja a "));

  HostPeer other = testing::loose_peer(6, 43, "Luis", true, t0);
  EXPECT_FALSE(update_rate_from_feedback(other, 10, 5, 30, 0, -1, 0, t0 + 500ms));
  EXPECT_FALSE(update_rate_from_feedback(other, 200, 5, 30, 0, -1, 0, t0 + 1000ms));
  auto held = update_rate_from_feedback(other, 200, 5, 30, 0, -1, 1, t0 + 1500ms);
  ASSERT_TRUE(held);
  EXPECT_EQ(*held, 190u);
  EXPECT_EQ(other.skips_seen, 1u);
  EXPECT_TRUE(
      log.has("Luis: su red no da para 1500 kbit/s (imágenes con 200 ms de espera, 0 de "
              "30 tras una pérdida): el vídeo baja a "));
  EXPECT_TRUE(log.has(" y para 190 ms"));
}

// A pass of the host's loop sends the media it takes out of a technician's session in that
// same pass, and when the bucket holds some back, the loop wakes when the bucket can let it go.
TEST(HostLoop, APassSendsTheMediaItTookOutAndWakesForWhatTheBucketHolds) {
  testing::PlatformRecord record;
  testing::MediaBench b(testing::recording_platform(record, false));
  b.add_technician(5, 42, "Ana");
  ASSERT_TRUE(b.open_all());
  b.state.config.relays = "ninguno";
  b.state.ice = proto::Ice{};
  open_paths(b.state, Clock::now());
  ASSERT_TRUE(b.state.paths);
  HostPeer& peer = b.peer(0);
  ASSERT_TRUE(peer.video_mid && peer.connected);
  (void)host_loop_timers(b.state, Clock::now());
  std::this_thread::sleep_for(20ms);  // the bucket fills up again
  ASSERT_TRUE(peer.bucket.held.empty());

  auto frame = [&](std::size_t bytes) {
    const auto now = Clock::now();
    write_video_frame(
        peer, EncodedFrame{0, std::make_shared<const std::vector<std::uint8_t>>(bytes, 7), 0, now});
  };
  // Within the bucket's burst: everything leaves in the pass.
  frame(6000);
  (void)host_loop_timers(b.state, Clock::now());
  EXPECT_TRUE(peer.bucket.held.empty()) << peer.bucket.held.size() << " packets wait";

  // Beyond it: what is held back is due soon, and the pass's wait ends then.
  std::this_thread::sleep_for(20ms);
  frame(60000);
  const auto now = Clock::now();
  const auto deadline = host_loop_timers(b.state, now);
  ASSERT_FALSE(peer.bucket.held.empty());
  const double missing =
      static_cast<double>(peer.bucket.held.front().bytes.size()) - peer.bucket.bytes;
  const auto due = now +
                   std::chrono::microseconds(static_cast<std::int64_t>(
                       1e6 * std::max(missing, 0.0) / (peer.bucket.kbps * 125.0))) +
                   kBucketShortestWait;
  EXPECT_LE(deadline, due + 1ms);
  b.state.paths->stop_flag()->store(true);
  close_paths(b.state, Clock::now());
}

}  // namespace
}  // namespace tarvix::core::host
