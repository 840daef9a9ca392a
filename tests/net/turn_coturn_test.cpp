// The TURN client against coturn, across network namespaces with documentation addresses:
//   client 203.0.113.2 -- 203.0.113.1 relay 198.51.100.1 -- 198.51.100.2 peer
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "core/net/turn_client.hpp"
#include "core/net/udp.hpp"
#include "tests/support/net_coturn.hpp"
#include "tests/support/net_ns.hpp"

namespace tarvix::core {
namespace {

using namespace std::chrono_literals;
namespace sa = proto::stun_attr;
using testing::Coturn;
using testing::CoturnOptions;
using testing::InNamespace;
using testing::NetNamespace;

Instant now() {
  return std::chrono::steady_clock::now();
}

// Waits for one datagram and gives it with its sender. No datagram in time and a failed poll or
// recvfrom both give nullopt, while an empty datagram gives an empty buffer. Anything past 4000
// bytes is cut off.
std::optional<std::pair<proto::Bytes, SocketAddress>> receive(const UdpSocket& s, Duration wait) {
  pollfd p{s.fd(), POLLIN, 0};
  // A negative timeout would make poll wait forever, so a wait that has already passed becomes 0,
  // which only looks at what is queued. The division drops fractions: 2.9 ms polls for 2.
  int ms = static_cast<int>(std::max<std::int64_t>(0, wait / 1ms));
  if (::poll(&p, 1, ms) <= 0) return std::nullopt;
  sockaddr_storage from{};
  socklen_t len = sizeof from;
  proto::Bytes buf(4000);
  auto n = ::recvfrom(s.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<std::size_t>(n));
  return std::pair{std::move(buf), *from_sockaddr(reinterpret_cast<sockaddr*>(&from))};
}

// The client and the peer share no link: each is joined only to the relay's namespace and takes
// the relay's address on its own side as default route.
struct Topology {
  NetNamespace relay{"rl"}, client{"cl"}, peer{"pr"};
  Topology() {
    testing::link_namespaces(relay, "203.0.113.1/24", client, "203.0.113.2/24");
    testing::link_namespaces(relay, "198.51.100.1/24", peer, "198.51.100.2/24");
    client.default_route("203.0.113.1");
    peer.default_route("198.51.100.1");
  }
};

CoturnOptions relay_options(const Topology& t) {
  CoturnOptions o;
  o.listening_ip = "203.0.113.1";
  // The options point into the topology, so `t` has to outlive them.
  o.ns = &t.relay;
  return o;
}

// One TURN client on a real socket, driven on the real clock; every message that reaches it
// and every one it sends is kept.
struct Driver {
  TurnClient client;
  UdpSocket socket;
  SocketAddress server;
  std::vector<proto::Bytes> sent;
  std::vector<std::pair<SocketAddress, proto::Bytes>> data;
  std::vector<TurnEvent> events;

  Driver(std::string user, std::string pass, const NetNamespace& ns, SocketAddress relay)
      : client(std::move(user), std::move(pass), false), server(relay) {
    // A socket stays in the network namespace it was created in, so only the bind has to run
    // inside this scope; later sends and reads work from outside.
    InNamespace in(ns);
    socket = *UdpSocket::bind(*SocketAddress::parse("0.0.0.0:0"));
  }
  // The client only queues messages and events; nothing reaches the wire until this runs. Tests
  // that call the client directly must flush before they look at `sent` or wait for an answer.
  void flush() {
    for (auto& m : client.take_outgoing()) {
      socket.send_to(server, m);
      sent.push_back(std::move(m));
    }
    for (auto& e : client.take_events()) events.push_back(std::move(e));
  }
  // Runs until the condition holds or the limit passes.
  template <typename F>
  bool run_until(F done, Duration limit = 5s) {
    // The first flush sends what the caller has just queued. The condition is tested before the
    // clock, so one met during the last pass still counts as success.
    auto end = now() + limit;
    flush();
    while (!done()) {
      if (now() >= end) return false;
      // Sleeps until the client's next deadline or the end, whichever is sooner, so timers run on
      // time even when nothing arrives.
      auto deadline = client.turn_next_deadline().value_or(end);
      auto got = receive(socket, std::min(deadline, end) - now());
      // Datagrams from any other address are dropped. A value from turn_receive is peer data, kept
      // with the address it came from; other messages only change the client's state.
      if (got && got->second == server) {
        if (auto d = client.turn_receive(got->first, now())) data.push_back(std::move(*d));
      }
      client.turn_on_timer(now());
      flush();
    }
    return true;
  }
  // Needs a last message that parses as STUN, so it does not fit after ChannelData.
  std::uint16_t last_sent_type() const { return proto::parse_stun(sent.back())->type; }
};

class TurnAgainstCoturn : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running.
    if (!testing::can_make_namespaces() || !testing::have_program("turnserver")) {
      GTEST_SKIP() << "needs root, iproute2 and coturn";
    }
  }
};

