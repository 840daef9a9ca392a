/*
 * Drives a TurnClient by hand, with no socket and no real clock. A test passes an Instant into
 * each call, drains the queued messages with take_outgoing, builds the relay's answer from the
 * transaction id of the drained request and hands it to turn_receive. What the client made of it
 * shows in take_events, in the next drained messages and in its public fields. Draining is part of
 * the order: messages left in the queue would be counted in the next check. Allocated packs the
 * usual opening, a 401 followed by a signed success, for tests that start from a working
 * allocation.
 */
#include "core/turn_client.hpp"

#include <gtest/gtest.h>

#include "os/random.hpp"

namespace tarvix::core {
namespace {

namespace sa = proto::stun_attr;
using namespace std::chrono_literals;
using proto::StunClass;

// The tests count their times from this fixed instant, so results do not depend on the real clock.
const Instant T0 = Instant{} + 1000s;
const char kUser[] = "1766000000:equipo";
const char kPass[] = "clave";
const char kRealm[] = "tarvix";
const SocketAddress kRelayed = *SocketAddress::parse("198.51.100.1:50000");
const SocketAddress kPeer = *SocketAddress::parse("203.0.113.9:7000");

// Takes STUN messages alone. ChannelData does not parse as STUN, so tests that may meet it look at
// the first byte before calling this.
proto::StunView view(const Bytes& m) {
  auto v = proto::parse_stun(m);
  EXPECT_TRUE(v);
  return *v;
}

// Answers in the relay's name: same transaction id, optionally signed with a key.
struct Answer {
  std::uint16_t type;
  const Bytes& request;
  // Attributes are appended in call order. The header's length is settled by signed_with or plain,
  // so one of them has to end the chain.
  Bytes m;
  Answer(std::uint16_t t, const Bytes& req) : type(t), request(req) {
    // The client finds the open request by this id, so an answer with another id would be ignored.
    m = proto::stun_header(type, proto::parse_stun(req)->transaction_id);
  }
  Answer& error(int code, std::string_view reason) {
    proto::push_error_code(m, code, reason);
    return *this;
  }
  Answer& text(std::uint16_t attr, std::string_view t) {
    proto::push_text_attribute(m, attr, t);
    return *this;
  }
  Answer& xor_address(std::uint16_t attr, const SocketAddress& a) {
    proto::push_xor_address(m, attr, a);
    return *this;
  }
  Answer& u32(std::uint16_t attr, std::uint32_t v) {
    proto::push_u32_attribute(m, attr, v);
    return *this;
  }
  // Integrity covers what stands before it, so it goes last: an attribute pushed afterwards would
  // lie outside the signature.
  Bytes signed_with(std::span<const std::uint8_t> key) {
    proto::push_integrity(m, key);
    return m;
  }
  // Without integrity. The client takes such an answer to an unsigned request, and takes a 401 or
  // 438 even to a signed one, but ignores an unsigned success or 403 to a signed request.
  Bytes plain() {
    proto::set_stun_length(m);
    return m;
  }
};

// The class sits in two bits of the type: a request has neither, a success has 0x0100. Allocate
// 0x0003 becomes 0x0103.
std::uint16_t success_of(const Bytes& req) {
  return static_cast<std::uint16_t>(proto::parse_stun(req)->type | 0x0100);
}
// Both class bits set mean an error: Allocate 0x0003 becomes 0x0113.
std::uint16_t error_of(const Bytes& req) {
  return static_cast<std::uint16_t>(proto::parse_stun(req)->type | 0x0110);
}

// Made from user, realm and password. The nonce is no part of it, so the same key still checks
// requests after a stale nonce.
std::array<std::uint8_t, 16> key() {
  return proto::long_term_key(kUser, kRealm, kPass);
}

// Empty when the attribute is missing, which differs from 0: a Refresh with lifetime 0 gives the
// allocation back.
std::optional<std::uint32_t> lifetime_of(const Bytes& req) {
  return proto::find_u32_attribute(view(req), sa::kLifetime);
}

// A client taken through 401 to an allocation; `lifetime` is the relay's LIFETIME.
struct Allocated {
  TurnClient c{kUser, kPass, false};
  explicit Allocated(bool reliable = false, std::uint32_t lifetime = 600) {
    // Set before turn_start, so the first Allocate already follows the rules of the chosen
    // transport.
    c.reliable = reliable;
    c.turn_start(T0);
    auto first = c.take_outgoing().at(0);
    // Unsigned of necessity: the first request carries no credentials, and the client learns realm
    // and nonce from this very answer.
    c.turn_receive(Answer(error_of(first), first)
                       .error(401, "Unauthorized")
                       .text(sa::kRealm, kRealm)
                       .text(sa::kNonce, "n1")
                       .plain(),
                   T0 + 10ms);
    auto second = c.take_outgoing().at(0);
    // The second request was signed, so this success must be signed too or the client would ignore
    // it and stay in Allocating.
    c.turn_receive(Answer(success_of(second), second)
                       .xor_address(sa::kXorRelayedAddress, kRelayed)
                       .u32(sa::kLifetime, lifetime)
                       .signed_with(key()),
                   T0 + 20ms);
    EXPECT_EQ(c.state, TurnState::Allocated);
    // Drops the event of the allocation itself, so later checks see just what the test caused.
    c.take_events();
  }
  // Answers the request with a signed success.
  void succeed(const Bytes& req, Instant at) {
    // Carries no attributes, which is enough for permissions, channels and refreshes. It does not
    // suit an Allocate, whose success without a relayed address ends the client.
    c.turn_receive(Answer(success_of(req), req).signed_with(key()), at);
  }
};

// The waits double from 250 ms: 250, 500, 1000, 2000 and a last one of 4000. Five sends therefore
// fall at 0, 250, 750, 1750 and 3750 ms, and the failure at 7750 ms.
TEST(TurnClient, UnansweredAllocateRetransmitsThenFails) {
  TurnClient c(kUser, kPass, false);
  c.turn_start(T0);
  Bytes first = c.take_outgoing().at(0);
  // Byte for byte: Allocate, REQUESTED-TRANSPORT UDP, no credentials.
  Bytes expected = proto::stun_header(0x0003, view(first).transaction_id);
  // Type 0x0019, length 4, then protocol 17 for UDP and three reserved bytes.
  expected.insert(expected.end(), {0x00, 0x19, 0x00, 0x04, 17, 0, 0, 0});
  // The bytes were inserted by hand, so the header's length is too. It counts what follows the
  // header: 4 bytes of attribute header and 4 of value.
  expected[3] = 8;
  EXPECT_EQ(first, expected);
  std::vector<Duration> sends = {0ms};
  // Steps of 1 ms pin each send to its exact millisecond. The end lies past 7750 ms, so the loop
  // is left by the break when the failure comes on time.
  for (Duration t = 1ms; t <= 8000ms; t += 1ms) {
    c.turn_on_timer(T0 + t);
    for (const auto& m : c.take_outgoing()) {
      // A retransmission repeats the whole message, transaction id included, so an answer to any
      // of the copies fits.
      EXPECT_EQ(m, first);
      sends.push_back(t);
    }
    auto ev = c.take_events();
    if (!ev.empty()) {
      EXPECT_EQ(t, 7750ms);
      EXPECT_EQ(ev.at(0), (TurnEvent{TurnEvent::Failed{"el relay no responde"}}));
      break;
    }
  }
  EXPECT_EQ(sends, (std::vector<Duration>{0ms, 250ms, 750ms, 1750ms, 3750ms}));
  EXPECT_EQ(c.state, TurnState::Closed);
}

// A reliable transport does its own resending, so the client sends once and keeps a single
// deadline of 5 s.
TEST(TurnClient, UnansweredAllocateOverTlsIsSentOnce) {
  TurnClient c(kUser, kPass, true);
  c.turn_start(T0);
  EXPECT_EQ(c.take_outgoing().size(), 1u);
  EXPECT_EQ(c.turn_next_deadline(), T0 + 5s);
  // One millisecond before the deadline nothing may happen yet; the next call lands exactly on it.
  c.turn_on_timer(T0 + 4999ms);
  EXPECT_TRUE(c.take_outgoing().empty());
  EXPECT_TRUE(c.take_events().empty());
  c.turn_on_timer(T0 + 5s);
  EXPECT_TRUE(c.take_outgoing().empty());
  EXPECT_EQ(c.take_events().at(0), (TurnEvent{TurnEvent::Failed{"el relay no responde"}}));
}

TEST(TurnClient, UnauthorizedIsAnsweredOnceWithTheLongTermKey) {
  TurnClient c(kUser, kPass, false);
  c.turn_start(T0);
  Bytes first = c.take_outgoing().at(0);
  c.turn_receive(Answer(error_of(first), first)
                     .error(401, "Unauthorized")
                     .text(sa::kRealm, kRealm)
                     .text(sa::kNonce, "abc")
                     .plain(),
                 T0 + 5ms);
  auto out = c.take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  Bytes second = out[0];
  auto v = view(second);
  // The signed request has other contents, so it is a new transaction and not a retransmission of
  // the first.
  EXPECT_NE(v.transaction_id, view(first).transaction_id);
  // Byte for byte: the same attributes, then USERNAME, REALM, NONCE and the integrity.
  Bytes expected = proto::stun_header(0x0003, v.transaction_id);
  expected.insert(expected.end(), {0x00, 0x19, 0x00, 0x04, 17, 0, 0, 0});
  proto::push_text_attribute(expected, sa::kUsername, kUser);
  proto::push_text_attribute(expected, sa::kRealm, kRealm);
  proto::push_text_attribute(expected, sa::kNonce, "abc");
  // Signing settles the header's length as well, so it needs no correction by hand here.
  proto::push_integrity(expected, key());
  EXPECT_EQ(second, expected);
  EXPECT_TRUE(proto::check_integrity(v, key()));
  // Set once the client signs its request; the relay has not accepted the credentials at this
  // point.
  EXPECT_TRUE(c.authenticated);
  // A second 401 ends the client.
  c.turn_receive(Answer(error_of(second), second)
                     .error(401, "Unauthorized")
                     .text(sa::kRealm, kRealm)
                     .text(sa::kNonce, "abd")
                     .plain(),
                 T0 + 10ms);
  EXPECT_TRUE(c.take_outgoing().empty());
  // The new nonce "abd" makes no difference: after a signed request, a further 401 means that the
  // credentials themselves are refused.
  EXPECT_EQ(c.take_events().at(0),
            (TurnEvent{TurnEvent::Failed{"el relay rechaza la petición: 401 Unauthorized"}}));
}

TEST(TurnClient, ErrorAnswersToAllocate) {
  struct Case {
    const char* name;
    // A function and not ready bytes, because the answer needs the transaction id, known only
    // after the client has sent its request.
    std::function<Bytes(const Bytes&)> answer;
    // The full text expected in Failed. An answer without an error code reads as code 0 with an
    // empty reason, which leaves "0 " with its trailing space.
    std::string text;
  } cases[] = {
      {"no error code", [](const Bytes& r) { return Answer(error_of(r), r).plain(); },
       "el relay rechaza la petición: 0 "},
      {"401 without realm",
       [](const Bytes& r) {
         // Without the realm the key cannot be computed, so the client has no way to sign a second
         // try.
         return Answer(error_of(r), r).error(401, "Unauthorized").text(sa::kNonce, "n").plain();
       },
       "el relay rechaza la petición (401) sin decir cómo firmarla"},
      {"438 without nonce",
       [](const Bytes& r) {
         // Here the realm is there but the nonce is not, and a signed request needs both.
         return Answer(error_of(r), r).error(438, "Stale Nonce").text(sa::kRealm, "r").plain();
       },
       "el relay rechaza la petición (438) sin decir cómo firmarla"},
      {"quota", [](const Bytes& r) { return Answer(error_of(r), r).error(486, "Quota").plain(); },
       "el relay rechaza la petición: 486 Quota"},
      {"success without relayed address",
       [](const Bytes& r) { return Answer(success_of(r), r).plain(); },
       "el relay no ha dado dirección"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A new client for each case, since every one of these answers closes it.
    TurnClient c(kUser, kPass, false);
    c.turn_start(T0);
    auto req = c.take_outgoing().at(0);
    c.turn_receive(k.answer(req), T0 + 1ms);
    EXPECT_EQ(c.take_events(), (std::vector<TurnEvent>{TurnEvent{TurnEvent::Failed{k.text}}}));
    EXPECT_EQ(c.state, TurnState::Closed);
    // With no transaction left open, a closed client has nothing to retransmit.
    EXPECT_TRUE(c.transactions.empty());
  }
}

TEST(TurnClient, StaleNonceIsAnsweredAgainButNotForEver) {
  Allocated a;
  // A permission serves here because its refusal leaves the client alive, while a refused Allocate
  // would close it and end the test early.
  a.c.turn_permit(kPeer.ip, T0 + 1s);
  Bytes req = a.c.take_outgoing().at(0);
  for (int i = 0; i < 3; ++i) {
    std::string n = "fresh" + std::to_string(i);
    a.c.turn_receive(Answer(error_of(req), req)
                         .error(438, "Stale Nonce")
                         .text(sa::kRealm, kRealm)
                         .text(sa::kNonce, n)
                         .plain(),
                     T0 + 2s);
    auto out = a.c.take_outgoing();
    ASSERT_EQ(out.size(), 1u) << i;
    // The following refusal has to answer the newest request, not the one just replaced.
    req = out[0];
    // The repeated request must carry the nonce just received; with the old one the relay would
    // refuse it again.
    EXPECT_EQ(proto::find_text_attribute(view(req), sa::kNonce), n);
    EXPECT_TRUE(proto::check_integrity(view(req), key()));
  }
  // The fourth refusal in a row counts as a refusal of the request itself.
  a.c.turn_receive(Answer(error_of(req), req)
                       .error(438, "Stale Nonce")
                       .text(sa::kRealm, kRealm)
                       .text(sa::kNonce, "again")
                       .plain(),
                   T0 + 3s);
  EXPECT_TRUE(a.c.take_outgoing().empty());
  // A refused permission is asked for again after a pause.
  EXPECT_EQ(a.c.permissions.at(kPeer.ip), T0 + 3s + kTurnPermissionRetry);
  // A later stale nonce, after a success, is answered again: the count is per request.
  a.c.turn_on_timer(T0 + 8s);
  // The refusal came at T0 + 3s, so by T0 + 8s the permission has been asked for anew.
  req = a.c.take_outgoing().at(0);
  a.c.turn_receive(Answer(error_of(req), req)
                       .error(438, "Stale Nonce")
                       .text(sa::kRealm, kRealm)
                       .text(sa::kNonce, "later")
                       .plain(),
                   T0 + 9s);
  EXPECT_EQ(a.c.take_outgoing().size(), 1u);
}

// A lifetime of 600 s is refreshed after 540 s and one of 100 s after 60 s, so the margin is not
// fixed: 60 s in one case, 40 s in the other. A missing lifetime is treated like 600 s.
TEST(TurnClient, RefreshFollowsTheLifetime) {
  struct Case {
    std::optional<std::uint32_t> lifetime;
    // The relay's LIFETIME is written as eight bytes instead of four, and the client must still
    // read the value.
    bool eight_bytes;
    Duration refresh;
  } cases[] = {
      {600, false, 540s}, {100, false, 60s}, {600, true, 540s}, {std::nullopt, false, 540s}};
  for (const auto& k : cases) {
    TurnClient c(kUser, kPass, false);
    c.turn_start(T0);
    auto req = c.take_outgoing().at(0);
    Answer ans(success_of(req), req);
    ans.xor_address(sa::kXorRelayedAddress, kRelayed);
    if (k.lifetime && k.eight_bytes) {
      // Written straight into the message, as Answer has no step for eight bytes. The call to
      // plain further down still settles the length.
      proto::push_u64_attribute(ans.m, sa::kLifetime, *k.lifetime);
    } else if (k.lifetime) {
      ans.u32(sa::kLifetime, *k.lifetime);
    }
    // No 401 came first, so the request was unsigned and an unsigned success counts.
    c.turn_receive(ans.plain(), T0 + 100ms);
    EXPECT_EQ(c.take_events(), (std::vector<TurnEvent>{TurnEvent{TurnEvent::Allocated{kRelayed}}}));
    EXPECT_EQ(c.refresh_at, T0 + 100ms + k.refresh);
    // The time is checked on both sides: nothing 1 ms early, one Refresh exactly when due.
    c.turn_on_timer(T0 + 100ms + k.refresh - 1ms);
    EXPECT_TRUE(c.take_outgoing().empty());
    c.turn_on_timer(T0 + 100ms + k.refresh);
    auto out = c.take_outgoing();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(view(out[0]).type, 0x0004);
    // The client asks for 600 s whatever it was granted, in the 100 s case too.
    EXPECT_EQ(lifetime_of(out[0]), 600u);
  }
}

TEST(TurnClient, AnswersToSignedRequestsMustBeSigned) {
  TurnClient c(kUser, kPass, false);
  c.turn_start(T0);
  auto first = c.take_outgoing().at(0);
  c.turn_receive(Answer(error_of(first), first)
                     .error(401, "Unauthorized")
                     .text(sa::kRealm, kRealm)
                     .text(sa::kNonce, "n")
                     .plain(),
                 T0 + 5ms);
  auto second = c.take_outgoing().at(0);
  // Differs from kRelayed, so a wrongly accepted answer would show in the relayed address.
  auto forged_address = *SocketAddress::parse("192.0.2.66:1");
  // Unsigned, and signed with another key: ignored, the transaction stays open.
  c.turn_receive(Answer(success_of(second), second)
                     .xor_address(sa::kXorRelayedAddress, forged_address)
                     .plain(),
                 T0 + 6ms);
  // Same user and realm but another password: the integrity is well formed and simply does not
  // match.
  auto other = proto::long_term_key(kUser, kRealm, "otra");
  c.turn_receive(Answer(success_of(second), second)
                     .xor_address(sa::kXorRelayedAddress, forged_address)
                     .signed_with(other),
                 T0 + 7ms);
  // Errors are held to the same rule. Had this 403 counted, the client would have closed and the
  // relay's real answer would come too late.
  c.turn_receive(Answer(error_of(second), second).error(403, "Forbidden").plain(), T0 + 8ms);
  EXPECT_EQ(c.state, TurnState::Allocating);
  EXPECT_TRUE(c.take_events().empty());
  // The open transaction is what lets the signed answer below, with the same id, still be matched.
  EXPECT_EQ(c.transactions.size(), 1u);
  // The relay's own answer counts.
  c.turn_receive(Answer(success_of(second), second)
                     .xor_address(sa::kXorRelayedAddress, kRelayed)
                     .signed_with(key()),
                 T0 + 9ms);
  EXPECT_EQ(c.relayed, kRelayed);
}

TEST(TurnClient, PermissionsBeforeTheAllocationGoOutInOrder) {
  TurnClient c(kUser, kPass, false);
  auto p1 = *IpAddress::parse("203.0.113.5");
  auto p2 = *IpAddress::parse("198.51.100.7");
  // There is no allocation yet, so the request is held back until the relay has granted one.
  c.turn_permit(p1, T0);
  c.turn_start(T0);
  c.turn_permit(p2, T0);
  // A repeated address adds nothing: two requests go out below, not three.
  c.turn_permit(p1, T0);
  auto req = c.take_outgoing().at(0);
  c.turn_receive(Answer(success_of(req), req).xor_address(sa::kXorRelayedAddress, kRelayed).plain(),
                 T0 + 50ms);
  auto out = c.take_outgoing();
  ASSERT_EQ(out.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    auto v = view(out[i]);
    EXPECT_EQ(v.type, 0x0008);
    // A permission is for an address without regard to port, so the port is written as 0. The
    // order is that of the first turn_permit for each address.
    EXPECT_EQ(proto::find_xor_address(v, sa::kXorPeerAddress), SocketAddress(i ? p2 : p1, 0));
  }
  // Success: refreshed 240 s later.
  c.turn_receive(Answer(success_of(out[0]), out[0]).plain(), T0 + 60ms);
  EXPECT_EQ(c.permissions.at(p1), T0 + 60ms + 240s);
  // Time-out of the other (five sends on UDP): asked for again 5 s later, not forgotten.
  for (Duration t = 60ms; t <= 8000ms; t += 10ms) c.turn_on_timer(T0 + t);
  // The first of the five sends was drained above, which leaves four. The one that went unanswered
  // since T0 + 50ms times out at T0 + 7800ms, inside the loop.
  EXPECT_EQ(c.take_outgoing().size(), 4u);
  ASSERT_TRUE(c.permissions.contains(p2));
  // The map holds the time of the next request for each address, here the retry after the
  // time-out.
  auto retry_at = *c.permissions.at(p2);
  c.turn_on_timer(retry_at);
  auto again = c.take_outgoing();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(proto::find_xor_address(view(again[0]), sa::kXorPeerAddress), SocketAddress(p2, 0));
  c.turn_on_timer(T0 + 60ms + 240s);
  // (beside a retransmission of the retried one)
  int refreshed = 0;
  // The queue may hold messages for both addresses, so those for p1 are counted apart.
  for (const auto& m : c.take_outgoing()) {
    refreshed += proto::find_xor_address(view(m), sa::kXorPeerAddress) == SocketAddress(p1, 0);
  }
  EXPECT_EQ(refreshed, 1);
}

TEST(TurnClient, ChannelIsBoundAtTheFourthSend) {
  for (bool reliable : {false, true}) {
    SCOPED_TRACE(reliable);
    Allocated a(reliable);
    // Five bytes are not a multiple of four, so padded and unpadded ChannelData differ.
    const Bytes data = {1, 2, 3, 4, 5};
    for (int i = 1; i <= 3; ++i) {
      a.c.turn_send(kPeer, data, T0 + 1s);
      auto out = a.c.take_outgoing();
      ASSERT_EQ(out.size(), 1u);
      // Send indication: XOR-PEER-ADDRESS then DATA, no credentials.
      Bytes expected = proto::stun_header(0x0016, view(out[0]).transaction_id);
      proto::push_xor_address(expected, sa::kXorPeerAddress, kPeer);
      proto::push_attribute(expected, sa::kData, data);
      proto::set_stun_length(expected);
      EXPECT_EQ(out[0], expected);
    }
    a.c.turn_send(kPeer, data, T0 + 1s);
    auto out = a.c.take_outgoing();
    // The fourth send still goes out as an indication, followed by the request for the channel, so
    // the data does not wait for the relay.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(view(out[0]).type, 0x0016);
    auto bind = view(out[1]);
    EXPECT_EQ(bind.type, 0x0009);
    auto number = proto::find_attribute(bind, sa::kChannelNumber);
    // The value is four bytes: the channel number 0x4000 and two reserved zero bytes.
    EXPECT_EQ(Bytes(number->value.begin(), number->value.end()), (Bytes{0x40, 0x00, 0, 0}));
    EXPECT_EQ(proto::find_xor_address(bind, sa::kXorPeerAddress), kPeer);
    EXPECT_TRUE(proto::check_integrity(bind, key()));
    // Still Send indications until the relay confirms.
    a.c.turn_send(kPeer, data, T0 + 1s);
    EXPECT_EQ(view(a.c.take_outgoing().at(0)).type, 0x0016);
    // Data for the channel in flight is already taken.
    Bytes cd = proto::make_attribute(0x4000, data, false);
    // The relay may use the channel before its success reaches the client, so the number must lead
    // to the peer from the moment it is requested. ChannelData has the layout of an attribute,
    // number then length, hence make_attribute.
    EXPECT_EQ(a.c.turn_receive(cd, T0 + 1s), (std::pair{kPeer, data}));
    a.succeed(out[1], T0 + 2s);
    a.c.turn_send(kPeer, data, T0 + 3s);
    // On a reliable transport ChannelData is padded to a multiple of four, so the 5 bytes take 8
    // after the header; on UDP they stay 5.
    EXPECT_EQ(a.c.take_outgoing().at(0), proto::make_attribute(0x4000, data, reliable));
    EXPECT_EQ(a.c.take_outgoing().size(), 0u);
    // An unknown channel gives nothing.
    EXPECT_FALSE(a.c.turn_receive(proto::make_attribute(0x4005, data, false), T0 + 3s));
    // The next peer to reach four gets the next number.
    auto other = *SocketAddress::parse("203.0.113.10:7000");
    for (int i = 0; i < 4; ++i) a.c.turn_send(other, data, T0 + 3s);
    auto o = a.c.take_outgoing();
    // Four indications and then the channel request, which is therefore at index 4.
    ASSERT_EQ(o.size(), 5u);
    auto num2 = proto::find_attribute(view(o[4]), sa::kChannelNumber);
    EXPECT_EQ(num2->value[0], 0x40);
    EXPECT_EQ(num2->value[1], 0x01);
    // Channel refresh 300 s after its success.
    a.c.turn_on_timer(T0 + 2s + 300s);
    // The other peer's request was never answered and may be queued too, so the type alone would
    // not prove that this channel was refreshed.
    bool rebound = false;
    for (const auto& m : a.c.take_outgoing()) {
      auto v = view(m);
      if (v.type == 0x0009 && proto::find_xor_address(v, sa::kXorPeerAddress) == kPeer) {
        rebound = true;
      }
    }
    EXPECT_TRUE(rebound);
  }
}

// A refresh of a bound channel that the relay never answers: the channel keeps working while
// the relay may still hold it, is asked for again, and once the binding has lapsed the data
// goes as Send indications instead of into a dead channel.
TEST(TurnClient, ChannelWhoseRefreshTimesOutIsAskedAgainAndNotUsedPastItsLifetime) {
  Allocated a;
  const Bytes data = {7, 7};
  for (int i = 0; i < 4; ++i) a.c.turn_send(kPeer, data, T0 + 1s);
  auto bind = a.c.take_outgoing().at(4);
  a.succeed(bind, T0 + 2s);
  // Sends once and tells how it went: 0x4000 stands for ChannelData on whatever channel, 0x0016
  // for a Send indication, 0 for nothing. The queue must be drained beforehand, or the count of
  // one fails.
  auto type_of_send = [&](Instant at) {
    a.c.turn_send(kPeer, data, at);
    auto out = a.c.take_outgoing();
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? 0 : (out[0][0] & 0xF0) == 0x40 ? 0x4000 : view(out[0]).type;
  };
  // The one clock of this test, shared by reference with the lambdas below. It starts when the
  // binding succeeds, so the offsets below count from there.
  Instant now = T0 + 2s;
  // The relay answers every request but the channel's, which it leaves unanswered.
  auto binds = [&] {
    int n = 0;
    for (const auto& m : a.c.take_outgoing()) {
      // ChannelData is not STUN and must be passed over before view tries to parse it.
      if ((m[0] & 0xF0) == 0x40) continue;
      if (view(m).type == 0x0009) {
        ++n;
      } else {
        // Answering the allocation's own refreshes keeps it alive beyond 600 s, so that the
        // channel is the one thing to lapse.
        a.succeed(m, now);
      }
    }
    return n;
  };
  // Drive the client on a fake clock, 100 ms a tick.
  auto run_until = [&](Instant end) {
    int sent = 0;
    // The end itself is left out: now stops on it, but the timer has not yet run for that instant.
    for (; now < end; now += 100ms) {
      a.c.turn_on_timer(now);
      sent += binds();
    }
    return sent;
  };
  // The refresh at 300 s, then its retransmissions: five sends, and a time-out 7.75 s later.
  EXPECT_EQ(run_until(T0 + 2s + 300s + 8s), 5);
  // About 308 s after the last success the binding's 600 s are not over, so a failed refresh is no
  // reason to give the channel up.
  EXPECT_TRUE(a.c.channels.at(kPeer).bound);
  EXPECT_EQ(type_of_send(now), 0x4000);
  // Asked for again after the pause, not left without refreshes.
  ASSERT_TRUE(a.c.channels.at(kPeer).refresh_at);
  // At least one more full round of five; a further round may have begun by then.
  EXPECT_GE(run_until(T0 + 2s + 300s + 30s), 5);
  // Past the binding's lifetime the channel is no longer used; the client keeps asking.
  run_until(T0 + 2s + 600s + 100ms);
  // The extra 100 ms above make the tick at exactly 600 s run, since run_until leaves out its end.
  EXPECT_FALSE(a.c.channels.at(kPeer).bound);
  EXPECT_EQ(type_of_send(now), 0x0016);
  EXPECT_TRUE(a.c.turn_next_deadline());
  // When the relay answers a retry, ChannelData takes over again.
  Bytes retry;
  // Ticks on until a channel request appears. The step also runs after the one that found it, so
  // the answer arrives 100 ms after the request.
  for (; retry.empty(); now += 100ms) {
    a.c.turn_on_timer(now);
    for (auto& m : a.c.take_outgoing()) {
      if ((m[0] & 0xF0) != 0x40 && view(m).type == 0x0009) retry = m;
    }
  }
  a.succeed(retry, now);
  EXPECT_EQ(a.c.state, TurnState::Allocated);
  EXPECT_TRUE(a.c.channels.at(kPeer).bound);
  EXPECT_EQ(type_of_send(now), 0x4000);
}

TEST(TurnClient, DataIndicationGivesPeerAndData) {
  Allocated a;
  // An indication belongs to no transaction, so a random id will do.
  Bytes m = proto::stun_header(0x0017, os::random_array<proto::StunTransactionId>());
  proto::push_xor_address(m, sa::kXorPeerAddress, kPeer);
  const Bytes data = {9, 9, 9};
  proto::push_attribute(m, sa::kData, data);
  proto::set_stun_length(m);
  EXPECT_EQ(a.c.turn_receive(m, T0 + 1s), (std::pair{kPeer, data}));
  // Another indication, an unknown transaction, a short buffer: nothing.
  Bytes other = proto::stun_header(0x0011, os::random_array<proto::StunTransactionId>());
  EXPECT_FALSE(a.c.turn_receive(other, T0 + 1s));
  Bytes stray = proto::stun_header(0x0103, os::random_array<proto::StunTransactionId>());
  // It has the type of an Allocate success, but no open request has its id.
  EXPECT_FALSE(a.c.turn_receive(stray, T0 + 1s));
  EXPECT_FALSE(a.c.turn_receive(Bytes{0x01}, T0 + 1s));
}

TEST(TurnClient, CloseReleasesTheAllocationOnce) {
  Allocated a;
  a.c.turn_permit(kPeer.ip, T0 + 1s);
  // Takes the permission request away unanswered, so what is drained next comes from closing
  // alone.
  a.c.take_outgoing();
  a.c.close_turn_client(T0 + 2s);
  auto out = a.c.take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(view(out[0]).type, 0x0004);
  // Lifetime 0 asks the relay to drop the allocation now instead of letting it run out.
  EXPECT_EQ(lifetime_of(out[0]), 0u);
  EXPECT_TRUE(proto::check_integrity(view(out[0]), key()));
  EXPECT_EQ(a.c.state, TurnState::Closed);
  // The release is not followed up: neither it nor the open permission request is retransmitted,
  // even on UDP.
  EXPECT_FALSE(a.c.turn_next_deadline());
  // 18 s is well beyond the 7.75 s that a full round of retransmissions takes.
  for (Duration t = 2s; t < 20s; t += 100ms) a.c.turn_on_timer(T0 + t);
  a.c.turn_send(kPeer, Bytes{1}, T0 + 20s);
  a.c.turn_permit(kPeer.ip, T0 + 20s);
  EXPECT_TRUE(a.c.take_outgoing().empty());
  EXPECT_TRUE(a.c.take_events().empty());
}

TEST(TurnClient, LateAllocationAfterCloseIsReleased) {
  TurnClient c(kUser, kPass, false);
  c.turn_start(T0);
  auto req = c.take_outgoing().at(0);
  c.close_turn_client(T0 + 10ms);
  // The relay has granted nothing so far, so there is nothing to release yet.
  EXPECT_TRUE(c.take_outgoing().empty());
  c.turn_on_timer(T0 + 200ms);
  EXPECT_TRUE(c.take_outgoing().empty());
  // The closed client still knows its Allocate. Otherwise the relay would keep an allocation that
  // nobody uses until it expired.
  c.turn_receive(Answer(success_of(req), req).xor_address(sa::kXorRelayedAddress, kRelayed).plain(),
                 T0 + 220ms);
  auto out = c.take_outgoing();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(view(out[0]).type, 0x0004);
  EXPECT_EQ(lifetime_of(out[0]), 0u);
  EXPECT_TRUE(c.take_events().empty());
  EXPECT_TRUE(c.transactions.empty());
  // The address is not stored, so a closed client does not look as if it had an allocation.
  EXPECT_FALSE(c.relayed);
}

}  // namespace
}  // namespace tarvix::core
