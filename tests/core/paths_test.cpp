/*
 * Exercises Paths, which learns a client's public address and its relayed addresses, against a
 * relay played by loopback UDP sockets and recording TLS queues. A test opens the fixture, reads
 * what the sockets or queues got, builds answers that echo those requests' transaction ids, and
 * feeds them straight into the Paths object with an instant of its choosing. Time is therefore
 * simulated: timers fire when a test calls them, and real waiting is limited to socket polls and
 * the resolver's thread. Requests must be read before they can be answered, and reading removes
 * them, so a later emptiness check sees new traffic alone.
 */
#include "core/paths.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/channel.hpp"
#include "os/random.hpp"

namespace tarvix::core {
namespace {

namespace sa = proto::stun_attr;
using namespace std::chrono_literals;
using proto::StunClass;

// Tests hand in instants counted from here instead of reading a clock, so an expected text such as
// "en 120 ms" is exact and does not depend on the machine's speed.
const Instant T0 = Instant{} + 5000s;
const SocketAddress kRelayed3478 = *SocketAddress::parse("198.51.100.1:50000");
const SocketAddress kRelayed443 = *SocketAddress::parse("198.51.100.1:50001");
const SocketAddress kRelayedTls = *SocketAddress::parse("198.51.100.1:50002");
const SocketAddress kPublic = *SocketAddress::parse("203.0.113.50:4444");
const SocketAddress kPeer = *SocketAddress::parse("203.0.113.9:7000");

// Everything one socket of the fake relay received so far.
std::vector<std::pair<proto::Bytes, SocketAddress>> drain(const UdpSocket& s,
                                                          Duration wait = 20ms) {
  // The caller's wait covers the first datagram; after that 5 ms of silence ends the batch. An
  // empty result therefore means nothing came within the wait, which is how the tests check that
  // nothing was sent.
  std::vector<std::pair<proto::Bytes, SocketAddress>> out;
  for (;;) {
    pollfd p{s.fd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait / 1ms)) <= 0) return out;
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    proto::Bytes buf(3000);
    auto n =
        ::recvfrom(s.fd(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return out;
    buf.resize(static_cast<std::size_t>(n));
    out.emplace_back(std::move(buf), *from_sockaddr(reinterpret_cast<sockaddr*>(&from)));
    wait = 5ms;
  }
}

// Builds a response by setting class bits on the request's own type and copying its transaction
// id, which is what ties it to the request. With 0x0100 an Allocate request 0x0003 becomes the
// success 0x0103; with 0x0110 it becomes the error 0x0113. The request must parse as STUN, because
// the result is dereferenced unchecked.
proto::Bytes answer(const proto::Bytes& req, std::uint16_t type_bits,
                    std::function<void(proto::Bytes&)> attrs = {}) {
  auto v = proto::parse_stun(req);
  auto m = proto::stun_header(static_cast<std::uint16_t>(v->type | type_bits), v->transaction_id);
  if (attrs) attrs(m);
  // The length goes in last, since the attributes added by the callback change it.
  proto::set_stun_length(m);
  return m;
}

// A successful Allocate answer that grants the given relayed address for 600 seconds. It carries
// no integrity attribute.
proto::Bytes allocated(const proto::Bytes& req, const SocketAddress& relayed) {
  return answer(req, 0x0100, [&](proto::Bytes& m) {
    proto::push_xor_address(m, sa::kXorRelayedAddress, relayed);
    proto::push_u32_attribute(m, sa::kLifetime, 600);
  });
}

// The error answer used for links that must fail; its code and reason reappear in the link's
// described status as "403 Forbidden".
proto::Bytes refused(const proto::Bytes& req) {
  return answer(req, 0x0110, [&](proto::Bytes& m) { proto::push_error_code(m, 403, "Forbidden"); });
}

std::uint16_t type_of(const proto::Bytes& m) {
  return proto::parse_stun(m)->type;
}

// A Paths object against a fake relay: two UDP sockets on loopback standing for ports 3478 and
// 443, and TLS links that only record what is put on them.
struct Fixture {
  // The sockets come before the addresses because members are initialised in declaration order and
  // each address is read from its bound socket. Port 0 lets the kernel choose free ports.
  UdpSocket relay_a = *UdpSocket::bind(*SocketAddress::parse("127.0.0.1:0"));
  UdpSocket relay_b = *UdpSocket::bind(*SocketAddress::parse("127.0.0.1:0"));
  SocketAddress server_a = *relay_a.local_address();
  SocketAddress server_b = *relay_b.local_address();
  // One queue per spawned TLS link, shared with the handle given to Paths. The fixture's own
  // reference keeps a queue readable after Paths has dropped its handle.
  std::vector<std::shared_ptr<RelayTlsQueue>> tls_queues;
  std::optional<Paths> paths;
  // Read each time the resolver runs; a test clears it before open() to make the relay's name
  // unknown.
  bool resolvable = true;
  // Last-minute changes to the environment. It must be set before open(), which builds the
  // environment once.
  std::function<void(PathsEnvironment&)> tweak;
  std::pair<Sender<RelayInput>, Receiver<RelayInput>> channel = make_channel<RelayInput>();

