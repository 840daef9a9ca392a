// The DTLS transport alone (no ICE, no SCTP) on a simulated clock and wire: the handshake across
// a delay, one record each way, the keys both ends export, and a lost flight sent again.
// (OpenSSL times its retransmissions on the process's own clock whatever the owner's clock
// says, so the lost flight is waited for with the simulated clock kept in step with the real
// one; the first wait is 400 ms.)
#include <gtest/gtest.h>

#include <thread>

#include "rtc/dtls.hpp"
#include "tests/support/sim_wire.hpp"

namespace tarvix::rtc {
namespace {

using namespace std::chrono_literals;
using testing::SimWire;

constexpr auto kStep = 5ms;

struct DtlsEnd {
  std::shared_ptr<Certificate> certificate = Certificate::generate();
  DtlsTransport transport{certificate};
  std::vector<std::pair<Instant, Bytes>> received;
  std::optional<Instant> connected_at;
  std::size_t records_sent = 0;
};

struct DtlsNet {
  DtlsEnd a, b;  // a is the client
  SimWire<Bytes> ab, ba;
  Instant t0 = testing::sim_start();
  Instant now = t0;

  explicit DtlsNet(std::chrono::milliseconds delay) : ab(delay, 0, 3), ba(delay, 0, 4) {
    a.transport.set_remote_fingerprint(b.certificate->fingerprint());
    b.transport.set_remote_fingerprint(a.certificate->fingerprint());
  }
  void start() {
    a.transport.start(true, now);
    b.transport.start(false, now);
    drain(a, ab);
    drain(b, ba);
  }
  void drain(DtlsEnd& e, SimWire<Bytes>& out) {
    while (auto r = e.transport.poll_record()) {
      ++e.records_sent;
      out.send(std::move(*r), now);
    }
    while (auto d = e.transport.poll_data()) e.received.emplace_back(now, std::move(*d));
    if (!e.connected_at && e.transport.state() == DtlsTransport::State::connected)
      e.connected_at = now;
  }
  void step_to(Instant t) {
    now = t;
    for (Bytes& r : ab.arrivals(now)) b.transport.handle_record(r, now);
    for (Bytes& r : ba.arrivals(now)) a.transport.handle_record(r, now);
    a.transport.handle_timeout(now);
    b.transport.handle_timeout(now);
    drain(a, ab);
    drain(b, ba);
  }
  bool run_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return testing::run_sim_until(now, limit, done, [&] { step_to(now + kStep); });
  }
  // The same, with the simulated clock following the real one.
  bool run_real_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const Instant from = now;
    const auto real_from = std::chrono::steady_clock::now();
    while (!done()) {
      const auto elapsed = std::chrono::steady_clock::now() - real_from;
      if (elapsed >= limit) return false;
      std::this_thread::sleep_for(1ms);
      step_to(std::max(now, from + elapsed));
    }
    return true;
  }
  bool connected() const { return a.connected_at && b.connected_at; }
};

Bytes text_bytes(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

TEST(DtlsTransport, HandshakesInTwoRoundTripsAndCarriesARecordEachWay) {
  DtlsNet net(40ms);
  net.start();
  ASSERT_TRUE(net.run_until([&] { return net.connected(); }, 5s))
      << net.a.transport.error() << net.b.transport.error();
  // Four flights: the server is done when the client's second flight arrives (three delays),
  // the client when the server's last one does (four).
  EXPECT_LE(*net.b.connected_at - net.t0, 3 * 40ms + kStep);
  EXPECT_LE(*net.a.connected_at - net.t0, 4 * 40ms + kStep);
  EXPECT_EQ(net.ab.lost + net.ba.lost, 0u);
  // Both ends export the same SRTP keys, each one's own as the other's remote.
  auto ka = net.a.transport.srtp_keys(), kb = net.b.transport.srtp_keys();
  ASSERT_TRUE(ka && kb);
  EXPECT_EQ(ka->profile, kb->profile);
  EXPECT_EQ(ka->local_key, kb->remote_key);
  EXPECT_EQ(ka->remote_key, kb->local_key);
  EXPECT_NE(ka->local_key, ka->remote_key);

  const Instant sent = net.now;
  ASSERT_TRUE(net.a.transport.send(text_bytes("hola desde el técnico")));
  ASSERT_TRUE(net.b.transport.send(text_bytes("hola desde el equipo")));
  net.drain(net.a, net.ab);
  net.drain(net.b, net.ba);
  ASSERT_TRUE(net.run_until([&] { return !net.a.received.empty() && !net.b.received.empty(); },
                            1s));
  EXPECT_EQ(net.b.received[0].second, text_bytes("hola desde el técnico"));
  EXPECT_EQ(net.a.received[0].second, text_bytes("hola desde el equipo"));
  EXPECT_LE(net.b.received[0].first - sent, 40ms + kStep);
  // Nothing is waiting to be sent again once both are up.
  EXPECT_FALSE(net.a.transport.next_timeout());
  EXPECT_FALSE(net.b.transport.next_timeout());
}

TEST(DtlsTransport, ALostFlightIsSentAgainAndTheHandshakeEnds) {
  DtlsNet net(20ms);
  // Everything the server sends before the client's first retransmission is lost.
  bool lose = true;
  net.ba.drop = [&](const Bytes&) { return lose; };
  net.start();
  // The client's first flight is out and its first wait is 400 ms.
  const std::size_t first_flight = net.a.records_sent;
  ASSERT_GT(first_flight, 0u);
  ASSERT_TRUE(net.a.transport.next_timeout());
  EXPECT_GT(*net.a.transport.next_timeout(), net.t0 + 350ms);
  EXPECT_LE(*net.a.transport.next_timeout(), net.t0 + 400ms);
  // On the simulated clock alone nothing is lost for good: the server's flight never comes.
  ASSERT_FALSE(net.run_until([&] { return net.connected(); }, 200ms));
  ASSERT_GT(net.ba.lost, 0u);
  EXPECT_EQ(net.a.records_sent, first_flight) << "sent again before its wait";
  ASSERT_TRUE(net.run_real_until([&] { return net.a.records_sent > first_flight; }, 5000ms));
  lose = false;
  ASSERT_TRUE(net.run_real_until([&] { return net.connected(); }, 5000ms))
      << net.a.transport.error() << net.b.transport.error();
  ASSERT_TRUE(net.a.transport.send(text_bytes("después de la pérdida")));
  net.drain(net.a, net.ab);
  ASSERT_TRUE(net.run_until([&] { return !net.b.received.empty(); }, 1s));
  EXPECT_EQ(net.b.received[0].second, text_bytes("después de la pérdida"));
}

}  // namespace
}  // namespace tarvix::rtc
