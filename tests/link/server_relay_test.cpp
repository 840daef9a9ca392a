// The relay credentials that the test server hands out are taken by a real coturn with the
// same shared secret: our TURN client allocates with them.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "core/net/turn_client.hpp"
#include "core/net/udp.hpp"
#include "tests/support/link_script.hpp"
#include "tests/support/link_server.hpp"
#include "tests/support/net_coturn.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;
using core::TurnClient;
using core::TurnState;
using proto::SocketAddress;

// Allocates with the credentials over UDP on loopback; the client's state at the end.
TurnState allocate(const proto::Ice& ice, std::uint16_t port) {
  TurnClient client(ice.username, ice.password, false);
  // Port 0 lets the system choose a free local port.
  auto socket = core::UdpSocket::bind(*SocketAddress::parse("127.0.0.1:0"));
  if (!socket) return TurnState::Closed;
  const auto server = *SocketAddress::parse(ice.relay + ":" + std::to_string(port));
  auto flush = [&] {
    // The client only queues its datagrams, so this has to run after each call that may have
    // produced some.
    for (auto& m : client.take_outgoing()) socket->send_to(server, m);
  };
  const auto end = std::chrono::steady_clock::now() + 5s;
  client.turn_start(std::chrono::steady_clock::now());
  flush();
  // Ends as soon as the client leaves Allocating, whether it succeeded or not, and after 5 s at
  // the latest when the relay stays silent.
  while (client.state == TurnState::Allocating && std::chrono::steady_clock::now() < end) {
    pollfd p{socket->fd(), POLLIN, 0};
    // The wait is capped at 50 ms so that the client's timer below still runs when no datagram
    // arrives.
    if (::poll(&p, 1, 50) > 0) {
      proto::Bytes buf(4000);
      auto n = ::recv(socket->fd(), buf.data(), buf.size(), 0);
      if (n > 0) {
        // Cut to the length received, so that the client does not take the rest of the 4000 bytes
        // for part of the message.
        buf.resize(static_cast<std::size_t>(n));
        (void)client.turn_receive(buf, std::chrono::steady_clock::now());
      }
    }
    client.turn_on_timer(std::chrono::steady_clock::now());
    // Sends what either the received datagram or the timer queued. TURN normally answers the first
    // request with a challenge, so an allocation takes more than one round.
    flush();
  }
  return client.state;
}

TEST(ServerRelay, CredentialsOfWelcomeAndAcceptanceAllocateOnCoturn) {
  if (!have_program("turnserver")) GTEST_SKIP() << "needs coturn";
  trusted_test_certificates();
  CoturnOptions options;
  options.udp_port = static_cast<std::uint16_t>(free_udp_port());
  // Has to equal turn_secret below: the relay and the server share nothing else, and the relay
  // checks the credentials by calculating them again.
  options.secret = "secreto-compartido";
  Coturn turn(options);
  ASSERT_TRUE(turn.ready()) << turn.log();
  TestServer server({.tokens = {"testigo:9:Eva:Taller"},
                     .turn_secret = "secreto-compartido",
                     .turn_relay = "127.0.0.1"});

  ScriptedDevice device(server);
  ASSERT_TRUE(device.sign_in());
  ScriptedViewer viewer(server, "testigo");
  ASSERT_TRUE(viewer.sign_in());
  viewer.connect(device.number, "sha-256 AB:CD");
  auto ask = device.next<proto::server_to_device::ConnectRequest>();
  ASSERT_TRUE(ask);
  device.send(proto::device_to_server::ConnectAnswer{ask->leg, proto::ConnectResult::Accepted,
                                                     proto::AcceptedBy::customer()});
  auto accepted = viewer.next<proto::server_to_viewer::ConnectAccepted>();
  ASSERT_TRUE(accepted);
  EXPECT_EQ(allocate(accepted->ice, options.udp_port), TurnState::Allocated) << turn.log();

  // A wrong secret is refused by the same relay.
  server.set_turn("otro-secreto", "127.0.0.1");
  // A new request is needed to get credentials made with the new secret; the relay keeps running
  // with the old one.
  viewer.connect(device.number, "sha-256 AB:CD");
  ask = device.next<proto::server_to_device::ConnectRequest>();
  ASSERT_TRUE(ask);
  device.send(proto::device_to_server::ConnectAnswer{ask->leg, proto::ConnectResult::Accepted,
                                                     proto::AcceptedBy::customer()});
  accepted = viewer.next<proto::server_to_viewer::ConnectAccepted>();
  ASSERT_TRUE(accepted);
  // Compares with NE because a refused client may end in another state or still be allocating when
  // the 5 s run out.
  EXPECT_NE(allocate(accepted->ice, options.udp_port), TurnState::Allocated);
}

}  // namespace
}  // namespace tarvix::testing