  PathsEnvironment env() {
    PathsEnvironment e;
    // Both UDP relays share one loopback IP, so the port asked for decides which fake relay an
    // address means. The lambda holds this, so the fixture must stay where it was built.
    e.resolve = [this](const std::string& host, std::uint16_t port) {
      std::vector<SocketAddress> r;
      if (resolvable && host == "relay.test") r.push_back(SocketAddress(server_a.ip, port));
      return r;
    };
    // No connection is made and the post callback is ignored: a test plays the link's events
    // itself through tls().
    e.spawn_tls = [this](const std::string& host, std::uint16_t port, RelayPost) {
      EXPECT_EQ(host, "relay.test");
      EXPECT_EQ(port, 443);
      auto q = std::make_shared<RelayTlsQueue>();
      tls_queues.push_back(q);
      return RelayTlsHandle(q);
    };
    e.udp_port = server_a.port;
    e.udp443_port = server_b.port;
    // Applied last so that it can replace anything set above, as GatedResolver does with the
    // resolver.
    if (tweak) tweak(e);
    return e;
  }

  // Opens the paths and then their relay links, both at T0, so the times in the descriptions count
  // from there. The returned reference points into the optional and is good until the next open()
  // or the end of the fixture.
  Paths& open(RelayPolicy policy, bool offer_direct = true) {
    auto s = *UdpSocket::bind(*SocketAddress::parse("127.0.0.1:0"));
    auto local = *s.local_address();
    paths.emplace(Paths::open_paths(std::move(s), local,
                                    RelayCredentials{"relay.test", "u", "p", 0}, offer_direct,
                                    policy, T0, env()));
    // The channel already carries RelayInput, so the conversion hands the input through unchanged.
    paths->open_relay_links(
        channel.first, [](RelayInput&& in) { return std::move(in); }, T0);
    return *paths;
  }

  // The messages the fake relay got on one of its sockets, split into probe and relay traffic.
  struct Got {
    std::vector<proto::Bytes> probe, relay;
  };
  // Tells the two kinds of traffic apart by source: the probe leaves from the session's local
  // address, relay traffic from the separate relay socket. Each call empties the socket, so tests
  // also call it just to discard what was sent before.
  Got got(const UdpSocket& s, Duration wait = 20ms) {
    Got g;
    for (auto& [bytes, from] : drain(s, wait)) {
      (from == paths->local_address ? g.probe : g.relay).push_back(std::move(bytes));
    }
    return g;
  }

