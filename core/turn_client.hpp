// The system's own TURN client (RFC 5766): a state machine with no I/O. The owner (the network
// paths) feeds it received messages, data to send, permissions and the timer, always with the
// current monotonic instant, and takes what it queued in `outgoing` and `events` after each call.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "os/clock.hpp"
#include "proto/socket_address.hpp"
#include "proto/stun.hpp"

namespace tarvix::core {

using Duration = Clock::duration;
using proto::Bytes;
using proto::IpAddress;
using proto::SocketAddress;

struct TurnRequest {
  struct Allocate {
    bool operator==(const Allocate&) const = default;
  };
  struct Refresh {
    std::uint32_t lifetime = 0;
    bool operator==(const Refresh&) const = default;
  };
  struct CreatePermission {
    IpAddress peer;
    bool operator==(const CreatePermission&) const = default;
  };
  struct ChannelBind {
    SocketAddress peer;
    std::uint16_t number = 0;
    bool operator==(const ChannelBind&) const = default;
  };
  std::variant<Allocate, Refresh, CreatePermission, ChannelBind> kind;
  bool operator==(const TurnRequest&) const = default;
};

struct TurnEvent {
  struct Allocated {
    SocketAddress relayed;
    bool operator==(const Allocated&) const = default;
  };
  struct Failed {
    std::string text;
    bool operator==(const Failed&) const = default;
  };
  std::variant<Allocated, Failed> kind;
  bool operator==(const TurnEvent&) const = default;
};

enum class TurnState : std::uint8_t { New = 0, Allocating = 1, Allocated = 2, Closed = 3 };

struct TurnChannel {
  std::uint16_t number = 0;
  std::optional<Instant> refresh_at;
  bool bound = false;
  // When the relay's binding lapses unless a ChannelBind succeeds again (bound channels only).
  std::optional<Instant> expires_at;
};

struct TurnTransaction {
  Bytes request;  // kept whole for retransmission
  Instant deadline;
  TurnRequest kind;
  proto::StunTransactionId id{};
  std::uint32_t attempts = 1;
  // The key the request was signed with; none for a request sent without credentials. A
  // response to a signed request counts only with a valid MESSAGE-INTEGRITY under this key.
  std::optional<std::array<std::uint8_t, 16>> signed_with;
  // How many stale-nonce answers led to this request; bounded so that a relay that keeps
  // refusing its own nonces cannot keep the client sending for ever.
  std::uint32_t stale_nonces = 0;
};

// Timing of the client.
inline constexpr Duration kTurnFirstDeadlineUdp = std::chrono::milliseconds(250);
inline constexpr Duration kTurnFirstDeadlineTls = std::chrono::seconds(5);
inline constexpr std::uint32_t kTurnSendsUdp = 5;
inline constexpr std::uint32_t kTurnRefreshLifetime = 600;
inline constexpr Duration kTurnPermissionRefresh = std::chrono::seconds(240);
inline constexpr Duration kTurnChannelRefresh = std::chrono::seconds(300);
inline constexpr std::uint32_t kTurnSendsBeforeChannel = 4;
// A permission that failed or timed out is asked for again after this pause.
inline constexpr Duration kTurnPermissionRetry = std::chrono::seconds(5);
// A relay keeps a channel binding this long after its last success (RFC 5766).
inline constexpr Duration kTurnChannelLifetime = std::chrono::seconds(600);
// A ChannelBind that timed out is sent again after this pause.
inline constexpr Duration kTurnChannelRetry = std::chrono::seconds(5);
// Consecutive 438 answers to one request before it counts as refused.
inline constexpr std::uint32_t kTurnMaxStaleNonces = 3;

class TurnClient {
 public:
  TurnClient(std::string username, std::string password, bool reliable);

  void turn_start(Instant now);
  void turn_send_request(const TurnRequest& request, Instant now);
  std::optional<std::pair<SocketAddress, Bytes>> turn_receive(proto::ByteView bytes, Instant now);
  void turn_send(const SocketAddress& peer, proto::ByteView data, Instant now);
  void turn_permit(const IpAddress& peer, Instant now);
  void turn_on_timer(Instant now);
  std::optional<Instant> turn_next_deadline() const;
  void close_turn_client(Instant now);
  void turn_fail(std::string text);

  // Takes everything queued so far.
  std::vector<Bytes> take_outgoing();
  std::vector<TurnEvent> take_events();

  std::string username;
  std::string password;
  bool reliable = false;
  TurnState state = TurnState::New;
  std::optional<std::string> realm;
  std::optional<std::string> nonce;
  bool authenticated = false;
  std::array<std::uint8_t, 16> key{};
  std::optional<SocketAddress> relayed;
  std::optional<Instant> refresh_at;
  std::map<IpAddress, std::optional<Instant>> permissions;
  std::map<SocketAddress, TurnChannel> channels;
  std::map<SocketAddress, std::uint32_t> send_counts;
  std::uint16_t next_channel = 0x4000;
  std::vector<TurnTransaction> transactions;
  std::deque<Bytes> outgoing;
  std::deque<TurnEvent> events;
  std::vector<IpAddress> pending_permits;

 private:
  void send_request(const TurnRequest& request, Instant now, std::uint32_t stale_nonces);
  void on_success(const TurnTransaction& t, const proto::StunView& v, Instant now);
  void on_error(const TurnTransaction& t, const proto::StunView& v, Instant now);
  void permission_failed(const IpAddress& peer, Instant now);
  void clear_allocation();
};

// Failure texts of the client.
inline constexpr char kTurnNoAnswer[] = "el relay no responde";
inline constexpr char kTurnNoAddress[] = "el relay no ha dado dirección";

}  // namespace tarvix::core
