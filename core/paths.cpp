/*
 * Gathers the local addresses a session can be reached at and carries datagrams over them: the
 * host address, the public one learned by a STUN probe, and relayed ones from up to three TURN
 * links. open_paths resolves the relay name and open_relay_links starts the links; after that,
 * timers and received input drive everything, and process_relay_events turns TURN events into
 * candidates. Under the Auto policy the links race and only one is offered. Callers supply the
 * current instant and call paths_on_timer when next_paths_deadline says. Resolver and socket
 * reader threads hand over results without touching the Paths state.
 */
#include "core/paths.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "os/random.hpp"
#include "os/thread_priority.hpp"

namespace tarvix::core {

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

bool same_family(const SocketAddress& a, const SocketAddress& b) {
  return a.ip.family == b.ip.family;
}

// Rounds to the nearest whole millisecond, so 12.6 ms reads as "13 ms".
std::string ms_text(Duration d) {
  double ms = std::chrono::duration<double, std::milli>(d).count();
  return fmt::format("{} ms", static_cast<long long>(std::llround(ms)));
}

bool in_v4(const IpAddress& ip, std::uint8_t a, std::uint8_t b, int bits) {
  std::uint32_t v = (std::uint32_t{ip.bytes[0]} << 24) | (std::uint32_t{ip.bytes[1]} << 16) |
                    (std::uint32_t{ip.bytes[2]} << 8) | ip.bytes[3];
  std::uint32_t net = (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16);
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t{0} << (32 - bits);
  return (v & mask) == (net & mask);
}

// Only the Auto race holds UDP 443 back, which gives UDP 3478 the chance to make it unnecessary.
Duration udp443_start_delay(const RelayPolicy& policy) {
  return policy.kind == RelayPolicy::Kind::Auto ? kUdp443HeadStart : Duration::zero();
}

// The status is written here because closing a client emits no event that process_relay_events
// could turn into a failure.
void fail_unresolved(RelayLink& link, Instant now) {
  link.status.kind.emplace<RelayStatus::Failed>(
      RelayStatus::Failed{"no se ha podido resolver el nombre del relay"});
  link.start_at.reset();
  link.turn.close_turn_client(now);
}

}  // namespace

std::string_view transport_display_name(RelayTransport t) {
  switch (t) {
    case RelayTransport::Udp3478:
      return "UDP 3478";
    case RelayTransport::Udp443:
      return "UDP 443";
    case RelayTransport::Tls443:
      return "TLS 443";
  }
  return "";
}

// Words are matched exactly, case included, and anything else is returned as an error carrying the
// word.
std::expected<RelayPolicy, std::string> parse_relay_policy(std::string_view v) {
  if (v == "udp3478" || v == "udp") return RelayPolicy::only(RelayTransport::Udp3478);
  if (v == "udp443") return RelayPolicy::only(RelayTransport::Udp443);
  if (v == "tls443" || v == "tls") return RelayPolicy::only(RelayTransport::Tls443);
  if (v == "todos") return RelayPolicy::all();
  if (v == "ninguno") return RelayPolicy::none();
  return std::unexpected(fmt::format("relay desconocido: {}", v));
}