TEST_F(TurnAgainstCoturn, AllocatePermitChannelAndRelease) {
  Topology t;
  auto options = relay_options(t);
  // Nonces expire after one second, so the sleep further down is sure to outlast the one used by
  // the Allocate.
  options.extra = {"--stale-nonce=1"};
  Coturn turn(options);
  ASSERT_TRUE(turn.ready()) << turn.log();
  auto [user, pass] = turn.credentials("equipo");
  Driver d(user, pass, t.client, *SocketAddress::parse("203.0.113.1:3478"));
  // Port 0 lets the system choose, so the full address is read back from the socket below.
  UdpSocket peer = [&] {
    InNamespace in(t.peer);
    return *UdpSocket::bind(*SocketAddress::parse("198.51.100.2:0"));
  }();
  auto peer_address = *peer.local_address();

  // 401, then the signed Allocate.
  d.client.turn_start(now());
  // Waits for any state but Allocating, so a refusal ends the wait at once and the next assertion
  // reports it.
  ASSERT_TRUE(d.run_until([&] { return d.client.state != TurnState::Allocating; })) << turn.log();
  ASSERT_EQ(d.client.state, TurnState::Allocated) << turn.log();
  // Two requests (a retransmission resends identical bytes, so both show once).
  std::vector<proto::Bytes> distinct;
  for (const auto& m : d.sent) {
    if (std::find(distinct.begin(), distinct.end(), m) == distinct.end()) distinct.push_back(m);
  }
  ASSERT_EQ(distinct.size(), 2u);
  // The first request goes unsigned because the realm and nonce needed for signing come with the
  // 401.
  EXPECT_FALSE(proto::find_attribute(*proto::parse_stun(distinct[0]), sa::kMessageIntegrity));
  auto signed_allocate = *proto::parse_stun(distinct[1]);
  EXPECT_EQ(proto::find_text_attribute(signed_allocate, sa::kRealm), "tarvix");
  EXPECT_TRUE(proto::check_integrity(signed_allocate, proto::long_term_key(user, "tarvix", pass)));
  ASSERT_TRUE(d.client.relayed);
  EXPECT_EQ(d.client.relayed->ip, *IpAddress::parse("203.0.113.1"));
  EXPECT_EQ(d.events, (std::vector<TurnEvent>{TurnEvent{TurnEvent::Allocated{*d.client.relayed}}}));
  auto relayed = *d.client.relayed;

  // A permission after the nonce went stale: 438, answered with the new nonce, then granted.
  std::this_thread::sleep_for(3000ms);
  auto nonce_before = d.client.nonce;
  d.client.turn_permit(peer_address.ip, now());
  // The entry has to exist as soon as turn_permit returns, since at() throws on a missing key; its
  // value is filled in once the relay grants it.
  ASSERT_TRUE(d.run_until([&] { return d.client.permissions.at(peer_address.ip).has_value(); }))
      << turn.log();
  EXPECT_NE(d.client.nonce, nonce_before);
  EXPECT_EQ(proto::parse_stun(d.sent[d.sent.size() - 2])->type, 0x0008);  // refused as stale
  EXPECT_EQ(proto::parse_stun(d.sent.back())->type, 0x0008);              // with the new nonce

  // Three Send indications reach the peer from the relayed address; the fourth binds a channel.
  for (int i = 1; i <= 4; ++i) {
    // The first byte carries the round number, so a late or repeated datagram would not match.
    d.client.turn_send(peer_address, proto::Bytes{static_cast<std::uint8_t>(i), 0xEE}, now());
    d.flush();
    auto got = receive(peer, 2s);
    ASSERT_TRUE(got) << i;
    EXPECT_EQ(got->first, (proto::Bytes{static_cast<std::uint8_t>(i), 0xEE}));
    EXPECT_EQ(got->second, relayed);
  }
  // 0x0009 is a ChannelBind request. The peer already has the fourth payload, so the data did not
  // wait for the channel.
  EXPECT_EQ(d.last_sent_type(), 0x0009);
  ASSERT_TRUE(d.run_until([&] { return d.client.channels.at(peer_address).bound; })) << turn.log();
  // Now ChannelData both ways.
  d.client.turn_send(peer_address, proto::Bytes{5, 5, 5, 5, 5}, now());
  d.flush();
  // ChannelData is framed like a STUN attribute, number and length before the data, so
  // make_attribute can build the expected bytes: 40 00 00 05 and then the five fives.
  EXPECT_EQ(d.sent.back(), proto::make_attribute(0x4000, proto::Bytes{5, 5, 5, 5, 5}, false));
  auto got = receive(peer, 2s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first, (proto::Bytes{5, 5, 5, 5, 5}));
  peer.send_to(relayed, proto::Bytes{9, 8, 7});
  ASSERT_TRUE(d.run_until([&] { return !d.data.empty(); })) << turn.log();
  EXPECT_EQ(d.data[0], (std::pair{peer_address, proto::Bytes{9, 8, 7}}));

  // Refreshes of the allocation, the permission and the channel, as the timer sends them once
  // their time has come; the relay grants all three.
  auto refresh_at = *d.client.refresh_at;
  auto before = d.sent.size();
  d.client.turn_on_timer(refresh_at);
  d.flush();
  std::vector<std::uint16_t> types;
  for (auto i = before; i < d.sent.size(); ++i) types.push_back(proto::parse_stun(d.sent[i])->type);
  // In order: Refresh, CreatePermission and ChannelBind.
  EXPECT_EQ(types, (std::vector<std::uint16_t>{0x0004, 0x0008, 0x0009}));
  // No open transactions means that all three were answered; the state checked next tells whether
  // they were granted.
  ASSERT_TRUE(d.run_until([&] { return d.client.transactions.empty(); })) << turn.log();
  EXPECT_TRUE(d.client.refresh_at && d.client.channels.at(peer_address).bound &&
              d.client.permissions.at(peer_address.ip));

  // Release: one Refresh with lifetime 0; the relay forgets the allocation.
  d.client.close_turn_client(now());
  d.flush();
  EXPECT_EQ(proto::find_u32_attribute(*proto::parse_stun(d.sent.back()), sa::kLifetime), 0u);
  auto release_id = proto::parse_stun(d.sent.back())->transaction_id;
  // Read straight from the socket, past the client, so that the raw answer can be matched to the
  // release by its transaction id.
  auto answer = receive(d.socket, 2s);
  ASSERT_TRUE(answer);
  auto v = proto::parse_stun(answer->first);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->transaction_id, release_id);
  EXPECT_EQ(v->cls(), proto::StunClass::Success);
  // The relay drops the allocation on its next tick.
  std::this_thread::sleep_for(1500ms);
  peer.send_to(relayed, proto::Bytes{1});
  // With the allocation gone, the peer's byte has no way to the client, so silence is the expected
  // result.
  EXPECT_FALSE(receive(d.socket, 300ms));
}

TEST_F(TurnAgainstCoturn, WrongPasswordEndsAfterOneSignedTry) {
  Topology t;
  Coturn turn(relay_options(t));
  ASSERT_TRUE(turn.ready()) << turn.log();
  auto [user, pass] = turn.credentials("equipo");
  // The user name is valid and only the password is wrong, so the refusal comes from the integrity
  // check.
  Driver d(user, "no-es-la-clave", t.client, *SocketAddress::parse("203.0.113.1:3478"));
  d.client.turn_start(now());
  ASSERT_TRUE(d.run_until([&] { return d.client.state == TurnState::Closed; }));
  // The failure is the only event: no Allocated came before it.
  ASSERT_EQ(d.events.size(), 1u);
  auto* failed = std::get_if<TurnEvent::Failed>(&d.events[0].kind);
  ASSERT_TRUE(failed);
  // Only the start is compared, up to the error code; whatever follows it is left free.
  EXPECT_TRUE(failed->text.starts_with("el relay rechaza la petición: 401")) << failed->text;
}

}  // namespace
}  // namespace tarvix::core
