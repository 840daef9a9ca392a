/*
 * Checks how received datagrams find their WebRTC session: each is classified by its first byte,
 * offered to the sessions in turn, and handled by the one that recognises it. A fake session
 * stands in for the real stack and records what it is given. The last test puts Paths in front, to
 * show that datagrams meant for a session come out of the probe and the relay link ready to be fed
 * in.
 */
#include "core/rtc_handoff.hpp"

#include <gtest/gtest.h>

#include <set>

#include "os/random.hpp"

namespace tarvix::core {
namespace {

using namespace std::chrono_literals;
namespace sa = proto::stun_attr;

const SocketAddress kLocal = *SocketAddress::parse("192.0.2.10:40000");
const SocketAddress kRelayed = *SocketAddress::parse("198.51.100.1:50000");
const SocketAddress kPeer = *SocketAddress::parse("203.0.113.9:7000");
const Instant T0 = Instant{} + 100s;

// A session that recognises what a WebRTC session would: binding requests for its own user
// fragment, answers to its own checks, and media whose second byte is its tag.
struct FakeSession : proto::RtcDatagramSession {
  // Must be set before binding requests are offered; the request's username has to start with it.
  std::string ufrag;
  // Transaction ids of the checks this session has sent, by which their answers are recognised.
  std::set<proto::StunTransactionId> checks;
  std::uint8_t media_tag = 0;
  // When set, a datagram is still accepted and recorded, but handling it reports this error.
  std::optional<std::string> fail_with;
  std::vector<proto::ReceivedDatagram> got;
  // Copies of the contents, taken during the call because a test's datagram may be gone by the
  // time the bytes are compared.
  std::vector<proto::Bytes> bytes;

