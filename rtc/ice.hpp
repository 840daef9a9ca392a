// ICE agent (RFC 8445, full, one component, UDP) with consent freshness (RFC 7675). No
// sockets: the owner hands in STUN datagrams with their addresses and takes datagrams out,
// each with the local address (a host base or a relayed address) to send it from.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "os/clock.hpp"
#include "proto/stun.hpp"
#include "rtc/candidate.hpp"

namespace tarvix::rtc {

enum class IceState { fresh, checking, connected, completed, failed, disconnected, closed };
std::string_view ice_state_name(IceState s);

// Random ICE user fragment (8) and password (24) from the ice-char alphabet.
std::string random_ice_text(std::size_t length);

struct Transmit {
  SocketAddress source;
  SocketAddress destination;
  std::vector<std::uint8_t> data;
};

struct IcePath {
  SocketAddress local;
  SocketAddress remote;
  bool operator==(const IcePath&) const = default;
};

class IceAgent {
 public:
  IceAgent(bool controlling, std::string local_ufrag, std::string local_pwd);

  const std::string& local_ufrag() const { return ufrag_; }
  const std::string& local_pwd() const { return pwd_; }
  void set_remote_credentials(std::string ufrag, std::string pwd, Instant now);
  bool controlling() const { return controlling_; }

  // A candidate the owner gathered; none when it cannot be used.
  std::optional<Candidate> add_local_candidate(Candidate c, Instant now);
  void add_remote_candidate(const Candidate& c, Instant now);

  // Whether a STUN message is for this agent: a request with our user name, or an answer to
  // one of our requests.
  bool accepts(const proto::StunView& msg) const;
  void handle_stun(const proto::StunView& msg, const SocketAddress& source,
                   const SocketAddress& destination, Instant now);
  // Whether non-STUN traffic between these addresses belongs to a checked path of ours.
  bool knows_path(const SocketAddress& source, const SocketAddress& destination) const;
  // Authenticated traffic (DTLS) arrived on a path: counts as a sign of life.
  void note_traffic(const SocketAddress& source, const SocketAddress& destination, Instant now);

  void handle_timeout(Instant now);
  std::optional<Instant> next_timeout() const;
  std::optional<Transmit> poll_transmit();
  std::optional<IceState> poll_state();
  IceState state() const { return state_; }
  // Where to send application data: the selected pair, else the best checked one.
  std::optional<IcePath> send_path() const;
  std::optional<IcePath> selected() const;
  void close();

 private:
  // Our checks on a pair. The last three are a pair that has succeeded, the last two with a
  // check of ours in flight on it again: for consent, or carrying USE-CANDIDATE.
  enum class PairState : std::uint8_t {
    waiting,      // to be checked (again)
    in_progress,  // our check is in flight
    failed,
    succeeded,
    refreshing,
    nominating,
  };
  // What the peer's checks said of the pair: nothing yet, an authenticated check came in on
  // it, one of them carried USE-CANDIDATE.
  enum class PeerMark : std::uint8_t { unheard, checked, nominated };
  struct Pair {
    std::size_t local;
    std::size_t remote;
    PairState state = PairState::waiting;
    PeerMark peer = PeerMark::unheard;
    proto::StunTransactionId tid{};
    int attempts = 0;
    Instant next_send{};
  };
  static bool succeeded(const Pair& p) {
    return p.state == PairState::succeeded || p.state == PairState::refreshing ||
           p.state == PairState::nominating;
  }
  static bool in_flight(const Pair& p) {
    return p.state == PairState::in_progress || p.state == PairState::refreshing ||
           p.state == PairState::nominating;
  }
  std::uint64_t pair_priority(const Pair& p) const;
  Pair* find_pair(const SocketAddress& local, const SocketAddress& remote);
  const Pair* find_pair(const SocketAddress& local, const SocketAddress& remote) const;
  std::optional<std::size_t> local_index(const SocketAddress& address) const;
  void add_pairs_for_local(std::size_t li);
  void add_pairs_for_remote(std::size_t ri);
  void send_check(Pair& p, Instant now, bool nominate);
  void respond(const proto::StunView& req, const SocketAddress& source, const SocketAddress& dest,
               int error);
  void set_state(IceState s);
  void select(Pair& p, Instant now);
  void maybe_nominate(Instant now);

  bool controlling_;
  std::uint64_t tiebreaker_;
  std::string ufrag_, pwd_, remote_ufrag_, remote_pwd_;
  std::vector<Candidate> locals_, remotes_;
  std::vector<Pair> pairs_;
  std::deque<std::size_t> triggered_;  // pair indices
  std::deque<Transmit> out_;
  std::deque<IceState> states_;
  IceState state_ = IceState::fresh;
  std::optional<std::size_t> selected_;
  std::optional<Instant> next_check_;
  std::optional<Instant> first_success_;
  Instant last_candidate_{};
  Instant consent_due_{};
  Instant last_heard_{};
  bool started_ = false;
};

}  // namespace tarvix::rtc
