/*
 * Runs the client side of a TURN allocation as a state machine without sockets or a clock: callers
 * pass in received bytes and the current instant, then collect queued messages and events with
 * take_outgoing and take_events. A request stays in the transaction list until an answer, or a
 * timeout in turn_on_timer, settles it. The state normally goes from New through Allocating to
 * Allocated, and nothing leads out of Closed. Peer data goes out in Send indications until a
 * channel is bound for that peer. The owner must keep running the timer at the instants
 * turn_next_deadline gives, or resends and renewals stop.
 */
#include "core/net/turn_client.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "os/random.hpp"

namespace tarvix::core {

namespace sa = proto::stun_attr;
namespace st = proto::stun_type;
using proto::StunClass;

namespace {

// Joins several lambdas into one visitor for std::visit. A request kind added without a matching
// lambda stops the build instead of being ignored.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Written out for compilers without deduction for aggregates (the fuzz build's clang).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// LIFETIME rule: max(v, 120) - 60 seconds; 540 s without a 4-byte LIFETIME.
Instant refresh_time(const proto::StunView& v, Instant now) {
  auto a = proto::find_attribute(v, sa::kLifetime);
  if (a && a->value.size() == 4) {
    std::uint32_t life = (std::uint32_t{a->value[0]} << 24) | (std::uint32_t{a->value[1]} << 16) |
                         (std::uint32_t{a->value[2]} << 8) | a->value[3];
    // Going a minute early leaves time for resends before the allocation lapses. A LIFETIME of 600
    // gives 540 s; one of 30 is first raised to 120 and gives 60 s, so a tiny value never yields a
    // zero or negative wait.
    return now + std::chrono::seconds(std::int64_t{std::max<std::uint32_t>(life, 120)} - 60);
  }
  return now + std::chrono::seconds(540);
}

}  // namespace

// The reliable flag picks the first deadline, turns off resends in turn_on_timer and is passed on
// when channel data is framed.
TurnClient::TurnClient(std::string user, std::string pass, bool is_reliable)
    : username(std::move(user)), password(std::move(pass)), reliable(is_reliable) {}

// Acts only in New, so a second call, or one that comes after closing, does nothing.
void TurnClient::turn_start(Instant now) {
  if (state != TurnState::New) return;
  state = TurnState::Allocating;
  turn_send_request(TurnRequest{TurnRequest::Allocate{}}, now);
}

void TurnClient::turn_send_request(const TurnRequest& request, Instant now) {
  send_request(request, now, 0);
}

// Builds, signs, queues and records one request under a fresh transaction id. stale_nonces is how
// many times in a row this request has already been answered with 438; on_error carries it from
// one attempt to the next to bound the loop.
void TurnClient::send_request(const TurnRequest& request, Instant now, std::uint32_t stale_nonces) {
  auto id = os::random_array<proto::StunTransactionId>();
  Bytes m;
  std::visit(Overloaded{
                 [&](const TurnRequest::Allocate&) {
                   m = proto::stun_header(st::kAllocateRequest, id);
                   const std::uint8_t udp[4] = {17, 0, 0, 0};
                   proto::push_attribute(m, sa::kRequestedTransport, udp);
                 },
                 [&](const TurnRequest::Refresh& r) {
                   m = proto::stun_header(st::kRefreshRequest, id);
                   proto::push_u32_attribute(m, sa::kLifetime, r.lifetime);
                 },
                 [&](const TurnRequest::CreatePermission& p) {
                   m = proto::stun_header(st::kCreatePermissionRequest, id);
                   // Permissions are per IP address, so the port is sent as 0.
                   proto::push_xor_address(m, sa::kXorPeerAddress, SocketAddress(p.peer, 0));
                 },
                 [&](const TurnRequest::ChannelBind& c) {
                   m = proto::stun_header(st::kChannelBindRequest, id);
                   // The channel number takes the first two bytes, high byte first, and the other
                   // two stay zero: 0x4001 becomes 40 01 00 00.
                   const std::uint8_t number[4] = {static_cast<std::uint8_t>(c.number >> 8),
                                                   static_cast<std::uint8_t>(c.number), 0, 0};
                   proto::push_attribute(m, sa::kChannelNumber, number);
                   proto::push_xor_address(m, sa::kXorPeerAddress, c.peer);
                 },
             },
             request.kind);
  std::optional<std::array<std::uint8_t, 16>> signed_with;
  // The first Allocate goes out unsigned because realm and nonce come from the relay's 401. The
  // key used is stored with the transaction, so the answer is checked against the key of its own
  // request even if the client's key has changed since.
  if (authenticated && realm && nonce) {
    proto::push_text_attribute(m, sa::kUsername, username);
    proto::push_text_attribute(m, sa::kRealm, *realm);
    proto::push_text_attribute(m, sa::kNonce, *nonce);
    proto::push_integrity(m, key);
    signed_with = key;
  } else {
    proto::set_stun_length(m);
  }
  // The queue gets a copy and the transaction keeps the original, so a resend repeats the same
  // bytes under the same id and an answer to either sending matches.
  outgoing.push_back(m);
  transactions.push_back(TurnTransaction{
      .request = std::move(m),
      .deadline = now + (reliable ? kTurnFirstDeadlineTls : kTurnFirstDeadlineUdp),
      .kind = request,
      .id = id,
      .attempts = 1,
      .signed_with = signed_with,
      .stale_nonces = stale_nonces,
  });
}

// Returns a value only for peer data. Answers to our own requests are consumed here and show up as
// state changes, events or new outgoing messages.
std::optional<std::pair<SocketAddress, Bytes>> TurnClient::turn_receive(proto::ByteView bytes,
                                                                        Instant now) {
  if (bytes.size() < 2) return std::nullopt;
  if (auto cd = proto::parse_channel_data(bytes)) {
    // The map is keyed by peer, so the number is searched for. The bound flag is not consulted:
    // data that overtakes the answer to our ChannelBind is still delivered.
    for (const auto& [peer, channel] : channels) {
      if (channel.number == cd->channel)
        return std::pair{peer, Bytes(cd->data.begin(), cd->data.end())};
    }
    return std::nullopt;
  }
  auto v = proto::parse_stun(bytes);
  if (!v) return std::nullopt;
  if (v->cls() == StunClass::Indication) {
    if ((v->type & 0x000F) != proto::stun_method::kData) return std::nullopt;
    auto peer = proto::find_xor_address(*v, sa::kXorPeerAddress);
    auto data = proto::find_attribute(*v, sa::kData);
    if (!peer || !data) return std::nullopt;
    return std::pair{*peer, Bytes(data->value.begin(), data->value.end())};
  }
  // The transaction is erased by its first accepted answer, so a repeated answer finds no match
  // and is dropped.
  auto it = std::find_if(transactions.begin(), transactions.end(),
                         [&](const TurnTransaction& t) { return t.id == v->transaction_id; });
  if (it == transactions.end()) return std::nullopt;
  if (it->signed_with && v->cls() != StunClass::Request) {
    // Only the relay can sign with our key; an unsigned or wrongly signed answer is someone
    // else's and leaves the transaction open. The two answers that ask for new credentials
    // cannot be signed and are taken as they come (their loop is bounded).
    bool asks_credentials = false;
    if (v->cls() == StunClass::Error) {
      auto code = proto::find_error_code(*v);
      asks_credentials = code && (code->first == 401 || code->first == 438);
    }
    if (!asks_credentials && !proto::check_integrity(*v, *it->signed_with)) return std::nullopt;
  }
  // Taken out of the list before it is handled, because the handlers may add transactions or clear
  // them all.
  TurnTransaction t = std::move(*it);
  transactions.erase(it);
  // An Allocate answered after closing has left an allocation on the relay, which a zero-lifetime
  // Refresh releases. Clearing the list then forgets that Refresh too, but its bytes are already
  // in outgoing and still go out once.
  if (state == TurnState::Closed) {
    if (v->cls() == StunClass::Success &&
        std::holds_alternative<TurnRequest::Allocate>(t.kind.kind)) {
      turn_send_request(TurnRequest{TurnRequest::Refresh{0}}, now);
    }
    transactions.clear();
    return std::nullopt;
  }
  if (v->cls() == StunClass::Success) {
    on_success(t, *v, now);
  } else if (v->cls() == StunClass::Error) {
    on_error(t, *v, now);
  }
  return std::nullopt;
}

void TurnClient::on_success(const TurnTransaction& t, const proto::StunView& v, Instant now) {
  std::visit(Overloaded{
                 [&](const TurnRequest::Allocate&) {
                   auto addr = proto::find_xor_address(v, sa::kXorRelayedAddress);
                   if (!addr) {
                     turn_fail(kTurnNoAddress);
                     return;
                   }
                   relayed = *addr;
                   // Must be set before the pending permits are replayed: while the state is
                   // Allocating, turn_permit would only queue them again.
                   state = TurnState::Allocated;
                   refresh_at = refresh_time(v, now);
                   events.push_back(TurnEvent{TurnEvent::Allocated{*addr}});
                   auto pending = std::move(pending_permits);
                   pending_permits.clear();
                   for (const auto& ip : pending) turn_permit(ip, now);
                 },
                 [&](const TurnRequest::Refresh& r) {
                   // A zero lifetime asks for release, so no further refresh is scheduled.
                   if (r.lifetime != 0) refresh_at = refresh_time(v, now);
                 },
                 [&](const TurnRequest::CreatePermission& p) {
                   permissions[p.peer] = now + kTurnPermissionRefresh;
                 },
                 [&](const TurnRequest::ChannelBind& c) {
                   auto ch = channels.find(c.peer);
                   if (ch != channels.end()) {
                     ch->second.bound = true;
                     ch->second.refresh_at = now + kTurnChannelRefresh;
                     ch->second.expires_at = now + kTurnChannelLifetime;
                   }
                   // In TURN a successful ChannelBind also renews the permission for the peer's
                   // address, so its next CreatePermission is pushed back.
                   auto perm = permissions.find(c.peer.ip);
                   if (perm != permissions.end()) perm->second = now + kTurnPermissionRefresh;
                 },
             },
             t.kind.kind);
}

void TurnClient::on_error(const TurnTransaction& t, const proto::StunView& v, Instant now) {
  auto error = proto::find_error_code(v).value_or(std::pair{0, std::string()});
  int code = error.first;
  bool stale = code == 438 && t.stale_nonces < kTurnMaxStaleNonces;
  // A 401 before any credentials is the normal challenge. A 401 to a client already authenticated
  // means the credentials were refused, and it falls through to the failure handling below, as
  // does a 438 past the limit.
  if ((code == 401 && !authenticated) || stale) {
    auto new_realm = proto::find_text_attribute(v, sa::kRealm);
    auto new_nonce = proto::find_text_attribute(v, sa::kNonce);
    if (!new_realm || !new_nonce) {
      turn_fail(fmt::format("el relay rechaza la petición ({}) sin decir cómo firmarla", code));
      return;
    }
    // The key has to be derived before new_realm is moved from.
    key = proto::long_term_key(username, *new_realm, password);
    authenticated = true;
    realm = std::move(new_realm);
    nonce = std::move(new_nonce);
    send_request(t.kind, now, code == 438 ? t.stale_nonces + 1 : 0);
    return;
  }
  // The last lambda is constrained to Allocate and Refresh so that a new request kind fails to
  // compile here rather than silently closing the client.
  std::visit(
      Overloaded{
          [&](const TurnRequest::CreatePermission& p) { permission_failed(p.peer, now); },
          [&](const TurnRequest::ChannelBind& c) {
            auto ch = channels.find(c.peer);
            // The entry stays in the map unbound and with no retry time. turn_send therefore keeps
            // using Send indications for this peer and does not request another channel.
            if (ch != channels.end()) {
              ch->second.bound = false;
              ch->second.refresh_at.reset();
              ch->second.expires_at.reset();
            }
          },
          // The allocation itself: without it there is no relay.
          [&]<class K>(const K&)
            requires(std::is_same_v<K, TurnRequest::Allocate> ||
                     std::is_same_v<K, TurnRequest::Refresh>)
          { turn_fail(fmt::format("el relay rechaza la petición: {} {}", code, error.second)); },
      },
      t.kind.kind);
}

void TurnClient::permission_failed(const IpAddress& peer, Instant now) {
  // Forgetting the permission would leave the peer unreachable for good, since the paths ask
  // for each peer once: keep it and ask again after a pause.
  if (state != TurnState::Allocated) {
    permissions.erase(peer);
    return;
  }
  permissions[peer] = now + kTurnPermissionRetry;
}

void TurnClient::turn_send(const SocketAddress& peer, proto::ByteView data, Instant now) {
  if (state != TurnState::Allocated) return;
  auto ch = channels.find(peer);
  // The expiry is compared with now because the timer, which clears bound, may not have run since
  // the binding lapsed.
  if (ch != channels.end() && ch->second.bound &&
      (!ch->second.expires_at || *ch->second.expires_at > now)) {
    outgoing.push_back(proto::make_attribute(ch->second.number, data, reliable));
    return;
  }
  auto m = proto::stun_header(st::kSendIndication, os::random_array<proto::StunTransactionId>());
  proto::push_xor_address(m, sa::kXorPeerAddress, peer);
  proto::push_attribute(m, sa::kData, data);
  proto::set_stun_length(m);
  outgoing.push_back(std::move(m));
  // An entry that exists but is unbound means a bind is pending, refused or lapsed, so no second
  // number is spent on the peer. Once the numbers up to 0x4FFF are used, further peers stay on
  // indications.
  if (ch != channels.end() || next_channel > 0x4FFF) return;
  auto& count = send_counts[peer];
  // With a threshold of 3, the first two sends stop here and the third, already queued as an
  // indication, goes on to request a channel.
  if (++count < kTurnSendsBeforeChannel) return;
  send_counts.erase(peer);
  std::uint16_t number = next_channel++;
  channels[peer] = TurnChannel{number, std::nullopt, false, std::nullopt};
  turn_send_request(TurnRequest{TurnRequest::ChannelBind{peer, number}}, now);
}

void TurnClient::turn_permit(const IpAddress& peer, Instant now) {
  switch (state) {
    case TurnState::New:
    case TurnState::Allocating:
      if (std::find(pending_permits.begin(), pending_permits.end(), peer) ==
          pending_permits.end()) {
        pending_permits.push_back(peer);
      }
      return;
    case TurnState::Allocated:
      if (permissions.contains(peer)) return;
      // An empty instant marks a request in flight; a set one says when to ask again. The entry
      // itself keeps repeated calls from sending duplicates.
      permissions[peer] = std::nullopt;
      turn_send_request(TurnRequest{TurnRequest::CreatePermission{peer}}, now);
      return;
    case TurnState::Closed:
      return;
  }
}

void TurnClient::turn_on_timer(Instant now) {
  for (auto it = transactions.begin(); it != transactions.end(); ++it) {
    if (it->deadline > now) continue;
    if (!reliable && it->attempts < kTurnSendsUdp && state != TurnState::Closed) {
      outgoing.push_back(it->request);
      // The wait doubles with each sending: with a first deadline D, the second sending waits 2D
      // and the third 4D.
      it->deadline = now + kTurnFirstDeadlineUdp * (1u << it->attempts);
      ++it->attempts;
      continue;
    }
    // Copied because the erase destroys the transaction that the handlers below still need.
    TurnRequest kind = it->kind;
    transactions.erase(it);
    std::visit(Overloaded{
                   [&](const TurnRequest::CreatePermission& p) { permission_failed(p.peer, now); },
                   [&](const TurnRequest::ChannelBind& c) {
                     // Unanswered: the relay may still hold the binding until it lapses, so
                     // keep using it until then and ask again after a pause.
                     auto ch = channels.find(c.peer);
                     if (ch != channels.end()) ch->second.refresh_at = now + kTurnChannelRetry;
                   },
                   [&]<class K>(const K&)
                     requires(std::is_same_v<K, TurnRequest::Allocate> ||
                              std::is_same_v<K, TurnRequest::Refresh>)
                   {
                     if (state == TurnState::Closed) {
                       transactions.clear();
                     } else {
                       turn_fail(kTurnNoAnswer);
                     }
                   },
               },
               kind.kind);
    // The erase, or a clear inside turn_fail, has invalidated the iterator. Other overdue
    // transactions keep their past deadline, so turn_next_deadline asks for another run at once.
    break;
  }
  if (state != TurnState::Allocated) return;
  if (refresh_at && *refresh_at <= now) {
    refresh_at.reset();
    turn_send_request(TurnRequest{TurnRequest::Refresh{kTurnRefreshLifetime}}, now);
  }
  // Sending touches only the outgoing and transaction lists, so the map can be walked meanwhile.
  // Resetting the instant keeps the next run from asking again before the answer.
  for (auto& [ip, at] : permissions) {
    if (at && *at <= now) {
      at.reset();
      turn_send_request(TurnRequest{TurnRequest::CreatePermission{ip}}, now);
    }
  }
  for (auto& [peer, channel] : channels) {
    if (channel.bound && channel.expires_at && *channel.expires_at <= now) {
      // The relay has dropped the binding: data goes as Send indications until it is bound
      // again, never into a dead channel.
      channel.bound = false;
      channel.expires_at.reset();
    }
    if (channel.refresh_at && *channel.refresh_at <= now) {
      channel.refresh_at.reset();
      turn_send_request(TurnRequest{TurnRequest::ChannelBind{peer, channel.number}}, now);
    }
  }
}

std::optional<Instant> TurnClient::turn_next_deadline() const {
  std::optional<Instant> best;
  auto take = [&](const std::optional<Instant>& t) {
    if (t && (!best || *t < *best)) best = t;
  };
  take(refresh_at);
  // Also counted when Closed, so an Allocate kept by close_turn_client still gets dropped at its
  // deadline.
  for (const auto& t : transactions) take(t.deadline);
  for (const auto& [ip, at] : permissions) take(at);
  for (const auto& [peer, channel] : channels) {
    take(channel.refresh_at);
    // Matches the timer's own condition; an instant the timer would not act on would wake the
    // caller over and over.
    if (channel.bound) take(channel.expires_at);
  }
  return best;
}

// Leaves transactions, outgoing and events alone: closing relies on the kept Allocate and the
// queued release surviving this call.
void TurnClient::clear_allocation() {
  state = TurnState::Closed;
  relayed.reset();
  refresh_at.reset();
  permissions.clear();
  channels.clear();
  pending_permits.clear();
}

void TurnClient::close_turn_client(Instant now) {
  switch (state) {
    case TurnState::Allocating:
      // The Allocate may still succeed at the relay, so it stays for turn_receive to release; the
      // rest no longer matters.
      std::erase_if(transactions, [](const TurnTransaction& t) {
        return !std::holds_alternative<TurnRequest::Allocate>(t.kind.kind);
      });
      break;
    case TurnState::Allocated:
      // Sent once with no resend, since its transaction is dropped right away. The owner has to
      // collect outgoing after closing for it to leave.
      turn_send_request(TurnRequest{TurnRequest::Refresh{0}}, now);
      transactions.clear();
      break;
    case TurnState::New:
    case TurnState::Closed:
      transactions.clear();
      break;
  }
  clear_allocation();
}

// The guard makes failure a single event, and none follows a deliberate close, which itself
// reports nothing.
void TurnClient::turn_fail(std::string text) {
  if (state == TurnState::Closed) return;
  transactions.clear();
  clear_allocation();
  events.push_back(TurnEvent{TurnEvent::Failed{std::move(text)}});
}

std::vector<Bytes> TurnClient::take_outgoing() {
  std::vector<Bytes> out(std::make_move_iterator(outgoing.begin()),
                         std::make_move_iterator(outgoing.end()));
  outgoing.clear();
  return out;
}

std::vector<TurnEvent> TurnClient::take_events() {
  std::vector<TurnEvent> out(std::make_move_iterator(events.begin()),
                             std::make_move_iterator(events.end()));
  events.clear();
  return out;
}

}  // namespace tarvix::core