  // Skips the sockets and the channel: the datagram is handed over as if it had come from the
  // given server, so a test can forge its source. One instant serves as both arrival and handling
  // time.
  std::optional<RelayedDatagram> from_relay(const SocketAddress& server, proto::Bytes bytes,
                                            Instant at) {
    return paths->handle_relay_input(RelayInput(Datagram{std::move(bytes), server, at}), at);
  }
  void tls(RelayTlsEvent ev, Instant at) { paths->handle_relay_input(RelayInput(ev), at); }
  // Takes the messages out of the queue, so a second call returns just what was queued since. An
  // index with no spawned link throws.
  std::vector<proto::Bytes> tls_sent(std::size_t i = 0) {
    std::vector<proto::Bytes> out;
    while (auto b = tls_queues.at(i)->take()) out.push_back(std::move(*b));
    return out;
  }
  std::vector<LocalCandidate> relayed_candidates() {
    std::vector<LocalCandidate> out;
    for (const auto& c : paths->candidates) {
      if (c.kind == CandidateKind::Relayed) out.push_back(c);
    }
    return out;
  }
  // Fires the timer every 10 ms with both ends included, as an owner that polls often would.
  void run_until(Instant end, Instant from) {
    for (Instant t = from; t <= end; t += 10ms) paths->paths_on_timer(t);
  }
};

// With the automatic policy a quick answer on UDP 3478 settles the race: it is offered at once and
// the other two links are given up before they have asked for anything.
TEST(Paths, AutoOffersUdp3478AtOnceAndClosesTheOthers) {
  Fixture f;
  auto& p = f.open(RelayPolicy::automatic());
  auto a = f.got(f.relay_a);
  ASSERT_EQ(a.probe.size(), 1u);
  EXPECT_EQ(a.probe[0].size(), 20u);  // Binding request, no attributes
  EXPECT_EQ(type_of(a.probe[0]), 0x0001);
  ASSERT_EQ(a.relay.size(), 1u);
  EXPECT_EQ(type_of(a.relay[0]), 0x0003);
  EXPECT_TRUE(f.got(f.relay_b).relay.empty());  // UDP 443 waits 300 ms
  EXPECT_TRUE(f.tls_sent().empty());            // TLS waits for Up
  // The probe's answer at 30 ms.
  auto probe_answer = answer(a.probe[0], 0x0100, [](proto::Bytes& m) {
    proto::push_xor_address(m, sa::kXorMappedAddress, kPublic);
  });
  // A false result means Paths kept the datagram for itself; a true one means it is passed on to
  // the WebRTC stack.
  EXPECT_FALSE(p.receive_datagram(Datagram{probe_answer, f.server_a, T0 + 30ms}, T0 + 30ms));
  // The allocation at 120 ms.
  p.paths_on_timer(T0 + 100ms);
  f.from_relay(f.server_a, allocated(a.relay[0], kRelayed3478), T0 + 120ms);
  EXPECT_EQ(f.relayed_candidates(),
            (std::vector<LocalCandidate>{{CandidateKind::Relayed, kRelayed3478, p.local_address}}));
  EXPECT_EQ(p.chosen, RelayTransport::Udp3478);
  EXPECT_TRUE(f.tls_queues.at(0)->abandoned());  // the TLS handle was dropped
  // Runs well past the 300 ms start of UDP 443 and the 600 ms mark of TLS, to show that neither
  // wakes up after the choice.
  f.run_until(T0 + 1500ms, T0 + 120ms);
  EXPECT_TRUE(f.got(f.relay_b).relay.empty());  // UDP 443 never sent anything
  EXPECT_EQ(p.describe_paths(), (std::vector<std::string>{
                                    fmt::format("dirección local {}", p.local_address),
                                    "dirección pública 203.0.113.50:4444, en 30 ms",
                                    "relay por UDP 3478: 198.51.100.1:50000, en 120 ms (ofrecido)",
                                    "relay por UDP 443: no ha hecho falta probarlo",
                                    "relay por TLS 443: no ha hecho falta probarlo",
                                }));
  // Candidates: host, server-reflexive, relayed.
  ASSERT_EQ(p.candidates.size(), 3u);
  EXPECT_EQ(p.candidates[1],
            (LocalCandidate{CandidateKind::ServerReflexive, kPublic, p.local_address}));
}

// UDP 3478 stays silent here. UDP 443 answers at 450 ms and TLS at 500 ms, yet nothing is offered
// until the 600 ms mark, where UDP 443 wins over TLS and the TLS allocation is given back.
TEST(Paths, AutoOffersUdp443AtTheMarkAndReleasesTls) {
  Fixture f;
  auto& p = f.open(RelayPolicy::automatic());
  f.got(f.relay_a);
  f.run_until(T0 + 290ms, T0);
  EXPECT_TRUE(f.got(f.relay_b).relay.empty());
  p.paths_on_timer(T0 + 300ms);
  auto b = f.got(f.relay_b);
  ASSERT_EQ(b.relay.size(), 1u);  // the first Allocate on UDP 443, 300 ms after opening
  f.tls(RelayTlsEvent{RelayTlsEvent::Up{}}, T0 + 100ms);
  auto tls_alloc = f.tls_sent();
  ASSERT_EQ(tls_alloc.size(), 1u);
  f.from_relay(f.server_b, allocated(b.relay[0], kRelayed443), T0 + 450ms);
  f.tls(RelayTlsEvent{RelayTlsEvent::Data{allocated(tls_alloc[0], kRelayedTls)}}, T0 + 500ms);
  EXPECT_TRUE(f.relayed_candidates().empty());  // the race waits for its marks
  // The owner sleeps until this deadline, so it has to name the mark at which the race is decided,
  // or the offer would come late.
  EXPECT_EQ(p.next_paths_deadline(), T0 + 600ms);
  p.paths_on_timer(T0 + 600ms);
  EXPECT_EQ(f.relayed_candidates(),
            (std::vector<LocalCandidate>{{CandidateKind::Relayed, kRelayed443, p.local_address}}));
  auto release = f.tls_sent();
  ASSERT_EQ(release.size(), 1u);
  // A Refresh with lifetime 0 is how TURN gives up an allocation, so the relay need not hold the
  // losing address until it expires.
  EXPECT_EQ(type_of(release[0]), 0x0004);
  EXPECT_EQ(proto::find_u32_attribute(*proto::parse_stun(release[0]), sa::kLifetime), 0u);
  auto lines = p.describe_paths();
  EXPECT_EQ(lines[2], "relay por UDP 3478: no ha hecho falta probarlo");
  // The time counts from the opening of the paths, not from the link's own start: 450 ms, although
  // its first request left at 300 ms.
  EXPECT_EQ(lines[3], "relay por UDP 443: 198.51.100.1:50001, en 450 ms (ofrecido)");
  EXPECT_EQ(lines[4], "relay por TLS 443: respondió en 500 ms; no se usa");
}

// Once both UDP links have been refused there is nothing left to wait for, so the TLS answer at
// 500 ms is offered straight away instead of at the 600 ms mark.
TEST(Paths, AutoOffersTlsEarlyWhenBothUdpLinksFailed) {
  Fixture f;
  auto& p = f.open(RelayPolicy::automatic());
  auto a = f.got(f.relay_a);
  f.from_relay(f.server_a, refused(a.relay[0]), T0 + 50ms);
  p.paths_on_timer(T0 + 300ms);
  auto b = f.got(f.relay_b);
  f.from_relay(f.server_b, refused(b.relay[0]), T0 + 350ms);
  f.tls(RelayTlsEvent{RelayTlsEvent::Up{}}, T0 + 100ms);
  auto req = f.tls_sent();
  f.tls(RelayTlsEvent{RelayTlsEvent::Data{allocated(req[0], kRelayedTls)}}, T0 + 500ms);
  EXPECT_EQ(f.relayed_candidates().size(), 1u);
  EXPECT_EQ(p.chosen, RelayTransport::Tls443);
  auto lines = p.describe_paths();
  EXPECT_EQ(lines[2], "relay por UDP 3478: no: el relay rechaza la petición: 403 Forbidden");
  EXPECT_EQ(lines[4], "relay por TLS 443: 198.51.100.1:50002, en 500 ms (ofrecido)");
}

// The policy for all links runs no race: each one starts at opening, each relayed address becomes
// a candidate, and no description line is marked as the offered one.
TEST(Paths, AllOffersEveryRelayedAddressAndStartsAtOnce) {
  Fixture f;
  auto& p = f.open(RelayPolicy::all());
  auto a = f.got(f.relay_a);
  auto b = f.got(f.relay_b);
  ASSERT_EQ(a.relay.size(), 1u);
  ASSERT_EQ(b.relay.size(), 1u);
  ASSERT_EQ(f.tls_queues.size(), 1u);
  f.tls(RelayTlsEvent{RelayTlsEvent::Up{}}, T0 + 10ms);
  auto t = f.tls_sent();
  f.from_relay(f.server_a, allocated(a.relay[0], kRelayed3478), T0 + 20ms);
  f.from_relay(f.server_b, allocated(b.relay[0], kRelayed443), T0 + 30ms);
  f.tls(RelayTlsEvent{RelayTlsEvent::Data{allocated(t[0], kRelayedTls)}}, T0 + 40ms);
  EXPECT_EQ(f.relayed_candidates().size(), 3u);
  for (const auto& line : p.describe_paths()) {
    EXPECT_EQ(line.find("(ofrecido)"), std::string::npos) << line;
  }
  // Each relay is asked for the permission, and traffic goes by the link of its source.
  p.permit_remote_candidate({kPeer, CandidateKind::ServerReflexive}, T0 + 50ms);
  EXPECT_EQ(f.got(f.relay_a).relay.size(), 1u);
  EXPECT_EQ(f.got(f.relay_b).relay.size(), 1u);
  EXPECT_EQ(f.tls_sent().size(), 1u);
  // The source address selects the link: kRelayed443 was granted through the second relay, so the
  // Send indication (0x0016) must show up there and not at the first.
  p.send_transmit(kRelayed443, kPeer, proto::Bytes{1, 2}, T0 + 60ms);
  auto sent = f.got(f.relay_b).relay;
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(type_of(sent[0]), 0x0016);
  EXPECT_TRUE(f.got(f.relay_a).relay.empty());
}

// A single-link policy creates that link alone and starts it without the delay it has in the race.
// With no relay at all the links count as opened from the start.
TEST(Paths, OneAndNonePolicies) {
  {
    Fixture f;
    auto& p = f.open(RelayPolicy::only(RelayTransport::Tls443));
    ASSERT_EQ(p.links.size(), 1u);
    EXPECT_EQ(p.links[0].transport, RelayTransport::Tls443);
    EXPECT_TRUE(p.relay_socket.has_value());
    EXPECT_TRUE(f.got(f.relay_a).relay.empty());
  }
  {
    Fixture f;
    auto& p = f.open(RelayPolicy::only(RelayTransport::Udp443));
    ASSERT_EQ(p.links.size(), 1u);
    EXPECT_EQ(f.got(f.relay_b).relay.size(), 1u);  // at once, not after 300 ms
  }
  {
    Fixture f;
    auto& p = f.open(RelayPolicy::none());
    EXPECT_TRUE(p.links.empty());
    EXPECT_TRUE(p.links_opened);
    // An object stored in place keeps its address even when it is assigned anew, so the descriptor
    // is compared too: opening the links again must leave the socket alone.
    auto* socket_before = &*p.relay_socket;
    int fd = p.relay_socket->fd();
    p.open_relay_links(RelayPost([](RelayInput&&) { return true; }), T0 + 1s);
    EXPECT_TRUE(p.links.empty());
    EXPECT_EQ(&*p.relay_socket, socket_before);
    EXPECT_EQ(p.relay_socket->fd(), fd);
    // Just the local and public address lines remain, as there are no links to describe.
    EXPECT_EQ(p.describe_paths().size(), 2u);
  }
}

TEST(Paths, RelayPolicyOption) {
  struct Case {
    const char* text;
    // Empty means the text must be refused with an error that quotes it. The last case shows that
    // matching is case-sensitive: "udp" is accepted, "UDP" is not.
    std::optional<RelayPolicy> policy;
  } cases[] = {
      {"udp3478", RelayPolicy::only(RelayTransport::Udp3478)},
      {"udp", RelayPolicy::only(RelayTransport::Udp3478)},
      {"udp443", RelayPolicy::only(RelayTransport::Udp443)},
      {"tls443", RelayPolicy::only(RelayTransport::Tls443)},
      {"tls", RelayPolicy::only(RelayTransport::Tls443)},
      {"todos", RelayPolicy::all()},
      {"ninguno", RelayPolicy::none()},
      {"UDP", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_relay_policy(c.text);
    if (c.policy) {
      EXPECT_EQ(r, *c.policy) << c.text;
    } else {
      EXPECT_EQ(r.error(), fmt::format("relay desconocido: {}", c.text));
    }
  }
}

// The unanswered probe is sent at 0, 200, 600 and 1400 ms, the gap doubling from 200 to 400 to
// 800. It is still waiting at 2990 ms and has given up by 3500 ms.
TEST(Paths, ProbeScheduleAndGivingUp) {
  Fixture f;
  auto& p = f.open(RelayPolicy::none());
  std::vector<Duration> sends;
  for (Duration t = 0ms; t <= 3500ms; t += 10ms) {
    // Opening already sent the first probe at 0 ms, so the timer starts with the next step.
    if (t > 0ms) p.paths_on_timer(T0 + t);
    for (auto& m : f.got(f.relay_a, 1ms).probe) {
      // Retransmissions keep the transaction id, so an answer to whichever copy got through still
      // matches.
      EXPECT_EQ(proto::parse_stun(m)->transaction_id, p.probe_id);
      sends.push_back(t);
    }
    if (t == 2990ms) {
      EXPECT_EQ(p.describe_paths()[1], "dirección pública: esperando respuesta");
    }
  }
  EXPECT_EQ(sends, (std::vector<Duration>{0ms, 200ms, 600ms, 1400ms}));
  EXPECT_FALSE(p.probe_due);
  EXPECT_EQ(p.describe_paths()[1], "dirección pública: sin respuesta del servidor por UDP 3478");
}

// An answer counts as the probe's when three things hold: the probe is still running, the
// transaction id is its own, and the source is the probed server. Each check below breaks one of
// them and expects the datagram to be passed on.
TEST(Paths, ProbeAnswersAndOtherStunTraffic) {
  Fixture f;
  auto& p = f.open(RelayPolicy::none(), /*offer_direct=*/false);
  auto probe = f.got(f.relay_a).probe.at(0);
  // A Binding response of the WebRTC stack's own checks, from the same server, is not the
  // probe's: it goes on to the stack.
  auto other = proto::stun_header(0x0101, os::random_array<proto::StunTransactionId>());
  proto::push_xor_address(other, sa::kXorMappedAddress, kPeer);
  proto::set_stun_length(other);
  EXPECT_TRUE(p.receive_datagram(Datagram{other, f.server_a, T0 + 5ms}, T0 + 5ms));
  // A Binding request from elsewhere too.
  auto request = proto::stun_header(0x0001, os::random_array<proto::StunTransactionId>());
  proto::set_stun_length(request);
  EXPECT_TRUE(p.receive_datagram(Datagram{request, kPeer, T0 + 6ms}, T0 + 6ms));
  // The probe's own answer from another address is not taken as the probe's.
  auto mine = answer(probe, 0x0100, [](proto::Bytes& m) {
    proto::push_xor_address(m, sa::kXorMappedAddress, kPublic);
  });
  EXPECT_TRUE(p.receive_datagram(Datagram{mine, kPeer, T0 + 7ms}, T0 + 7ms));
  EXPECT_TRUE(p.probe_due);
  EXPECT_FALSE(p.receive_datagram(Datagram{mine, f.server_a, T0 + 8ms}, T0 + 8ms));
  EXPECT_EQ(p.public_address, kPublic);
  // Without offer_direct: neither host nor server-reflexive candidate.
  EXPECT_TRUE(p.candidates.empty());
  // After the probe: even its own answer goes to the stack.
  EXPECT_TRUE(p.receive_datagram(Datagram{mine, f.server_a, T0 + 9ms}, T0 + 9ms));
}

// An error answer ends the probe at once, with the same text as no answer at all.
TEST(Paths, ProbeErrorAndUntranslatedAddress) {
  {
    Fixture f;
    auto& p = f.open(RelayPolicy::none());
    auto probe = f.got(f.relay_a).probe.at(0);
    p.receive_datagram(Datagram{refused(probe), f.server_a, T0 + 5ms}, T0 + 5ms);
    EXPECT_FALSE(p.probe_due);
    EXPECT_EQ(p.describe_paths()[1], "dirección pública: sin respuesta del servidor por UDP 3478");
  }
  {
    Fixture f;
    auto& p = f.open(RelayPolicy::none());
    auto probe = f.got(f.relay_a).probe.at(0);
    auto same = answer(probe, 0x0100, [&](proto::Bytes& m) {
      // The server saw the very address the socket has, so there is no translation in between and
      // a server-reflexive candidate would only repeat the host one.
      proto::push_xor_address(m, sa::kXorMappedAddress, p.local_address);
    });
    p.receive_datagram(Datagram{same, f.server_a, T0 + 5ms}, T0 + 5ms);
    ASSERT_EQ(p.candidates.size(), 1u);  // the host candidate only
    EXPECT_EQ(p.candidates[0].kind, CandidateKind::Host);
  }
}

// Without an address both UDP links fail immediately and the probe has nowhere to go. The public
// address is then reported as unanswered rather than as still waiting.
TEST(Paths, UnresolvableRelay) {
  Fixture f;
  f.resolvable = false;
  auto& p = f.open(RelayPolicy::automatic());
  EXPECT_FALSE(p.probe_server);
  ASSERT_EQ(p.links.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(p.links[i].status,
              (RelayStatus{RelayStatus::Failed{"no se ha podido resolver el nombre del relay"}}));
    EXPECT_EQ(p.links[i].turn.state, TurnState::Closed);
  }
  EXPECT_EQ(f.tls_queues.size(), 1u);  // the TLS link still tries the name
  EXPECT_EQ(p.describe_paths()[1], "dirección pública: sin respuesta del servidor por UDP 3478");
  EXPECT_EQ(p.describe_paths()[2],
            "relay por UDP 3478: no: no se ha podido resolver el nombre del relay");
}

// A resolver on its own thread that answers only once the test opens the gate (or after 5 s of
// real time, so that no thread is left waiting). It captures nothing of the fixture.
struct GatedResolver {
  std::shared_ptr<std::promise<void>> gate = std::make_shared<std::promise<void>>();
  void install(Fixture& f) {
    // The future and the IP are captured by value because the resolver's thread may still be
    // running when the fixture is gone. A promise gives out its future once, so each gate can be
    // installed once.
    f.tweak = [opened = gate->get_future().share(), ip = f.server_a.ip](PathsEnvironment& e) {
      e.resolve_off_thread = true;
      e.resolve = [opened, ip](const std::string&, std::uint16_t port) {
        opened.wait_for(5s);
        return std::vector<SocketAddress>{SocketAddress(ip, port)};
      };
    };
  }
  // Opens the gate for a thread that still waits. A promise may be fulfilled once and a second try
  // throws, so a test that opened the gate itself must first put a new one in its place. Declared
  // after the fixture, the resolver is destroyed before it.
  ~GatedResolver() { gate->set_value(); }
};

TEST(Paths, ARelayNameIsResolvedOffTheOwnersThread) {
  Fixture f;
  GatedResolver resolver;
  resolver.install(f);
  auto& p = f.open(RelayPolicy::automatic());
  // The name server has not answered, and the owner was not held up waiting for it.
  EXPECT_FALSE(p.probe_server);
  auto before = f.got(f.relay_a);
  EXPECT_TRUE(before.probe.empty());
  EXPECT_TRUE(before.relay.empty());
  EXPECT_EQ(p.describe_paths()[1], "dirección pública: esperando respuesta");
  // With the lookup pending, Paths asks to be woken to check whether it has finished.
  EXPECT_EQ(p.next_paths_deadline(), T0 + kResolvePoll);
  resolver.gate->set_value();
  // A fresh promise for the destructor to fulfil, since the old one is spent.
  resolver.gate = std::make_shared<std::promise<void>>();
  // Waits up to about 2 s of real time for the resolver's thread. The simulated instant stays the
  // same on each turn, so the 300 ms start of UDP 443 is not reached by waiting here.
  for (int i = 0; i < 1000 && !p.probe_server; ++i) {
    std::this_thread::sleep_for(2ms);
    p.paths_on_timer(T0 + kResolvePoll);
  }
  ASSERT_EQ(p.probe_server, SocketAddress(f.server_a.ip, f.server_a.port));
  // Then the probe and the first UDP link go out as if the name had been known at once.
  auto a = f.got(f.relay_a);
  ASSERT_EQ(a.probe.size(), 1u);
  ASSERT_EQ(a.relay.size(), 1u);
  EXPECT_EQ(type_of(a.relay[0]), 0x0003);
  EXPECT_TRUE(f.got(f.relay_b).relay.empty());
  p.paths_on_timer(T0 + 300ms);
  EXPECT_EQ(f.got(f.relay_b).relay.size(), 1u);  // UDP 443 keeps its head start
}

// The lookup is given 5 simulated seconds: at 4990 ms the UDP links are still pending and at 5 s
// they fail. The loop takes far less real time than that, so the gate's own 5 s limit should not
// release an answer first.
TEST(Paths, ANameServerThatDoesNotAnswerInTimeCountsAsNoAnswer) {
  Fixture f;
  GatedResolver resolver;
  resolver.install(f);
  auto& p = f.open(RelayPolicy::automatic());
  f.run_until(T0 + 4990ms, T0);
  EXPECT_EQ(p.links[0].status, RelayStatus{});
  p.paths_on_timer(T0 + 5s);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(p.links[i].status,
              (RelayStatus{RelayStatus::Failed{"no se ha podido resolver el nombre del relay"}}));
  }
  EXPECT_EQ(p.describe_paths()[1], "dirección pública: sin respuesta del servidor por UDP 3478");
  EXPECT_TRUE(f.got(f.relay_a).probe.empty());
  // The TLS link, which resolves on the link runtime, is now the candidate as soon as it has one.
  f.tls(RelayTlsEvent{RelayTlsEvent::Up{}}, T0 + 5s);
  auto alloc = f.tls_sent();
  ASSERT_EQ(alloc.size(), 1u);
  f.tls(RelayTlsEvent{RelayTlsEvent::Data{allocated(alloc[0], kRelayedTls)}}, T0 + 5100ms);
  EXPECT_EQ(p.chosen, RelayTransport::Tls443);
}

TEST(Paths, PermissionsOnlyForPublicPeersAndOnce) {
  Fixture f;
  auto& p = f.open(RelayPolicy::only(RelayTransport::Udp3478));
  auto a = f.got(f.relay_a);
  f.from_relay(f.server_a, allocated(a.relay[0], kRelayed3478), T0 + 10ms);
  for (const char* text : {"192.168.1.20:1", "100.64.3.4:1", "[fe80::1]:1", "100.128.0.1:1",
                           "203.0.113.9:1", "203.0.113.9:2"}) {
    p.permit_remote_candidate({*SocketAddress::parse(text), CandidateKind::Host}, T0 + 20ms);
  }
  EXPECT_EQ(p.permitted, (std::vector<IpAddress>{*IpAddress::parse("100.128.0.1"),
                                                 *IpAddress::parse("203.0.113.9")}));
  auto asked = f.got(f.relay_a).relay;
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(type_of(asked[0]), 0x0008);
}

// A path is judged by its two ends: a local address that is one of our relayed addresses means our
// own relay, and a remote one announced as a relayed candidate means the other side's. Otherwise
// the remote IP decides between local network and internet.
TEST(Paths, PathKindsAndTexts) {
  Fixture f;
  auto& p = f.open(RelayPolicy::only(RelayTransport::Tls443));
  f.tls(RelayTlsEvent{RelayTlsEvent::Up{}}, T0 + 10ms);
  f.tls(RelayTlsEvent{RelayTlsEvent::Data{allocated(f.tls_sent().at(0), kRelayedTls)}}, T0 + 20ms);
  auto remote_relay = *SocketAddress::parse("198.51.100.77:9000");
  // Announcing the candidate with its kind is what later lets this address be recognised as the
  // other end's relay.
  p.permit_remote_candidate({remote_relay, CandidateKind::Relayed}, T0 + 30ms);
  struct Case {
    SocketAddress local, remote;
    const char* kind;
    const char* text;
  } cases[] = {
      {p.local_address, *SocketAddress::parse("[::1]:5"), "directa_local",
       "directa, por la red local"},
      {p.local_address, *SocketAddress::parse("[::]:5"), "directa_internet",
       "directa, por internet"},
      {p.local_address, *SocketAddress::parse("10.0.0.7:5"), "directa_local",
       "directa, por la red local"},
      {p.local_address, kPeer, "directa_internet", "directa, por internet"},
      {p.local_address, remote_relay, "relay_udp", "por el relay del otro extremo"},
      {kRelayedTls, kPeer, "relay_tls", "por el relay propio (TLS 443)"},
      {kRelayedTls, remote_relay, "relay_tls",
       "por el relay en los dos extremos (el propio por TLS 443)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(p.path_kind_name(c.local, c.remote), c.kind) << c.remote.to_string();
    EXPECT_EQ(p.describe_selected_path(c.local, c.remote), c.text) << c.remote.to_string();
    EXPECT_EQ(p.is_relayed_path(c.local, c.remote), std::string(c.kind).starts_with("relay"));
  }
}

// The forged answers carry the right transaction id, so the source address, port included, is all
// that can give them away.
TEST(Paths, RelayTrafficOnlyFromTheRelayItself) {
  Fixture f;
  auto& p = f.open(RelayPolicy::only(RelayTransport::Udp3478));
  auto a = f.got(f.relay_a);
  // An answer from the right IP but another port, or from elsewhere, is not the relay's.
  auto impostor = SocketAddress(f.server_a.ip, static_cast<std::uint16_t>(f.server_a.port + 1));
  f.from_relay(impostor, allocated(a.relay[0], kRelayed3478), T0 + 10ms);
  f.from_relay(kPeer, allocated(a.relay[0], kRelayed3478), T0 + 10ms);
  EXPECT_FALSE(p.links[0].turn.relayed);
  f.from_relay(f.server_a, allocated(a.relay[0], kRelayed3478), T0 + 20ms);
  EXPECT_EQ(p.links[0].turn.relayed, kRelayed3478);
  // Data through the relay comes back for the relayed address.
  auto data = proto::stun_header(0x0017, os::random_array<proto::StunTransactionId>());
  proto::push_xor_address(data, sa::kXorPeerAddress, kPeer);
  proto::push_attribute(data, sa::kData, proto::Bytes{5, 6});
  proto::set_stun_length(data);
  auto got = f.from_relay(f.server_a, data, T0 + 30ms);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->data, (proto::Bytes{5, 6}));
  EXPECT_EQ(got->source, kPeer);
  // The destination is the relayed address rather than the local one, so the stack can match the
  // datagram to the relayed candidate.
  EXPECT_EQ(got->destination, kRelayed3478);
  EXPECT_FALSE(f.from_relay(impostor, data, T0 + 30ms));
}

// After closing, a datagram sent from the old relayed address must be dropped. Sending it straight
// from the local socket instead would reach the peer from an address that does not belong to that
// path.
TEST(Paths, DatagramsFromAGoneRelayedAddressAreDropped) {
  Fixture f;
  auto& p = f.open(RelayPolicy::only(RelayTransport::Udp3478));
  auto peer = *UdpSocket::bind(*SocketAddress::parse("127.0.0.1:0"));
  auto peer_address = *peer.local_address();
  auto a = f.got(f.relay_a);
  f.from_relay(f.server_a, allocated(a.relay[0], kRelayed3478), T0 + 10ms);
  p.send_transmit(kRelayed3478, peer_address, proto::Bytes{1}, T0 + 20ms);
  EXPECT_EQ(f.got(f.relay_a).relay.size(), 1u);  // a Send indication
  // Gives the allocation back with a lifetime of 0 and raises the stop flag.
  p.close_relay_links(T0 + 30ms);
  auto release = f.got(f.relay_a).relay;
  ASSERT_EQ(release.size(), 1u);
  EXPECT_EQ(proto::find_u32_attribute(*proto::parse_stun(release[0]), sa::kLifetime), 0u);
  EXPECT_TRUE(p.stop->load());
  // The stack still sends from the relayed address: nothing leaves, neither way.
  p.send_transmit(kRelayed3478, peer_address, proto::Bytes{2}, T0 + 40ms);
  EXPECT_TRUE(drain(peer).empty());
  EXPECT_TRUE(f.got(f.relay_a).relay.empty());
  // The local address still goes direct.
  p.send_transmit(p.local_address, peer_address, proto::Bytes{3}, T0 + 50ms);
  auto direct = drain(peer);
  ASSERT_EQ(direct.size(), 1u);
  EXPECT_EQ(direct[0].first, proto::Bytes{3});
}

// UDP 3478 wins at 50 ms while TLS is still connecting. The late Up event at 200 ms must not start
// an Allocate, as that would reserve an address nobody uses.
TEST(Paths, TlsLinkClosedWhileConnectingStaysClosed) {
  Fixture f;
  auto& p = f.open(RelayPolicy::automatic());
  auto a = f.got(f.relay_a);
  f.from_relay(f.server_a, allocated(a.relay[0], kRelayed3478), T0 + 50ms);
  f.tls(RelayTlsEvent{RelayTlsEvent::Up{}}, T0 + 200ms);
  EXPECT_TRUE(f.tls_sent().empty());
  EXPECT_EQ(p.links[2].turn.state, TurnState::Closed);
  EXPECT_EQ(p.describe_paths()[4], "relay por TLS 443: no ha hecho falta probarlo");
}

// If the connection fails before any allocation, the reason in the Down event becomes the link's
// described status and its handle is dropped.
TEST(Paths, TlsDownWhilePendingIsItsStatus) {
  Fixture f;
  auto& p = f.open(RelayPolicy::only(RelayTransport::Tls443));
  f.tls(RelayTlsEvent{RelayTlsEvent::Down{"el relay no responde por TLS"}}, T0 + 8s);
  EXPECT_EQ(p.describe_paths()[2], "relay por TLS 443: no: el relay no responde por TLS");
  EXPECT_TRUE(f.tls_queues[0]->abandoned());
}

}  // namespace
}  // namespace tarvix::core