  bool accepts_datagram(const proto::ReceivedDatagram& in) const override {
    switch (in.kind) {
      case proto::DatagramKind::Stun: {
        auto v = proto::parse_stun(in.contents);
        if (!v) return false;
        if (v->cls() == proto::StunClass::Request) {
          auto user = proto::find_text_attribute(*v, sa::kUsername);
          // The colon is part of the match, so that a fragment "u" does not also claim a username
          // such as "ux:y".
          return user && user->starts_with(ufrag + ":");
        }
        // Responses carry no user fragment, so the transaction id is what links them to a session.
        return checks.contains(v->transaction_id);
      }
      case proto::DatagramKind::RtpRtcp:
        // The size check comes first: one byte is enough to be classified as RTP/RTCP, but the tag
        // is in the second.
        return in.contents.size() >= 2 && in.contents[1] == media_tag;
      case proto::DatagramKind::Dtls:
        return in.source == kPeer;
    }
    return false;
  }
  std::expected<void, std::string> handle_datagram(const proto::ReceivedDatagram& in) override {
    got.push_back(in);
    bytes.emplace_back(in.contents.begin(), in.contents.end());
    if (fail_with) return std::unexpected(*fail_with);
    return {};
  }
};

// A connectivity check with the attributes in the order STUN needs: integrity covers what precedes
// it, and the fingerprint comes last. The fake session looks at the username and does not verify
// the password.
proto::Bytes binding_request(const std::string& username) {
  auto m = proto::stun_header(proto::stun_type::kBindingRequest,
                              os::random_array<proto::StunTransactionId>());
  proto::push_text_attribute(m, sa::kUsername, username);
  proto::push_integrity(m, proto::short_term_key("pw"));
  proto::push_fingerprint(m);
  return m;
}

// The first byte decides: 0 is STUN, 22 is DTLS, and 128 and 191 are RTP/RTCP, the latter from a
// single byte. Empty input, 200 and the relay's 64 have no kind.
TEST(RtcHandoff, Classification) {
  struct Case {
    proto::Bytes data;
    std::optional<proto::DatagramKind> kind;
  } cases[] = {
      {{}, std::nullopt},
      {{200, 1, 2}, std::nullopt},
      {{64, 0, 0, 0}, std::nullopt},  // ChannelData is the relay's, never a session's
      {{0, 1}, proto::DatagramKind::Stun},
      {{22, 254, 253}, proto::DatagramKind::Dtls},
      {{128, 1, 2}, proto::DatagramKind::RtpRtcp},
      {{191}, proto::DatagramKind::RtpRtcp},
  };
  for (const auto& c : cases) EXPECT_EQ(proto::classify_datagram(c.data), c.kind);
}

TEST(RtcHandoff, EachDatagramReachesTheSessionItBelongsTo) {
  FakeSession a, b;
  a.ufrag = "aaaa";
  b.ufrag = "bbbb";
  a.media_tag = 1;
  b.media_tag = 2;
  auto check = os::random_array<proto::StunTransactionId>();
  b.checks.insert(check);
  std::vector<proto::RtcDatagramSession*> sessions = {&a, &b};
  // Offers one datagram to both sessions in order and returns the index and result of the one that
  // took it, or nothing. The datagram lives just for the call.
  auto offer = [&](const proto::Bytes& data) {
    Datagram d{data, kPeer, T0};
    return offer_datagram_to_sessions(
        sessions, [&](proto::RtcDatagramSession& s) { return feed_datagram_to_rtc(s, kLocal, d); });
  };
  EXPECT_FALSE(offer({}));
  EXPECT_FALSE(offer({200, 2, 2}));
  // A check for b's user fragment is not a's: a declines and b takes it.
  auto r = offer(binding_request("bbbb:remote"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->index, 1u);
  EXPECT_EQ(r->result.kind, FeedResult::Kind::Taken);
  // Declining leaves no trace: the first session was asked, but its handler did not run.
  EXPECT_TRUE(a.got.empty());
  // The answer to b's own check.
  auto response = proto::stun_header(proto::stun_type::kBindingSuccess, check);
  proto::push_xor_address(response, sa::kXorMappedAddress, kLocal);
  proto::set_stun_length(response);
  EXPECT_EQ(offer(response)->index, 1u);
  // Three bytes of RTP/RTCP, taken only by the session whose media it is.
  EXPECT_EQ(offer({128, 1, 0})->index, 0u);
  EXPECT_EQ(offer({128, 2, 0})->index, 1u);
  EXPECT_FALSE(offer({128, 3, 0}));
  // The check, the answer and the media tagged 2 make three; the media tagged 3 matched no
  // session.
  ASSERT_EQ(b.got.size(), 3u);
  EXPECT_EQ(b.got[0].kind, proto::DatagramKind::Stun);
  EXPECT_EQ(b.got[0].destination, kLocal);
  EXPECT_EQ(b.got[0].source, kPeer);
}

// This overload needs no local address, since a relayed datagram brings its own destination. The
// arrival instant must be the datagram's, T0 + 5 ms, not the moment of feeding.
TEST(RtcHandoff, ArrivalInstantAndRelayedDestination) {
  FakeSession s;
  s.ufrag = "u";
  // A datagram that waited in the channel keeps the instant the reader took.
  RelayedDatagram d{binding_request("u:x"), kPeer, T0 + 5ms, kRelayed};
  auto r = feed_datagram_to_rtc(s, d);
  EXPECT_EQ(r.kind, FeedResult::Kind::Taken);
  EXPECT_EQ(s.got.at(0).at, T0 + 5ms);
  EXPECT_EQ(s.got.at(0).destination, kRelayed);
  EXPECT_EQ(s.bytes.at(0), d.data);
}

// Failed differs from a datagram nobody wanted: the session accepted it and then broke on it, and
// its error text comes back unchanged.
TEST(RtcHandoff, SessionFailureIsReported) {
  FakeSession s;
  s.ufrag = "u";
  s.fail_with = "DTLS: alerta fatal";
  Datagram d{{22, 254, 253, 0}, kPeer, T0};
  auto r = feed_datagram_to_rtc(s, kLocal, d);
  EXPECT_EQ(r.kind, FeedResult::Kind::Failed);
  EXPECT_EQ(r.error, "DTLS: alerta fatal");
}

// Through the paths: checks of the sessions pass the probe and the relay untouched.
TEST(RtcHandoff, ConnectivityChecksPassThroughThePaths) {
  auto relay_sock = *UdpSocket::bind(*SocketAddress::parse("127.0.0.1:0"));
  auto server = *relay_sock.local_address();
  PathsEnvironment env;
  env.resolve = [&](const std::string&, std::uint16_t port) {
    return std::vector<SocketAddress>{SocketAddress(server.ip, port)};
  };
  env.spawn_tls = [](const std::string&, std::uint16_t, RelayPost) {
    return RelayTlsHandle(std::make_shared<RelayTlsQueue>());
  };
  env.udp_port = server.port;
  auto sock = *UdpSocket::bind(*SocketAddress::parse("127.0.0.1:0"));
  auto local = *sock.local_address();
  auto paths = Paths::open_paths(std::move(sock), local, {"relay", "u", "p", 0}, true,
                                 RelayPolicy::only(RelayTransport::Udp3478), T0, env);
  // Nothing reads this channel: the sink accepts and discards inputs, and the test calls
  // handle_relay_input itself.
  paths.open_relay_links(RelayPost([](RelayInput&&) { return true; }), T0);
  FakeSession s;
  s.ufrag = "mine";
  auto check = os::random_array<proto::StunTransactionId>();
  s.checks.insert(check);
  // A check's answer from the relay server's own address while the probe runs.
  auto response = proto::stun_header(proto::stun_type::kBindingSuccess, check);
  proto::push_xor_address(response, sa::kXorMappedAddress, local);
  proto::set_stun_length(response);
  // The source is the probed server but the transaction id is not the probe's, so Paths must hand
  // the datagram back instead of keeping it.
  auto back = paths.receive_datagram(Datagram{response, *paths.probe_server, T0 + 1ms}, T0 + 1ms);
  ASSERT_TRUE(back);
  EXPECT_EQ(feed_datagram_to_rtc(s, paths.local_address, *back).kind, FeedResult::Kind::Taken);
  // A check that arrives through the relay as a Data indication.
  auto allocate = paths.links[0].turn.transactions.at(0).id;
  auto ok = proto::stun_header(0x0103, allocate);
  proto::push_xor_address(ok, sa::kXorRelayedAddress, kRelayed);
  proto::set_stun_length(ok);
  paths.handle_relay_input(RelayInput(Datagram{ok, server, T0 + 2ms}), T0 + 2ms);
  // Data for the relayed address can be reported with its destination once the allocation is in
  // place, so this has to hold before the next step.
  ASSERT_EQ(paths.links[0].turn.relayed, kRelayed);
  auto inner = binding_request("mine:theirs");
  auto data = proto::stun_header(proto::stun_type::kDataIndication,
                                 os::random_array<proto::StunTransactionId>());
  proto::push_xor_address(data, sa::kXorPeerAddress, kPeer);
  proto::push_attribute(data, sa::kData, inner);
  proto::set_stun_length(data);
  auto relayed = paths.handle_relay_input(RelayInput(Datagram{data, server, T0 + 3ms}), T0 + 3ms);
  ASSERT_TRUE(relayed);
  EXPECT_EQ(feed_datagram_to_rtc(s, *relayed).kind, FeedResult::Kind::Taken);
  EXPECT_EQ(s.got.back().destination, kRelayed);
  // The wrapped check must come out byte for byte, as a change would invalidate its integrity and
  // fingerprint attributes.
  EXPECT_EQ(s.bytes.back(), inner);
}

}  // namespace
}  // namespace tarvix::core
