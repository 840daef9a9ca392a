// The checks that the STUN and TURN fuzz targets run on one input; the GCC test build runs the
// same checks on the seed inputs and on every input that once made a target fail.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "core/net/turn_client.hpp"
#include "proto/stun.hpp"
#include "tests/fuzz/targets.hpp"

namespace tarvix::fuzz {

namespace stun_check {

using proto::Bytes;
using proto::ByteView;

inline bool inside(ByteView part, ByteView whole) {
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

// The attributes lie in order inside the message, each value right after its header.
inline void check_attributes(const proto::StunView& v) {
  std::size_t end = proto::kStunHeaderSize;
  for (const auto& a : proto::stun_attributes(v)) {
    require(a.offset >= end && a.offset + 4 + a.value.size() <= v.message.size());
    require(a.value.data() == v.message.data() + a.offset + 4);
    require(proto::find_attribute(v, a.type)->offset <= a.offset);
    end = a.offset + 4 + a.value.size();
  }
  if (auto e = proto::find_error_code(v)) require(e->first >= 0 && e->first <= 7 * 100 + 255);
  for (auto type : {proto::stun_attr::kUsername, proto::stun_attr::kRealm, proto::stun_attr::kNonce,
                    proto::stun_attr::kSoftware})
    (void)proto::find_text_attribute(v, type);
  for (auto type : {proto::stun_attr::kXorMappedAddress, proto::stun_attr::kXorRelayedAddress,
                    proto::stun_attr::kXorPeerAddress})
    (void)proto::find_xor_address(v, type);
  (void)proto::find_u32_attribute(v, proto::stun_attr::kLifetime);
  (void)proto::find_u64_attribute(v, proto::stun_attr::kIceControlling);
  (void)proto::check_fingerprint(v);
}

}  // namespace stun_check

// One datagram as STUN and as ChannelData. A STUN message rebuilt from its attributes reads
// the same attributes, and once we add MESSAGE-INTEGRITY and FINGERPRINT both check.
inline void check_stun(const std::uint8_t* data, std::size_t size) {
  using namespace stun_check;
  const ByteView bytes(data, size);
  if (auto cd = proto::parse_channel_data(bytes)) {
    require(cd->channel >= 0x4000 && cd->channel <= 0x4FFF && inside(cd->data, bytes));
    require(cd->data.data() == data + 4);
  }
  auto v = proto::parse_stun(bytes);
  if (!v) return;
  require(v->message.size() == size && (v->type & 0xC000) == 0);
  check_attributes(*v);
  const Bytes key = proto::short_term_key("clave-de-prueba");
  (void)proto::check_integrity(*v, key);

  const auto attributes = proto::stun_attributes(*v);
  Bytes m = proto::stun_header(v->type, v->transaction_id);
  bool has_integrity = false;
  for (const auto& a : attributes) {
    proto::push_attribute(m, a.type, a.value);
    has_integrity = has_integrity || a.type == proto::stun_attr::kMessageIntegrity;
  }
  if (m.size() - proto::kStunHeaderSize + 24 + 8 > 0xFFFF) return;
  Bytes plain = m;
  proto::set_stun_length(plain);
  auto again = proto::parse_stun(plain);
  require(again.has_value());
  const bool signed_before = proto::check_integrity(*again, key);
  const auto reread = proto::stun_attributes(*again);
  require(reread.size() == attributes.size());
  for (std::size_t i = 0; i < reread.size(); ++i) {
    require(reread[i].type == attributes[i].type);
    require(std::ranges::equal(reread[i].value, attributes[i].value));
  }
  proto::push_integrity(m, key);
  proto::push_fingerprint(m);
  auto sealed = proto::parse_stun(m);
  require(sealed.has_value() && proto::check_fingerprint(*sealed));
  // The first MESSAGE-INTEGRITY is the one that counts: ours when there was none before, else
  // the message's own over the same bytes as rebuilt.
  require(proto::check_integrity(*sealed, key) == (has_integrity ? signed_before : true));
  require(!proto::check_integrity(*sealed, proto::short_term_key("otra")));
}

namespace turn_check {

using core::TurnClient;
using core::TurnState;
using proto::Bytes;
using proto::ByteView;

constexpr char kUser[] = "1766000000:equipo";
constexpr char kPass[] = "clave";

// The input as records: a byte that says what to do (its remainder by 6; the rest picks the
// transaction an answer is for) and a byte of length, then that many bytes.
struct Records {
  ByteView rest;
  std::optional<std::pair<std::uint8_t, ByteView>> next() {
    if (rest.size() < 2) return std::nullopt;
    const std::uint8_t op = rest[0];
    const std::size_t n = std::min<std::size_t>(rest[1], rest.size() - 2);
    auto body = rest.subspan(2, n);
    rest = rest.subspan(2 + n);
    return std::pair{op, body};
  }
};

inline proto::SocketAddress peer_of(ByteView b) {
  std::array<std::uint8_t, 4> ip{203, 0, 113, 9};
  std::uint16_t port = 7000;
  for (std::size_t i = 0; i < 4 && i < b.size(); ++i) ip[i] = b[i];
  if (b.size() >= 6) port = static_cast<std::uint16_t>(b[4] << 8 | b[5]);
  return {proto::IpAddress::v4(ip), port};
}

// A relay's answer as given, with the id of an open transaction (the `pick`th, counting round)
// written over its own when it has a header, and then signed again with the client's key when
// asked: what came before its own MESSAGE-INTEGRITY, under the client's.
inline Bytes answer_of(const TurnClient& c, ByteView body, std::size_t pick, bool sign) {
  Bytes m(body.begin(), body.end());
  if (m.size() < proto::kStunHeaderSize || c.transactions.empty()) return m;
  const auto& id = c.transactions[pick % c.transactions.size()].id;
  std::copy(id.begin(), id.end(), m.begin() + 8);
  if (!sign || !c.authenticated) return m;
  const std::uint16_t type = static_cast<std::uint16_t>((m[0] & 0x3F) << 8 | m[1]);
  Bytes out = proto::stun_header(type, id);
  if (auto v = proto::parse_stun(m)) {
    for (const auto& a : proto::stun_attributes(*v)) {
      if (a.type == proto::stun_attr::kMessageIntegrity) break;
      proto::push_attribute(out, a.type, a.value);
    }
  }
  if (out.size() + 24 > 0xFFFF + proto::kStunHeaderSize) return m;
  proto::push_integrity(out, c.key);
  return out;
}

// What the client sends: STUN requests and indications without FINGERPRINT, signed ones with
// the key of the credentials they carry, or ChannelData on a bound channel.
inline void check_sent(const TurnClient& c, const Bytes& m) {
  if (auto v = proto::parse_stun(m)) {
    require(v->cls() == proto::StunClass::Request || v->cls() == proto::StunClass::Indication);
    require(!proto::find_attribute(*v, proto::stun_attr::kFingerprint));
    if (proto::find_attribute(*v, proto::stun_attr::kMessageIntegrity)) {
      auto user = proto::find_text_attribute(*v, proto::stun_attr::kUsername);
      auto realm = proto::find_text_attribute(*v, proto::stun_attr::kRealm);
      require(user == kUser && realm && proto::find_attribute(*v, proto::stun_attr::kNonce));
      require(proto::check_integrity(*v, proto::long_term_key(*user, *realm, kPass)));
    }
    return;
  }
  auto cd = proto::parse_channel_data(m);
  require(cd.has_value() && c.state == TurnState::Allocated);
  require(std::ranges::any_of(c.channels, [&](const auto& ch) {
    return ch.second.bound && ch.second.number == cd->channel;
  }));
}

inline void check_state(const TurnClient& c) {
  require(c.relayed.has_value() == (c.state == TurnState::Allocated));
  if (c.state == TurnState::Closed) require(c.channels.empty() && c.permissions.empty());
  if (!c.transactions.empty()) require(c.turn_next_deadline().has_value());
  std::set<std::uint16_t> numbers;
  for (const auto& [peer, ch] : c.channels) {
    require(ch.number >= 0x4000 && ch.number <= 0x4FFF && ch.number < c.next_channel);
    require(numbers.insert(ch.number).second);
  }
  for (const auto& t : c.transactions) require(t.stale_nonces <= core::kTurnMaxStaleNonces);
}

}  // namespace turn_check

// The TURN client fed a relay's answers, data and the timer in the order the input gives.
// It sends only well-formed messages, keeps its state coherent, and tells of an allocation
// and of a failure once each at most.
inline void check_turn(const std::uint8_t* data, std::size_t size) {
  using namespace turn_check;
  using namespace std::chrono_literals;
  Records records{ByteView(data, size)};
  const bool reliable = size > 0 && (data[0] & 0x80) != 0;
  TurnClient c(kUser, kPass, reliable);
  Instant now = Instant{} + 1000s;
  c.turn_permit(proto::IpAddress::v4(203, 0, 113, 9), now);
  c.turn_start(now);
  int allocated = 0, failed = 0;
  auto settle = [&] {
    for (const auto& m : c.take_outgoing()) check_sent(c, m);
    for (const auto& e : c.take_events()) {
      if (std::holds_alternative<core::TurnEvent::Allocated>(e.kind)) ++allocated;
      if (std::holds_alternative<core::TurnEvent::Failed>(e.kind)) ++failed;
    }
    require(allocated <= 1 && failed <= 1);
    check_state(c);
  };
  settle();
  while (auto record = records.next()) {
    const auto [op, body] = *record;
    switch (op % 6) {
      case 0:
      case 1:
      case 2: {
        const Bytes m =
            op % 6 == 0 ? Bytes(body.begin(), body.end()) : answer_of(c, body, op / 6, op % 6 == 2);
        if (auto got = c.turn_receive(m, now)) require(got->second.size() <= m.size());
        break;
      }
      case 3:
        now += std::chrono::milliseconds(body.empty() ? 250 : body[0] * 1000 + 1);
        c.turn_on_timer(now);
        break;
      case 4:
        c.turn_permit(peer_of(body).ip, now);
        c.turn_send(peer_of(body), body, now);
        break;
      default:
        c.close_turn_client(now);
        break;
    }
    settle();
  }
}

}  // namespace tarvix::fuzz
