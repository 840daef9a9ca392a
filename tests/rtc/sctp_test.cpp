// The SCTP transport alone (no DTLS) on a simulated clock and wire: association set-up and
// its timeout, delivery across a delay, and the receive limit. (usrsctp judges which data a
// retransmission timeout sends again by the age of each chunk on the process's own clock, so
// recovery from lost data is tested on the real clock, in session_test.)
#include <gtest/gtest.h>

#include <usrsctp.h>

#include <cstring>

#include "rtc/sctp.hpp"
#include "tests/support/sim_wire.hpp"

namespace tarvix::rtc {
namespace {

using namespace std::chrono_literals;
using testing::SimWire;

// usrsctp's timers are turned by hand: a step of the owner's tick.
constexpr auto kStep = 5ms;

struct SctpEnd {
  explicit SctpEnd(SctpTransport::Limits limits) : transport(limits) {}
  SctpTransport transport;
  std::map<std::string, ChannelId> opened;
  std::vector<std::pair<Instant, ChannelMessage>> messages;
  std::optional<Instant> up_at;
};

struct SctpNet {
  SctpEnd a, b;
  SimWire<Bytes> ab, ba;
  Instant t0 = testing::sim_start();
  Instant now = t0;

  // `a_thinks_b_takes`: the largest message A believes B takes (B's own limit if none).
  SctpNet(std::chrono::milliseconds delay, double loss, SctpTransport::Limits a_limits = {},
          SctpTransport::Limits b_limits = {},
          std::optional<std::size_t> a_thinks_b_takes = std::nullopt)
      : a(a_limits), b(b_limits), ab(delay, loss, 3), ba(delay, loss, 4) {
    SctpTransport::handle_time(now);
    EXPECT_TRUE(
        a.transport.start(true, 5000, 5000, a_thinks_b_takes.value_or(b_limits.max_message)));
    EXPECT_TRUE(b.transport.start(false, 5000, 5000, a_limits.max_message));
    a.transport.create_channel("control", reliable_channel(true));
  }

  std::function<void(const Bytes&)> tap;  // sees every packet sent

  void drain(SctpEnd& e, SimWire<Bytes>& out) {
    while (auto p = e.transport.poll_packet()) {
      if (tap) tap(*p);
      out.send(std::move(*p), now);
    }
    while (auto ev = e.transport.poll_event()) {
      if (auto* o = std::get_if<ChannelOpened>(&*ev)) {
        e.opened[o->label] = o->id;
        if (!e.up_at) e.up_at = now;
      } else if (auto* m = std::get_if<ChannelMessage>(&*ev)) {
        e.messages.emplace_back(now, std::move(*m));
      }
    }
  }

