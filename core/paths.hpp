// The network paths of one owner (the host thread, or a viewer session per attempt): the main
// UDP socket, the public-address probe, the relay links with their TURN clients, the local
// candidates for the WebRTC stack, the traffic both ways and the path diagnostics.
// Everything here belongs to the owner thread; time is always passed in.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/relay_tls.hpp"
#include "core/turn_client.hpp"
#include "core/udp.hpp"

namespace tarvix::core {

enum class RelayTransport : std::uint8_t { Udp3478, Udp443, Tls443 };
// "UDP 3478", "UDP 443", "TLS 443".
std::string_view transport_display_name(RelayTransport transport);

// The "--relay" setting.
struct RelayPolicy {
  enum class Kind : std::uint8_t { Auto, One, All, None };
  Kind kind = Kind::Auto;
  RelayTransport one = RelayTransport::Udp3478;  // for One

  static RelayPolicy automatic() { return {}; }
  static RelayPolicy only(RelayTransport t) { return {Kind::One, t}; }
  static RelayPolicy all() { return {Kind::All, RelayTransport::Udp3478}; }
  static RelayPolicy none() { return {Kind::None, RelayTransport::Udp3478}; }
  bool operator==(const RelayPolicy&) const = default;
};
// "udp3478"/"udp", "udp443", "tls443"/"tls", "todos", "ninguno"; else "relay desconocido: {}".
std::expected<RelayPolicy, std::string> parse_relay_policy(std::string_view value);

struct RelayStatus {
  struct Pending {
    bool operator==(const Pending&) const = default;
  };
  struct Allocated {
    Duration after{};  // from the opening of the links to the allocation
    bool operator==(const Allocated&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Pending, Allocated, Failed> kind;
  bool operator==(const RelayStatus&) const = default;
};

struct RelayLink {
  TurnClient turn;
  RelayStatus status;
  std::optional<Instant> start_at;
  std::optional<SocketAddress> server;
  std::optional<RelayTlsHandle> tls;
  RelayTransport transport = RelayTransport::Udp3478;
  // Every relayed address this link has held: the WebRTC stack may still send from one after
  // the allocation is gone, and such a datagram must not leave by the direct socket.
  std::vector<SocketAddress> held_relayed;
};

// The relay credentials the server hands out (its relay host name, user name and password).
struct RelayCredentials {
  std::string relay;
  std::string username;
  std::string password;
  std::int64_t expires = 0;
};

enum class CandidateKind : std::uint8_t { Host, ServerReflexive, PeerReflexive, Relayed };

struct LocalCandidate {
  CandidateKind kind = CandidateKind::Host;
  SocketAddress address;
  std::optional<SocketAddress> base;  // server-reflexive and relayed: the local address
  bool operator==(const LocalCandidate&) const = default;
};

struct RemoteCandidate {
  SocketAddress address;
  CandidateKind kind = CandidateKind::Host;
};

// A datagram that came through a relay: presented to the WebRTC stack as received on the
// link's relayed address.
struct RelayedDatagram {
  proto::Bytes data;
  SocketAddress source;
  Instant at;
  SocketAddress destination;
};

// IPv4 10/8, 127/8, 100.64/10, 169.254/16, 172.16/12, 192.168/16; IPv6 ::1, fc00::/7, fe80::/10.
bool is_private_ip(const IpAddress& ip);
// The WebRTC stack's test of a candidate: no unspecified, broadcast, multicast or IPv4
// link-local address, and address and base of one family.
bool candidate_usable(const LocalCandidate& candidate);

// What the paths reach the outside world through; tests give their own.
struct PathsEnvironment {
  // Name resolution: every address of the name, with the port.
  std::function<std::vector<SocketAddress>(const std::string& host, std::uint16_t port)> resolve;
  // Starts a relay link over TLS.
  std::function<RelayTlsHandle(const std::string& host, std::uint16_t port, RelayPost post)>
      spawn_tls;
  // The system's resolver may wait on a slow name server: a relay name (not an address) is then
  // resolved on a thread of its own, so that the owner's thread never waits for it, and an
  // answer that takes longer than `resolve_limit` counts as none.
  bool resolve_off_thread = false;
  Duration resolve_limit = std::chrono::seconds(5);
  std::uint16_t udp_port = 3478;  // of the probe and the first UDP link
  std::uint16_t udp443_port = 443;
  std::uint16_t tls_port = 443;

