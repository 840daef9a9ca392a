/*
 * Finds and keeps a working UDP path between two peers by ICE connectivity checks. Local and
 * remote candidates are combined into pairs; timeouts send paced checks on them, and incoming STUN
 * messages answer the peer or settle our own checks. The controlling side nominates the best pair
 * that answered, and the controlled side follows the nomination. Once a pair is selected, periodic
 * checks and noted traffic keep it alive, and silence leads to disconnected and then failed. The
 * agent does no I/O: the owner feeds in messages and time, and polls for datagrams, state changes
 * and the next deadline. Pairs and queues refer to candidates and pairs by index, so those vectors
 * may grow but must not be reordered or shrunk.
 */
#include "rtc/ice.hpp"

#include <algorithm>

#include "os/random.hpp"

namespace tarvix::rtc {
namespace {

using namespace std::chrono_literals;
namespace pr = tarvix::proto;

constexpr auto kPacing = 20ms;           // between new checks (Ta)
constexpr auto kFirstRto = 100ms;        // first retransmission of a check
constexpr int kMaxAttempts = 7;          // 100 ms doubling to 1.6 s, then steady: ~6 s in all
constexpr auto kNominationWait = 200ms;  // time for better pairs to answer before nominating
// Mean time between the checks that keep a selected pair alive.
constexpr auto kConsentInterval = 2000ms;
// Both this limit and the next count silence on the selected pair.
constexpr auto kDisconnectedAfter = 6s;
constexpr auto kFailedAfter = 30s;  // consent expiry
constexpr auto kGiveUpAfter = 10s;  // every pair failed and no new candidate since

using os::random_u64;

bool same_family(const SocketAddress& a, const SocketAddress& b) {
  return a.ip.family == b.ip.family;
}

std::chrono::milliseconds rto(int attempts) {
  // Attempt 1 waits 100 ms, attempt 5 and later 1.6 s. Seven attempts therefore take 100 + 200 +
  // 400 + 800 + 3 * 1600 = 6300 ms. The attempt number must be at least 1, as a negative shift is
  // undefined.
  return std::min<std::chrono::milliseconds>(kFirstRto * (1 << std::min(attempts - 1, 4)), 1600ms);
}

}  // namespace

std::string random_ice_text(std::size_t length) {
  static constexpr char kChars[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<std::uint8_t> r(length);
  os::random_bytes(r);
  std::string s;
  // 256 is a multiple of 64, so the remainder favours no character.
  for (auto b : r) s += kChars[b % 64];
  return s;
}

std::string_view ice_state_name(IceState s) {
  switch (s) {
    case IceState::fresh:
      return "new";
    case IceState::checking:
      return "checking";
    case IceState::connected:
      return "connected";
    case IceState::completed:
      return "completed";
    case IceState::failed:
      return "failed";
    case IceState::disconnected:
      return "disconnected";
    case IceState::closed:
      return "closed";
  }
  return "new";
}

// The tiebreaker is drawn once and kept, even if the role changes, so that repeated role conflicts
// are settled the same way.
IceAgent::IceAgent(bool controlling, std::string local_ufrag, std::string local_pwd)
    : controlling_(controlling),
      tiebreaker_(random_u64()),
      ufrag_(std::move(local_ufrag)),
      pwd_(std::move(local_pwd)) {}

void IceAgent::set_state(IceState s) {
  // Repeats are dropped, so the queue holds real changes only, and the owner sees each one even
  // when several happen in one call.
  if (s == state_) return;
  state_ = s;
  states_.push_back(s);
}

// The first call starts the agent. Candidates may be added earlier and form pairs, but no check
// goes out before this. Later calls only replace the credentials, leaving pairs and selection as
// they are.
void IceAgent::set_remote_credentials(std::string ufrag, std::string pwd, Instant now) {
  if (ufrag != remote_ufrag_ || pwd != remote_pwd_) {
    remote_ufrag_ = std::move(ufrag);
    remote_pwd_ = std::move(pwd);
  }
  if (!started_) {
    started_ = true;
    last_candidate_ = now;
    if (!pairs_.empty()) set_state(IceState::checking);
    // A due check makes next_timeout ask for an immediate wake-up.
    next_check_ = now;
  }
}

std::optional<std::size_t> IceAgent::local_index(const SocketAddress& address) const {
  // Reflexive addresses are passed over, since packets reach us at their base and never at the
  // mapped address itself.
  for (std::size_t i = 0; i < locals_.size(); ++i)
    if (locals_[i].type != CandidateType::srflx && locals_[i].address == address) return i;
  return std::nullopt;
}

// Returns the candidate when it is new and usable, so the owner knows to announce it, and nullopt
// otherwise.
std::optional<Candidate> IceAgent::add_local_candidate(Candidate c, Instant now) {
  if (!candidate_usable(c)) return std::nullopt;
  for (auto& l : locals_)
    if (l.address == c.address && l.type == c.type) return std::nullopt;  // already there
  locals_.push_back(c);
  last_candidate_ = now;
  // Server-reflexive candidates are only announced: checks go from their base (RFC 8445 6.1.2.4).
  if (c.type != CandidateType::srflx) add_pairs_for_local(locals_.size() - 1);
  if (started_ && state_ == IceState::fresh && !pairs_.empty()) set_state(IceState::checking);
  // The check timer is off once nothing is left waiting, so a new candidate has to switch it on
  // again.
  if (started_ && !next_check_) next_check_ = now;
  return c;
}

void IceAgent::add_remote_candidate(const Candidate& c, Instant now) {
  if (c.transport != "udp" || c.component != 1 || c.address.port == 0 ||
      c.address.ip.is_unspecified())
    return;
  for (auto& r : remotes_)
    if (r.address == c.address) return;
  remotes_.push_back(c);
  last_candidate_ = now;
  add_pairs_for_remote(remotes_.size() - 1);
  if (started_ && state_ == IceState::fresh && !pairs_.empty()) set_state(IceState::checking);
  if (started_ && !next_check_) next_check_ = now;
}

// The caller must not pass a reflexive candidate, as this function does not filter them.
void IceAgent::add_pairs_for_local(std::size_t li) {
  for (std::size_t ri = 0; ri < remotes_.size(); ++ri)
    if (same_family(locals_[li].address, remotes_[ri].address)) pairs_.push_back(Pair{li, ri});
}

void IceAgent::add_pairs_for_remote(std::size_t ri) {
  for (std::size_t li = 0; li < locals_.size(); ++li)
    if (locals_[li].type != CandidateType::srflx &&
        same_family(locals_[li].address, remotes_[ri].address))
      pairs_.push_back(Pair{li, ri});
}

// Both ends get the same value because the controlling side's priority always goes first.
// Controlling 10 and controlled 7 give 7 * 2^32 + 2 * 10 + 1. It is computed on demand, never
// stored, as a role change alters it.
std::uint64_t IceAgent::pair_priority(const Pair& p) const {
  std::uint64_t l = locals_[p.local].priority, r = remotes_[p.remote].priority;
  std::uint64_t g = controlling_ ? l : r, d = controlling_ ? r : l;
  return (std::min(g, d) << 32) + 2 * std::max(g, d) + (g > d ? 1 : 0);
}

// The pointer holds only until pairs_ grows; callers that add pairs must look it up again.
IceAgent::Pair* IceAgent::find_pair(const SocketAddress& local, const SocketAddress& remote) {
  for (auto& p : pairs_)
    if (locals_[p.local].address == local && remotes_[p.remote].address == remote) return &p;
  return nullptr;
}
const IceAgent::Pair* IceAgent::find_pair(const SocketAddress& local,
                                          const SocketAddress& remote) const {
  return const_cast<IceAgent*>(this)->find_pair(local, remote);
}

// Tells whether a message is meant for this agent, without verifying its integrity. Requests are
// matched by user name, answers by the transaction of a check still in flight.
bool IceAgent::accepts(const pr::StunView& msg) const {
  if (msg.method() != pr::stun_method::kBinding) return false;
  if (msg.cls() == pr::StunClass::Request) {
    auto user = pr::find_text_attribute(msg, pr::stun_attr::kUsername);
    // The colon has to follow directly: with "abcd" as our fragment, "abcd:xy" matches and
    // "abcde:xy" does not.
    return user && user->size() > ufrag_.size() && user->starts_with(ufrag_) &&
           (*user)[ufrag_.size()] == ':';
  }
  if (msg.cls() == pr::StunClass::Success || msg.cls() == pr::StunClass::Error) {
    for (auto& p : pairs_)
      if (in_flight(p) && p.tid == msg.transaction_id) return true;
  }
  return false;
}

void IceAgent::respond(const pr::StunView& req, const SocketAddress& source,
                       const SocketAddress& dest, int error) {
  auto type = error ? pr::stun_type::kBindingError : pr::stun_type::kBindingSuccess;
  auto m = pr::stun_header(type, req.transaction_id);
  if (error == pr::stun_error::kRoleConflict)
    pr::push_error_code(m, error, "Role Conflict");
  else
    pr::push_xor_address(m, pr::stun_attr::kXorMappedAddress, source);
  // Answers are keyed with our own password, as the request was. The fingerprint goes last because
  // it covers everything before it, integrity included.
  pr::push_integrity(m, pr::short_term_key(pwd_));
  pr::push_fingerprint(m);
  out_.push_back(Transmit{dest, source, std::move(m)});
}

void IceAgent::handle_stun(const pr::StunView& msg, const SocketAddress& source,
                           const SocketAddress& destination, Instant now) {
  if (state_ == IceState::closed || !accepts(msg) || !pr::check_fingerprint(msg)) return;
  if (msg.cls() == pr::StunClass::Request) {
    // Integrity comes before any change of role, pair or candidate, so an unauthenticated request
    // has no effect.
    if (!pr::check_integrity(msg, pr::short_term_key(pwd_))) return;
    auto li = local_index(destination);
    if (!li) return;  // not sent to one of our addresses
    bool they_control = pr::find_attribute(msg, pr::stun_attr::kIceControlling).has_value();
    bool they_controlled = pr::find_attribute(msg, pr::stun_attr::kIceControlled).has_value();
    // When both ends claim control, the larger tiebreaker keeps it. With ours 9 and theirs 5 we
    // answer with the conflict error and the peer has to switch; with ours 3 we switch and handle
    // the request normally.
    if (they_control && controlling_) {
      auto theirs = pr::find_u64_attribute(msg, pr::stun_attr::kIceControlling).value_or(0);
      if (tiebreaker_ >= theirs)
        return respond(msg, source, destination, pr::stun_error::kRoleConflict);
      controlling_ = false;
    } else if (they_controlled && !controlling_) {
      auto theirs = pr::find_u64_attribute(msg, pr::stun_attr::kIceControlled).value_or(0);
      // With both controlled, the larger tiebreaker takes control: the error tells the peer to do
      // so, otherwise we do.
      if (tiebreaker_ < theirs)
        return respond(msg, source, destination, pr::stun_error::kRoleConflict);
      controlling_ = true;
    }
    respond(msg, source, destination, 0);
    // A source we did not know is a peer-reflexive candidate (RFC 8445 7.3.1.3).
    Pair* p = find_pair(destination, source);
    if (!p) {
      bool known = std::any_of(remotes_.begin(), remotes_.end(),
                               [&](auto& r) { return r.address == source; });
      if (!known) {
        Candidate c;
        c.type = CandidateType::prflx;
        c.address = source;
        // The request states the priority its sender gives to a candidate discovered this way; the
        // fallback ranks lowest among peer-reflexive ones.
        c.priority = pr::find_u32_attribute(msg, pr::stun_attr::kPriority)
                         .value_or(candidate_priority(CandidateType::prflx, 0));
        c.foundation = "prflx";
        remotes_.push_back(c);
        // The new address is paired with every local candidate of its family, not just the one
        // that received the request.
        add_pairs_for_remote(remotes_.size() - 1);
      } else {
        std::size_t ri = 0;
        while (!(remotes_[ri].address == source)) ++ri;
        pairs_.push_back(Pair{*li, ri});
      }
      // Looked up again, since adding pairs may have moved the vector's storage.
      p = find_pair(destination, source);
      if (!p) return;
      if (started_ && state_ == IceState::fresh) set_state(IceState::checking);
    }
    std::size_t pi = static_cast<std::size_t>(p - pairs_.data());
    // Only an unheard pair is raised, so an earlier nomination is not lost.
    if (p->peer == PeerMark::unheard) p->peer = PeerMark::checked;
    if (pi == selected_) last_heard_ = std::max(last_heard_, now);
    bool use = pr::find_attribute(msg, pr::stun_attr::kUseCandidate).has_value();
    if (use && !controlling_) {
      p->peer = PeerMark::nominated;
      // A pair we have already verified is taken at once, even in place of another selected one.
      // Otherwise the mark waits until our own check is answered.
      if (succeeded(*p)) {
        select(*p, now);
        return;
      }
    }
    // A request shows that the path may work, so a failed pair gets a fresh start. One already
    // being checked is left to its retransmissions.
    if (p->state == PairState::waiting || p->state == PairState::failed) {
      p->state = PairState::waiting;
      p->attempts = 0;
      if (std::find(triggered_.begin(), triggered_.end(), pi) == triggered_.end())
        triggered_.push_back(pi);
      // The triggered check does not wait for the rest of the pacing interval.
      if (!next_check_ || *next_check_ > now) next_check_ = now;
    }
    return;
  }
  // An answer to one of our checks.
  for (std::size_t i = 0; i < pairs_.size(); ++i) {
    Pair& p = pairs_[i];
    if (!(p.tid == msg.transaction_id) || !in_flight(p)) continue;
    // A forged or damaged answer leaves the check in flight, so the genuine one can still arrive.
    // The peer signs with its own password.
    if (!pr::check_integrity(msg, pr::short_term_key(remote_pwd_))) return;
    // Answers must come back on the same path (RFC 8445 7.2.5.2.1).
    if (!(remotes_[p.remote].address == source) || !(locals_[p.local].address == destination)) {
      // Only a first check fails the pair; a refresh or nomination goes on retransmitting.
      if (p.state == PairState::in_progress) p.state = PairState::failed;
      return;
    }
    if (msg.cls() == pr::StunClass::Error) {
      auto code = pr::find_error_code(msg);
      if (code && code->first == pr::stun_error::kRoleConflict) {
        // Checked again in the other role (RFC 8445 §7.2.5.1).
        controlling_ = !controlling_;
        // Zero attempts make send_check draw a new transaction id for the repeated check.
        p.state = PairState::waiting;
        p.attempts = 0;
        triggered_.push_back(i);
        next_check_ = now;
      } else {
        // A pair that has worked before falls back to succeeded; whether it is still alive is
        // judged by last_heard_.
        p.state = p.state == PairState::in_progress ? PairState::failed : PairState::succeeded;
      }
      return;
    }
    // Read before the state is overwritten below.
    const bool was_nominating = p.state == PairState::nominating;
    // The first answer starts the time allowed for better pairs to respond.
    if (p.state == PairState::in_progress && !first_success_) first_success_ = now;
    p.state = PairState::succeeded;
    if (selected_ && *selected_ == i) {
      last_heard_ = now;
      if (state_ == IceState::disconnected)
        set_state(controlling_ ? IceState::completed : IceState::connected);
    }
    // Sending a nomination is not enough for the controlling side: the pair is selected once that
    // check is answered.
    if (controlling_ && was_nominating)
      select(p, now);
    else if (!controlling_ && p.peer == PeerMark::nominated && !selected_)
      select(p, now);
    maybe_nominate(now);
    return;
  }
}

void IceAgent::select(Pair& p, Instant now) {
  // The reference must be to an element of pairs_, as its index comes from pointer arithmetic.
  std::size_t i = static_cast<std::size_t>(&p - pairs_.data());
  if (selected_ && *selected_ == i) return;
  selected_ = i;
  last_heard_ = now;
  consent_due_ = now + kConsentInterval;
  set_state(IceState::connected);
  // The controlling side queues both connected and completed; the controlled side stays at
  // connected.
  if (controlling_) set_state(IceState::completed);
}

void IceAgent::maybe_nominate(Instant now) {
  if (!controlling_ || selected_ || !first_success_) return;
  // One nomination at a time. If it runs out of attempts, its pair returns to succeeded and a
  // later call may nominate again.
  if (std::any_of(pairs_.begin(), pairs_.end(),
                  [](auto& p) { return p.state == PairState::nominating; }))
    return;
  const Pair* best = nullptr;
  for (auto& p : pairs_)
    if (succeeded(p) && (!best || pair_priority(p) > pair_priority(*best))) best = &p;
  if (!best) return;
  bool better_pending = std::any_of(pairs_.begin(), pairs_.end(), [&](auto& p) {
    return (p.state == PairState::waiting || p.state == PairState::in_progress) &&
           pair_priority(p) > pair_priority(*best);
  });
  // If a relay pair answers first while a higher host pair is still being checked, the relay is
  // nominated after 200 ms, or sooner if the host pair fails. Should the host pair answer in time,
  // it becomes the best and wins.
  if (better_pending && now - *first_success_ < kNominationWait) return;
  send_check(const_cast<Pair&>(*best), now, true);
}

void IceAgent::send_check(Pair& p, Instant now, bool nominate) {
  // Retransmissions keep their transaction id, so an answer to any earlier copy still counts.
  if (p.attempts == 0 || nominate) {
    p.tid = os::random_array<pr::StunTransactionId>();
    p.attempts = 0;
  }
  if (nominate)
    p.state = PairState::nominating;
  else if (p.state == PairState::waiting || p.state == PairState::failed)
    p.state = PairState::in_progress;
  else if (p.state == PairState::succeeded)
    p.state = PairState::refreshing;
  auto m = pr::stun_header(pr::stun_type::kBindingRequest, p.tid);
  // The receiver's fragment goes first, mirroring the test in accepts.
  pr::push_text_attribute(m, pr::stun_attr::kUsername, remote_ufrag_ + ":" + ufrag_);
  // This is the priority the peer should record if it learns our address from this check: 110 *
  // 2^24 + 65000 * 256 + 255 = 1862134015.
  pr::push_u32_attribute(m, pr::stun_attr::kPriority,
                         candidate_priority(CandidateType::prflx, 65000));
  if (controlling_) {
    pr::push_u64_attribute(m, pr::stun_attr::kIceControlling, tiebreaker_);
    // Depends on the pair's state, so retransmitted nominations carry the flag too.
    if (p.state == PairState::nominating) pr::push_attribute(m, pr::stun_attr::kUseCandidate, {});
  } else {
    pr::push_u64_attribute(m, pr::stun_attr::kIceControlled, tiebreaker_);
  }
  pr::push_integrity(m, pr::short_term_key(remote_pwd_));
  pr::push_fingerprint(m);
  // Counted before the delay is computed, so the first send waits rto(1), which is 100 ms.
  ++p.attempts;
  p.next_send = now + rto(p.attempts);
  out_.push_back(Transmit{locals_[p.local].address, remotes_[p.remote].address, std::move(m)});
}

// Does whatever is due, and calling it early does no harm. Retransmissions come first and are not
// held to the pacing that new checks obey.
void IceAgent::handle_timeout(Instant now) {
  if (!started_ || state_ == IceState::closed || state_ == IceState::failed) return;
  // Retransmissions of checks in flight.
  for (auto& p : pairs_) {
    if (!in_flight(p) || now < p.next_send) continue;
    if (p.attempts >= kMaxAttempts) {
      // Running out of attempts fails only a pair under its first check; a proven one returns to
      // succeeded.
      p.state = p.state == PairState::in_progress ? PairState::failed : PairState::succeeded;
      continue;
    }
    send_check(p, now, false);
  }
  // One new check per pacing interval: triggered first, then the best waiting pair.
  if (next_check_ && now >= *next_check_) {
    // Stays unset when nothing is waiting, so an idle agent does not keep waking its owner.
    next_check_.reset();
    Pair* next = nullptr;
    while (!triggered_.empty() && !next) {
      auto i = triggered_.front();
      triggered_.pop_front();
      // A queued pair may have been checked since it was added; such entries are skipped.
      if (pairs_[i].state == PairState::waiting) next = &pairs_[i];
    }
    if (!next)
      for (auto& p : pairs_)
        if (p.state == PairState::waiting && (!next || pair_priority(p) > pair_priority(*next)))
          next = &p;
    if (next) {
      send_check(*next, now, false);
      next_check_ = now + kPacing;
    }
  }
  maybe_nominate(now);
  if (selected_) {
    Pair& s = pairs_[*selected_];
    if (now >= consent_due_) {
      // Randomised a little, as RFC 7675 asks, so both ends do not fall into step.
      auto jitter = std::chrono::milliseconds(static_cast<int>(random_u64() % 800)) - 400ms;
      consent_due_ = now + kConsentInterval + jitter;
      // A check already in flight serves the same purpose through its retransmissions.
      if (!in_flight(s)) send_check(s, now, false);
    }
    // The longer limit is tested first, because a silence of 30 s also exceeds 6 s.
    if (now - last_heard_ > kFailedAfter) {
      set_state(IceState::failed);
      return;
    }
    if (now - last_heard_ > kDisconnectedAfter) set_state(IceState::disconnected);
  } else if (!pairs_.empty() && now - last_candidate_ > kGiveUpAfter &&
             std::all_of(pairs_.begin(), pairs_.end(),
                         [](auto& p) { return p.state == PairState::failed; })) {
    set_state(IceState::failed);
  }
}

std::optional<Instant> IceAgent::next_timeout() const {
  if (!started_ || state_ == IceState::closed || state_ == IceState::failed) return std::nullopt;
  std::optional<Instant> t = next_check_;
  auto take = [&](Instant x) {
    if (!t || x < *t) t = x;
  };
  for (auto& p : pairs_)
    if (in_flight(p)) take(p.next_send);
  // Each deadline below is one that handle_timeout acts on once it has passed; one whose
  // action already happened (or waits on a check in flight) is not given again, else the
  // owner would be woken at once, over and over.
  const bool nominating = std::any_of(pairs_.begin(), pairs_.end(),
                                      [](auto& p) { return p.state == PairState::nominating; });
  if (first_success_ && !selected_ && controlling_ && !nominating)
    take(*first_success_ + kNominationWait);
  if (selected_) {
    take(consent_due_);
    // The extra millisecond matters because handle_timeout compares with a strict "greater than":
    // woken exactly at the limit it would do nothing, and the same deadline would come back.
    take(last_heard_ + (state_ == IceState::disconnected ? kFailedAfter : kDisconnectedAfter) +
         1ms);
  } else if (!pairs_.empty() && std::all_of(pairs_.begin(), pairs_.end(),
                                            [](auto& p) { return p.state == PairState::failed; })) {
    take(last_candidate_ + kGiveUpAfter + 1ms);
  }
  return t;
}

bool IceAgent::knows_path(const SocketAddress& source, const SocketAddress& destination) const {
  // The arguments swap places: for received traffic the destination is our local address.
  const Pair* p = find_pair(destination, source);
  return p &&
         (succeeded(*p) || p->peer != PeerMark::unheard || (selected_ && &pairs_[*selected_] == p));
}

void IceAgent::note_traffic(const SocketAddress& source, const SocketAddress& destination,
                            Instant now) {
  if (!selected_) return;
  auto& s = pairs_[*selected_];
  if (locals_[s.local].address == destination && remotes_[s.remote].address == source)
    last_heard_ = std::max(last_heard_, now);
}

std::optional<Transmit> IceAgent::poll_transmit() {
  if (out_.empty()) return std::nullopt;
  auto t = std::move(out_.front());
  out_.pop_front();
  return t;
}

std::optional<IceState> IceAgent::poll_state() {
  if (states_.empty()) return std::nullopt;
  auto s = states_.front();
  states_.pop_front();
  return s;
}

std::optional<IcePath> IceAgent::selected() const {
  if (!selected_) return std::nullopt;
  auto& p = pairs_[*selected_];
  return IcePath{locals_[p.local].address, remotes_[p.remote].address};
}

// Before a pair is selected this offers the best one that has answered, so sending can begin
// during nomination. That path may change from call to call.
std::optional<IcePath> IceAgent::send_path() const {
  if (selected_) return selected();
  const Pair* best = nullptr;
  for (auto& p : pairs_)
    if (succeeded(p) && (!best || pair_priority(p) > pair_priority(*best))) best = &p;
  if (!best) return std::nullopt;
  return IcePath{locals_[best->local].address, remotes_[best->remote].address};
}

void IceAgent::close() {
  // The closed state is still delivered by poll_state, while unsent datagrams are dropped. Later
  // messages and timeouts are ignored.
  set_state(IceState::closed);
  out_.clear();
}

}  // namespace tarvix::rtc