  void step() {
    now += kStep;
    SctpTransport::handle_time(now);
    for (Bytes& p : ab.arrivals(now)) b.transport.handle_packet(p);
    for (Bytes& p : ba.arrivals(now)) a.transport.handle_packet(p);
    drain(a, ab);
    drain(b, ba);
  }
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return testing::run_sim_until(now, limit, done, [&] { step(); });
  }
  bool open() {
    return run_until([&] { return a.opened.contains("control") && b.opened.contains("control"); },
                     10s);
  }
};

Bytes pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

TEST(SctpTransport, ComesUpInTwoRoundTripsAndALostInitGoesAgainAfterOneSecond) {
  {
    SctpNet net(50ms, 0);
    ASSERT_TRUE(net.open());
    // INIT, INIT ACK, COOKIE ECHO, COOKIE ACK: up on the side that connects at two round trips.
    ASSERT_TRUE(net.a.up_at);
    EXPECT_LE(*net.a.up_at - net.t0, 200ms + 2 * kStep);
  }
  // Both INITs of the simultaneous open are lost: the initial timeout (1 s) sends them again.
  SctpNet net(50ms, 0);
  int dropped = 0;
  net.ab.drop = net.ba.drop = [&](const Bytes&) { return dropped++ < 2; };
  ASSERT_TRUE(net.open());
  EXPECT_GE(*net.a.up_at - net.t0, 1s);
  EXPECT_LE(*net.a.up_at - net.t0, 1s + 200ms + 2 * kStep);
}

TEST(SctpTransport, EveryMessageArrivesWholeAndInOrderAcrossADelay) {
  SctpNet net(30ms, 0);
  ASSERT_TRUE(net.open());
  const ChannelId id = net.a.opened["control"];
  constexpr std::size_t kMessages = 60;
  for (std::size_t i = 0; i < kMessages; ++i)
    ASSERT_EQ(net.a.transport.write(id, pattern(3000 + i * 97, static_cast<std::uint8_t>(i)), true),
              WriteResult::taken);
  const Instant sent = net.now;
  ASSERT_TRUE(net.run_until([&] { return net.b.messages.size() == kMessages; }, 60s));
  // About 200 KB through a window that starts small: a handful of round trips, not seconds.
  EXPECT_LE(net.b.messages.back().first - sent, 1s);
  for (std::size_t i = 0; i < kMessages; ++i) {
    EXPECT_EQ(net.b.messages[i].second.id, id);
    EXPECT_EQ(net.b.messages[i].second.data, pattern(3000 + i * 97, static_cast<std::uint8_t>(i)))
        << i;
  }
  EXPECT_EQ(net.a.transport.buffered_amount(id), 0u);
}

TEST(SctpTransport, AMessageOverTheReceiveLimitIsDroppedToItsEndAndTheNextOneArrives) {
  const SctpTransport::Limits small{.max_message = 16 * 1024}, big{.max_message = 256 * 1024};
  {
    // B announced its limit: A refuses what is too large for it.
    SctpNet net(10ms, 0, big, small);
    ASSERT_TRUE(net.open());
    const ChannelId id = net.a.opened["control"];
    EXPECT_EQ(net.a.transport.write(id, pattern(20 * 1024, 1), true), WriteResult::too_large);
  }
  // A peer that ignores the limit: B drops the message to its last piece, then goes on.
  SctpNet net(10ms, 0, big, small, big.max_message);
  ASSERT_TRUE(net.open());
  const ChannelId id = net.a.opened["control"];
  ASSERT_EQ(net.a.transport.write(id, pattern(100 * 1024, 1), true), WriteResult::taken);
  ASSERT_EQ(net.a.transport.write(id, pattern(1000, 2), true), WriteResult::taken);
  ASSERT_TRUE(net.run_until([&] { return !net.b.messages.empty(); }, 5s));
  net.run_until([] { return false; }, 1s);
  ASSERT_EQ(net.b.messages.size(), 1u);
  EXPECT_EQ(net.b.messages[0].second.data, pattern(1000, 2));
}

TEST(SctpTransport, ChecksumsWhatItSendsAsUsrsctpWould) {
  // The iSCSI test vector (RFC 3720 B.4): 32 zero bytes.
  Bytes zeros(32, 0);
  const std::uint32_t want = 0x8A9136AA;
  EXPECT_EQ(sctp_checksum(zeros), want);
  EXPECT_EQ(usrsctp_crc32c(zeros.data(), zeros.size()), want);
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 15u, 63u, 100u, 1160u}) {
    Bytes b = pattern(n, static_cast<std::uint8_t>(n));
    EXPECT_EQ(sctp_checksum(b), usrsctp_crc32c(b.data(), b.size())) << n;
  }
  // Every packet out carries it, in the common header.
  SctpNet net(10ms, 0);
  std::size_t seen = 0;
  net.tap = [&](const Bytes& packet) {
    Bytes zeroed = packet;
    std::fill(zeroed.begin() + 8, zeroed.begin() + 12, 0);
    std::uint32_t crc;
    std::memcpy(&crc, packet.data() + 8, 4);
    EXPECT_EQ(crc, sctp_checksum(zeroed));
    ++seen;
  };
  ASSERT_TRUE(net.open());
  EXPECT_GT(seen, 4u);
}

}  // namespace
}  // namespace tarvix::rtc