bool is_private_ip(const IpAddress& ip) {
  if (ip.is_v4()) {
    return in_v4(ip, 10, 0, 8) || in_v4(ip, 127, 0, 8) || in_v4(ip, 100, 64, 10) ||
           in_v4(ip, 169, 254, 16) || in_v4(ip, 172, 16, 12) || in_v4(ip, 192, 168, 16);
  }
  if (ip.is_loopback()) return true;
  // The mask ignores the lowest bit, so both fc and fd as first byte match.
  if ((ip.bytes[0] & 0xFE) == 0xFC) return true;                         // fc00::/7
  if (ip.bytes[0] == 0xFE && (ip.bytes[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return false;
}

bool candidate_usable(const LocalCandidate& c) {
  const auto& ip = c.address.ip;
  if (ip.is_unspecified()) return false;
  if (ip.is_v4()) {
    if (ip.bytes[0] >= 224) return false;  // multicast and reserved, broadcast among them
    if (ip.bytes[0] == 169 && ip.bytes[1] == 254) return false;
  } else if (ip.bytes[0] == 0xFF) {
    return false;
  }
  // A candidate and the base it was obtained from have to share an address family; a candidate
  // without a base skips this test.
  if (c.base && !same_family(*c.base, c.address)) return false;
  return true;
}

// Blocks for as long as the system resolver takes. A failed lookup gives an empty list, which
// callers treat as an unresolved name, and the resolver's order is kept because
// take_relay_addresses picks the first address that fits.
std::vector<SocketAddress> resolve_host(const std::string& host, std::uint16_t port) {
  std::vector<SocketAddress> out;
  addrinfo hints{};
  // Asking for one socket type stops getaddrinfo from listing each address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0) return out;
  for (auto* p = res; p; p = p->ai_next) {
    if (auto a = from_sockaddr(p->ai_addr)) {
      a->port = port;
      a->flowinfo = 0;
      a->scope_id = 0;
      if (std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
    }
  }
  freeaddrinfo(res);
  return out;
}

PathsEnvironment PathsEnvironment::system() {
  PathsEnvironment e;
  e.resolve = resolve_host;
  e.resolve_off_thread = true;
  e.spawn_tls = spawn_relay_tls_link;
  return e;
}

Paths Paths::open_paths(UdpSocket socket, SocketAddress local_address, RelayCredentials ice,
                        bool offer_direct, RelayPolicy policy, Instant now, PathsEnvironment env) {
  Paths p;
  p.env_ = std::move(env);
  p.ice = std::move(ice);
  p.socket = std::move(socket);
  p.local_address = local_address;
  p.stop = make_stop_flag();
  p.offer_direct = offer_direct;
  p.policy = policy;
  // Fixed at opening, so the time later reported for the public address includes name resolution
  // and any lost probes.
  p.probe_started = now;
  p.last_now_ = now;
  if (offer_direct) p.add_candidate(LocalCandidate{CandidateKind::Host, local_address, {}});
  std::string_view host = p.ice.relay;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  const bool literal = IpAddress::parse(host).has_value();
  // A literal address needs no lookup that could block, so it is handled in place below.
  if (p.env_.resolve_off_thread && !literal) {
    // The thread is detached and may outlive this object, so it shares ownership of the result and
    // copies its other inputs instead of referring to p.
    auto job = std::make_shared<Resolution>();
    try {
      std::thread([job, resolve = p.env_.resolve, name = p.ice.relay, port = p.env_.udp_port] {
        os::name_current_thread("nombres");
        auto found = resolve(name, port);
        std::lock_guard lock(job->mutex);
        job->addresses = std::move(found);
      }).detach();
      // Set only after the thread has started. If its creation throws, resolving_ stays empty and
      // the code below resolves in place.
      p.resolving_ = std::move(job);
      p.resolve_deadline_ = now + p.env_.resolve_limit;
      return p;
    } catch (const std::system_error&) {
      // No thread to spare: the name is resolved here after all.
    }
  }
  p.take_relay_addresses(p.env_.resolve(p.ice.relay, p.env_.udp_port), now);
  if (p.probe_server) p.paths_on_timer(now);
  return p;
}

void Paths::take_relay_addresses(const std::vector<SocketAddress>& addresses, Instant now) {
  // Only an address of the main socket's family can be reached from it. If none fits, probe_server
  // stays empty and waiting UDP links fail.
  for (const auto& a : addresses) {
    if (same_family(a, local_address)) {
      probe_server = a;
      break;
    }
  }
  // UDP links opened while the name was being resolved start now, or when they were due.
  for (auto& link : links) {
    // The TLS link was given the host name itself and does not depend on this result. A client
    // past New has already been started or closed.
    if (link.transport == RelayTransport::Tls443 || link.turn.state != TurnState::New) continue;
    if (!probe_server) {
      fail_unresolved(link, now);
      continue;
    }
    const bool udp443 = link.transport == RelayTransport::Udp443;
    link.server = SocketAddress(probe_server->ip, udp443 ? env_.udp443_port : env_.udp_port);
    // Time spent resolving counts towards the head start. With a delay of 1 s and links opened at
    // 0 s, a name resolved at 0.4 s starts the link at 1 s, one resolved at 3 s starts it at 3 s.
    // links_opened is set whenever links exist.
    link.start_at =
        std::max(now, *links_opened + (udp443 ? udp443_start_delay(policy) : Duration::zero()));
  }
  // Only marks the probe as due; paths_on_timer sends it.
  if (probe_server) {
    probe_id = os::random_array<proto::StunTransactionId>();
    probe_attempts = 0;
    probe_due = now;
  }
}

void Paths::settle_resolution(Instant now) {
  if (!resolving_) return;
  std::optional<std::vector<SocketAddress>> found;
  {
    std::lock_guard lock(resolving_->mutex);
    found = std::move(resolving_->addresses);
  }
  // No value means the thread is still working, while an empty list is a finished lookup that
  // found nothing.
  if (!found && now < resolve_deadline_) return;
  // Too late counts as no answer; the thread's result, whenever it comes, goes nowhere.
  resolving_.reset();
  note_time(now);
  take_relay_addresses(found.value_or(std::vector<SocketAddress>{}), now);
}

// Tells the UDP reader, which shares this flag, to finish. The resolver thread is not signalled;
// it holds its own share of the result.
Paths::~Paths() {
  if (stop) stop->store(true);
}

// Unusable candidates are dropped silently, and duplicates are not looked for here:
// process_relay_events checks before adding a relayed one.
void Paths::add_candidate(LocalCandidate c) {
  if (!candidate_usable(c)) return;
  candidates.push_back(std::move(c));
}

// The pointer refers into the links vector, so it must not be kept across anything that adds a
// link.
RelayLink* Paths::link_of(RelayTransport t) {
  for (auto& l : links) {
    if (l.transport == t) return &l;
  }
  return nullptr;
}

void Paths::open_relay_links(RelayPost post, Instant now) {
  note_time(now);
  // A second call changes nothing, which also keeps links_opened a fixed origin for the race and
  // the reported times.
  if (links_opened) return;
  links_opened = now;
  auto any = local_address.ip.is_v6() ? SocketAddress(IpAddress::v6({}), 0)
                                      : SocketAddress(IpAddress::v4(0, 0, 0, 0), 0);
  // Relay traffic gets a socket of its own, on a free port of the same family. If it cannot be
  // bound, UDP links have nowhere to send and end by timeout, while TLS can still work.
  relay_socket.reset();
  if (auto s = UdpSocket::bind(any)) relay_socket = std::move(*s);
  if (relay_socket) {
    // The reader owns a duplicate, so relay_socket stays here for sending.
    if (auto dup = relay_socket->duplicate()) {
      spawn_udp_reader(
          std::move(*dup), [post](Datagram&& d) mutable { return post(RelayInput(std::move(d))); },
          stop);
    }
  }
  std::vector<RelayTransport> chosen_transports;
  switch (policy.kind) {
    case RelayPolicy::Kind::Auto:
    case RelayPolicy::Kind::All:
      chosen_transports = {RelayTransport::Udp3478, RelayTransport::Udp443, RelayTransport::Tls443};
      break;
    case RelayPolicy::Kind::One:
      chosen_transports = {policy.one};
      break;
    case RelayPolicy::Kind::None:
      break;
  }
  for (auto t : chosen_transports) {
    bool tls = t == RelayTransport::Tls443;
    RelayLink link{TurnClient(ice.username, ice.password, tls),
                   RelayStatus{},
                   std::nullopt,
                   std::nullopt,
                   std::nullopt,
                   t,
                   {}};
    if (tls) {
      // No start time is set: TURN begins when the connection reports Up.
      link.tls = env_.spawn_tls(ice.relay, env_.tls_port, post);
    } else if (resolving_) {
      // Started once the name has resolved.
    } else if (probe_server) {
      const bool udp443 = t == RelayTransport::Udp443;
      link.server = SocketAddress(probe_server->ip, udp443 ? env_.udp443_port : env_.udp_port);
      link.start_at = now + (udp443 ? udp443_start_delay(policy) : Duration::zero());
    } else {
      fail_unresolved(link, now);
    }
    // Replays peers permitted before the links existed. The client holds them until it has an
    // allocation, and a closed one ignores them.
    for (const auto& ip : permitted) link.turn.turn_permit(ip, now);
    links.push_back(std::move(link));
  }
  paths_on_timer(now);
}

void Paths::paths_on_timer(Instant now) {
  note_time(now);
  // Comes before the probe so that a name that has just resolved is probed in this same call.
  settle_resolution(now);
  if (probe_due && *probe_due <= now && probe_server) {
    // Four sendings share one id, so an answer to any of them counts. With a punctual timer they
    // leave at 0, 200, 600 and 1400 ms, and the probe is given up at 3000 ms.
    if (probe_attempts <= 3) {
      auto m = proto::stun_header(proto::stun_type::kBindingRequest, probe_id);
      socket.send_to(*probe_server, m);
      probe_due = now + (std::chrono::milliseconds(200) * (1u << probe_attempts));
      ++probe_attempts;
    } else {
      probe_due.reset();
    }
  }
  for (auto& link : links) {
    if (link.start_at && *link.start_at <= now) {
      link.start_at.reset();
      bool udp3478_allocated = false;
      for (const auto& l : links) {
        udp3478_allocated |= l.transport == RelayTransport::Udp3478 && l.turn.relayed.has_value();
      }
      if (policy.kind == RelayPolicy::Kind::Auto && link.transport == RelayTransport::Udp443 &&
          udp3478_allocated) {
        // Nothing has been sent yet, so this ends the link without traffic or event. Its status
        // stays Pending, which describe_paths words as not having been needed.
        link.turn.close_turn_client(now);
      } else {
        link.turn.turn_start(now);
      }
    }
    link.turn.turn_on_timer(now);
  }
  process_relay_events(now);
}

void Paths::flush_relay_link(RelayLink& link) {
  // Messages are taken off the queue even when there is no way to send them; the TURN client's own
  // deadlines then deal with the silence.
  for (auto& m : link.turn.take_outgoing()) {
    if (link.tls) {
      link.tls->put(std::move(m));
    } else if (link.server && relay_socket) {
      relay_socket->send_to(*link.server, m);
    }
  }
}

void Paths::process_relay_events(Instant now) {
  for (auto& link : links) flush_relay_link(link);
  for (auto& link : links) {
    for (auto& ev : link.turn.take_events()) {
      std::visit(Overloaded{
                     [&](TurnEvent::Failed& f) {
                       // Only a link still waiting becomes Failed. One that had allocated keeps
                       // that status when it fails later, and describe_paths tells the difference
                       // by its missing relayed address.
                       if (std::holds_alternative<RelayStatus::Pending>(link.status.kind)) {
                         link.status.kind.emplace<RelayStatus::Failed>(
                             RelayStatus::Failed{std::move(f.text)});
                       }
                     },
                     [&](TurnEvent::Allocated& a) {
                       link.status.kind.emplace<RelayStatus::Allocated>(RelayStatus::Allocated{
                           links_opened ? now - *links_opened : Duration::zero()});
                       // Addresses stay on this list after the allocation is gone, so
                       // send_transmit can recognise them and not let their datagrams out of the
                       // main socket.
                       if (std::find(link.held_relayed.begin(), link.held_relayed.end(),
                                     a.relayed) == link.held_relayed.end()) {
                         link.held_relayed.push_back(a.relayed);
                       }
                     },
                 },
                 ev.kind);
    }
  }
  std::vector<RelayLink*> offer;
  if (policy.kind == RelayPolicy::Kind::One || policy.kind == RelayPolicy::Kind::All) {
    for (auto& l : links) {
      if (l.turn.relayed) offer.push_back(&l);
    }
  } else if (policy.kind == RelayPolicy::Kind::Auto && !chosen) {
    Duration t = links_opened ? now - *links_opened : Duration::zero();
    auto* a = link_of(RelayTransport::Udp3478);
    auto* b = link_of(RelayTransport::Udp443);
    auto* c = link_of(RelayTransport::Tls443);
    // A link that does not exist counts as closed, so it never holds up the ones after it.
    auto closed = [](RelayLink* l) { return !l || l->turn.state == TurnState::Closed; };
    // Preference is by order, not by who answers first. UDP 3478 wins as soon as it has an
    // address; UDP 443 waits for its mark or for 3478 to close; TLS waits for its mark or for both
    // to close. If TLS allocates before its mark with the others still trying, nothing is offered
    // until a later call.
    if (a && a->turn.relayed) {
      offer.push_back(a);
    } else if (b && b->turn.relayed && (!a || t >= kUdp443Mark || closed(a))) {
      offer.push_back(b);
    } else if (c && c->turn.relayed && (t >= kTlsMark || (closed(a) && closed(b)))) {
      offer.push_back(c);
    }
  }
  for (auto* l : offer) {
    // Under One and All this runs again on every pass, so an address already offered has to be
    // skipped.
    bool have = std::any_of(candidates.begin(), candidates.end(), [&](const LocalCandidate& c) {
      return c.kind == CandidateKind::Relayed && c.address == *l->turn.relayed;
    });
    if (!have)
      add_candidate(LocalCandidate{CandidateKind::Relayed, *l->turn.relayed, local_address});
  }
  // The choice is final: nothing here resets chosen, so losing that relay later does not reopen
  // the race.
  if (policy.kind == RelayPolicy::Kind::Auto && !chosen && !offer.empty()) {
    chosen = offer.front()->transport;
    for (auto& l : links) {
      if (l.transport == *chosen) continue;
      l.start_at.reset();
      l.turn.close_turn_client(now);
      // The release queued by the close has to be flushed before the TLS link it travels on is
      // dropped.
      flush_relay_link(l);
      l.tls.reset();
    }
  }
}

std::optional<Datagram> Paths::receive_datagram(Datagram d, Instant now) {
  note_time(now);
  // Consumes a datagram only while the probe is open and the id matches. Anything else, including
  // other traffic from the same server, is returned to the caller.
  if (probe_server && d.from == *probe_server && probe_due) {
    auto v = proto::parse_stun(d.data);
    if (v && v->transaction_id == probe_id) {
      // An error answer ends the probe as well, leaving the public address unknown.
      probe_due.reset();
      if (v->cls() == proto::StunClass::Success) {
        if (auto mapped = proto::find_xor_address(*v, proto::stun_attr::kXorMappedAddress)) {
          public_address = *mapped;
          probe_rtt = now - probe_started;
          // If the mapped address equals the local one there is no translation in between, and the
          // Host candidate already covers it.
          if (offer_direct &&
              (mapped->ip != local_address.ip || mapped->port != local_address.port)) {
            add_candidate(LocalCandidate{CandidateKind::ServerReflexive, *mapped, local_address});
          }
        }
      }
      return std::nullopt;
    }
  }
  return d;
}

std::optional<RelayedDatagram> Paths::relay_receive(RelayLink& link, proto::ByteView bytes,
                                                    Instant now) {
  auto got = link.turn.turn_receive(bytes, now);
  // Runs even when no peer data came out, since the bytes may have queued replies or events. It
  // can also close this very link, which is why relayed is tested afterwards.
  process_relay_events(now);
  if (got && link.turn.relayed) {
    return RelayedDatagram{std::move(got->second), got->first, now, *link.turn.relayed};
  }
  return std::nullopt;
}

std::optional<RelayedDatagram> Paths::handle_relay_input(RelayInput input, Instant now) {
  note_time(now);
  if (auto* d = std::get_if<Datagram>(&input)) {
    // Only the relay's own address speaks for a UDP link: anything else on the relay socket
    // is not the relay's and is dropped.
    for (auto& link : links) {
      if (!link.tls && link.server && *link.server == d->from) {
        return relay_receive(link, d->data, now);
      }
    }
    return std::nullopt;
  }
  auto& ev = std::get<RelayTlsEvent>(input);
  auto* link = link_of(RelayTransport::Tls443);
  if (!link) return std::nullopt;
  return std::visit(Overloaded{
                        [&](RelayTlsEvent::Up&) -> std::optional<RelayedDatagram> {
                          // Has no effect if the link was closed before the connection came up,
                          // since turn_start acts only on a new client.
                          link->turn.turn_start(now);
                          process_relay_events(now);
                          return std::nullopt;
                        },
                        [&](RelayTlsEvent::Data& data) -> std::optional<RelayedDatagram> {
                          return relay_receive(*link, data.bytes, now);
                        },
                        [&](RelayTlsEvent::Down& down) -> std::optional<RelayedDatagram> {
                          // Set directly because the close below raises no event. After the reset
                          // the link has neither a stream nor a UDP server, so the release queued
                          // by the close is discarded.
                          if (std::holds_alternative<RelayStatus::Pending>(link->status.kind)) {
                            link->status.kind.emplace<RelayStatus::Failed>(
                                RelayStatus::Failed{std::move(down.text)});
                          }
                          link->turn.close_turn_client(now);
                          link->tls.reset();
                          process_relay_events(now);
                          return std::nullopt;
                        },
                    },
                    ev.kind);
}

void Paths::send_transmit(const SocketAddress& source, const SocketAddress& destination,
                          proto::ByteView data, Instant now) {
  note_time(now);
  // The source address chooses the way out: a live relayed address goes through its own TURN
  // client. turn_send only queues, hence the flush before returning.
  for (auto& link : links) {
    if (link.turn.relayed && *link.turn.relayed == source) {
      link.turn.turn_send(destination, data, now);
      flush_relay_link(link);
      return;
    }
  }
  // From a relayed address that is gone: the datagram belongs to that relay and nowhere else.
  for (const auto& link : links) {
    if (std::find(link.held_relayed.begin(), link.held_relayed.end(), source) !=
        link.held_relayed.end()) {
      return;
    }
  }
  socket.send_to(destination, data);
}

void Paths::permit_remote_candidate(const RemoteCandidate& c, Instant now) {
  note_time(now);
  // Recorded before the private-address check, because path naming needs the kind of every remote
  // candidate.
  remote_kinds[c.address] = c.kind;
  const auto& ip = c.address.ip;
  if (is_private_ip(ip)) return;
  // Compared by IP alone, as permissions ignore ports: a second candidate on another port needs no
  // new request. The list also serves links opened later.
  if (std::find(permitted.begin(), permitted.end(), ip) != permitted.end()) return;
  permitted.push_back(ip);
  for (auto& l : links) l.turn.turn_permit(ip, now);
  process_relay_events(now);
}

std::optional<Instant> Paths::next_paths_deadline() const {
  std::optional<Instant> best;
  auto take = [&](const std::optional<Instant>& t) {
    if (t && (!best || *t < *best)) best = t;
  };
  take(probe_due);
  // The resolver thread wakes nobody, so its result is polled for, counting from the latest
  // instant seen and no later than the limit.
  if (resolving_) take(std::min(last_now_ + kResolvePoll, resolve_deadline_));
  for (const auto& l : links) {
    take(l.start_at);
    take(l.turn.turn_next_deadline());
  }
  if (policy.kind == RelayPolicy::Kind::Auto && !chosen && links_opened) {
    // The marks only make the race run at those moments; one already passed (by the latest
    // instant any call was given) has done its work.
    for (auto mark : {*links_opened + kUdp443Mark, *links_opened + kTlsMark}) {
      if (mark > last_now_) {
        take(mark);
        break;
      }
    }
  }
  return best;
}

void Paths::close_relay_links(Instant now) {
  // Once the reader is stopped, late UDP answers are no longer awaited. All clients are closed
  // first and then flushed, so the releases they queue still leave.
  note_time(now);
  stop->store(true);
  for (auto& l : links) {
    l.start_at.reset();
    l.turn.close_turn_client(now);
  }
  for (auto& l : links) flush_relay_link(l);
}

const RelayLink* Paths::own_relay(const SocketAddress& local) const {
  // Only a live allocation matches; an address whose relay has gone is no longer found.
  for (const auto& l : links) {
    if (l.turn.relayed && *l.turn.relayed == local) return &l;
  }
  return nullptr;
}

// Our own TLS relay decides the name even if the remote end is relayed too. A remote address that
// was never announced has no recorded kind and counts as not relayed.
std::string Paths::path_kind_name(const SocketAddress& local, const SocketAddress& remote) const {
  const auto* own = own_relay(local);
  if (own && own->transport == RelayTransport::Tls443) return "relay_tls";
  auto rk = remote_kinds.find(remote);
  bool remote_relayed = rk != remote_kinds.end() && rk->second == CandidateKind::Relayed;
  if (own || remote_relayed) return "relay_udp";
  return is_private_ip(remote.ip) ? "directa_local" : "directa_internet";
}

bool Paths::is_relayed_path(const SocketAddress& local, const SocketAddress& remote) const {
  auto k = path_kind_name(local, remote);
  // These strings must stay equal to the ones path_kind_name returns; a new relay kind has to be
  // added in both.
  return k == "relay_udp" || k == "relay_tls";
}

std::string Paths::describe_selected_path(const SocketAddress& local,
                                          const SocketAddress& remote) const {
  const auto* own = own_relay(local);
  auto rk = remote_kinds.find(remote);
  bool remote_relayed = rk != remote_kinds.end() && rk->second == CandidateKind::Relayed;
  if (own && remote_relayed) {
    return fmt::format("por el relay en los dos extremos (el propio por {})",
                       transport_display_name(own->transport));
  }
  if (own) return fmt::format("por el relay propio ({})", transport_display_name(own->transport));
  if (remote_relayed) return "por el relay del otro extremo";
  return is_private_ip(remote.ip) ? "directa, por la red local" : "directa, por internet";
}

std::vector<std::string> Paths::describe_paths() const {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("dirección local {}", local_address));
  if (public_address && probe_rtt) {
    lines.push_back(
        fmt::format("dirección pública {}, en {}", *public_address, ms_text(*probe_rtt)));
  } else if (probe_due || resolving_) {
    lines.push_back("dirección pública: esperando respuesta");
  } else {
    lines.push_back("dirección pública: sin respuesta del servidor por UDP 3478");
  }
  for (const auto& l : links) {
    std::string status =
        std::visit(Overloaded{
                       [&](const RelayStatus::Pending&) -> std::string {
                         return l.turn.state == TurnState::Closed ? "no ha hecho falta probarlo"
                                                                  : "esperando respuesta";
                       },
                       [&](const RelayStatus::Allocated& a) -> std::string {
                         // Without a relayed address the link did allocate but lost the race,
                         // failed or was closed since.
                         if (l.turn.relayed)
                           return fmt::format("{}, en {}", *l.turn.relayed, ms_text(a.after));
                         return fmt::format("respondió en {}; no se usa", ms_text(a.after));
                       },
                       [&](const RelayStatus::Failed& f) -> std::string {
                         return fmt::format("no: {}", f.text);
                       },
                   },
                   l.status.kind);
    // The offered mark appears only under Auto, the one policy that sets chosen.
    lines.push_back(fmt::format("relay por {}: {}{}", transport_display_name(l.transport), status,
                                chosen && *chosen == l.transport ? " (ofrecido)" : ""));
  }
  return lines;
}

}  // namespace tarvix::core