  static PathsEnvironment system();
};

// Name resolution through the system resolver.
std::vector<SocketAddress> resolve_host(const std::string& host, std::uint16_t port);

// How often the owner looks for the answer of a name resolved off its thread.
inline constexpr Duration kResolvePoll = std::chrono::milliseconds(10);
inline constexpr Duration kUdp443HeadStart = std::chrono::milliseconds(300);
inline constexpr Duration kUdp443Mark = std::chrono::milliseconds(600);
inline constexpr Duration kTlsMark = std::chrono::seconds(1);

class Paths {
 public:
  static Paths open_paths(UdpSocket socket, SocketAddress local_address, RelayCredentials ice,
                          bool offer_direct, RelayPolicy policy, Instant now,
                          PathsEnvironment env = PathsEnvironment::system());
  Paths(Paths&&) = default;
  Paths& operator=(Paths&&) = default;
  ~Paths();

  // Opens the relay links once (the relay socket and its reader, then the links by policy).
  void open_relay_links(RelayPost post, Instant now);
  template <typename Sender, typename Wrap>
  void open_relay_links(const Sender& sender, Wrap wrap, Instant now) {
    open_relay_links(relay_post(sender, wrap), now);
  }

  void paths_on_timer(Instant now);
  std::optional<Instant> next_paths_deadline() const;
  // A datagram of the main socket; what comes back goes to the WebRTC stack as received on
  // local_address.
  std::optional<Datagram> receive_datagram(Datagram datagram, Instant now);
  std::optional<RelayedDatagram> handle_relay_input(RelayInput input, Instant now);
  // A datagram the WebRTC stack sends from `source` (the local candidate address it chose).
  void send_transmit(const SocketAddress& source, const SocketAddress& destination,
                     proto::ByteView data, Instant now);
  void permit_remote_candidate(const RemoteCandidate& candidate, Instant now);
  void close_relay_links(Instant now);

  // "directa_local", "directa_internet", "relay_udp", "relay_tls".
  std::string path_kind_name(const SocketAddress& local, const SocketAddress& remote) const;
  bool is_relayed_path(const SocketAddress& local, const SocketAddress& remote) const;
  std::string describe_selected_path(const SocketAddress& local, const SocketAddress& remote) const;
  std::vector<std::string> describe_paths() const;

  // The main socket, for the owner's reader (duplicate it).
  const UdpSocket& main_socket() const { return socket; }
  const StopFlag& stop_flag() const { return stop; }

  RelayCredentials ice;
  std::vector<RelayLink> links;
  std::vector<LocalCandidate> candidates;
  std::vector<IpAddress> permitted;
  Instant probe_started;
  std::optional<Instant> links_opened;
  proto::StunTransactionId probe_id{};
  std::uint32_t probe_attempts = 0;
  std::optional<Instant> probe_due;
  std::optional<SocketAddress> public_address;
  std::optional<Duration> probe_rtt;
  SocketAddress local_address;
  std::optional<SocketAddress> probe_server;
  UdpSocket socket;
  std::map<SocketAddress, CandidateKind> remote_kinds;
  StopFlag stop;
  std::optional<UdpSocket> relay_socket;
  bool offer_direct = true;
  RelayPolicy policy;
  std::optional<RelayTransport> chosen;

 private:
  Paths() = default;
  void add_candidate(LocalCandidate c);
  void process_relay_events(Instant now);
  void flush_relay_link(RelayLink& link);
  std::optional<RelayedDatagram> relay_receive(RelayLink& link, proto::ByteView bytes, Instant now);
  RelayLink* link_of(RelayTransport transport);
  const RelayLink* own_relay(const SocketAddress& local) const;

  void note_time(Instant now) { last_now_ = std::max(last_now_, now); }
  // The relay's addresses are known (empty when the name did not resolve): the probe and the
  // UDP links may begin.
  void take_relay_addresses(const std::vector<SocketAddress>& addresses, Instant now);
  void settle_resolution(Instant now);

  struct Resolution {
    std::mutex mutex;
    std::optional<std::vector<SocketAddress>> addresses;
  };
  PathsEnvironment env_;
  // A resolution under way on its own thread, and when it stops counting.
  std::shared_ptr<Resolution> resolving_;
  Instant resolve_deadline_{};
  Instant last_now_{};
};

}  // namespace tarvix::core
