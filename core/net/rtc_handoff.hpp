// The hand-off of one received datagram to one WebRTC session.
#pragma once

#include <span>
#include <string>

#include "core/net/paths.hpp"
#include "core/net/udp.hpp"
#include "proto/rtc_datagram.hpp"
#include "rtc/candidate.hpp"

namespace tarvix::core {

struct FeedResult {
  enum class Kind : std::uint8_t { NotTaken, Taken, Failed };
  Kind kind = Kind::NotTaken;
  std::string error;  // for Failed: the session's text
  bool taken() const { return kind != Kind::NotTaken; }
};

// Offers the datagram to the session: classified by first byte, presented with its arrival
// instant, its source and `destination`; not taken when unclassified or when the session
// does not recognise it. Sends nothing.
FeedResult feed_datagram_to_rtc(proto::RtcDatagramSession& session,
                                const SocketAddress& destination, proto::ByteView data,
                                const SocketAddress& source, Instant at);
// A datagram of the main socket, presented as received on `local_address`.
FeedResult feed_datagram_to_rtc(proto::RtcDatagramSession& session,
                                const SocketAddress& local_address, const Datagram& datagram);
// A datagram that came through a relay, presented as received on its relayed address.
FeedResult feed_datagram_to_rtc(proto::RtcDatagramSession& session,
                                const RelayedDatagram& datagram);

// A local candidate of the paths as the WebRTC stack takes it; none for a peer-reflexive one,
// which only the stack itself learns.
std::optional<rtc::Candidate> to_rtc_candidate(const LocalCandidate& candidate);
// A candidate the other side sent, as the paths record it for relay permissions.
RemoteCandidate to_remote_candidate(const rtc::Candidate& candidate);

// Offers a datagram to each session in turn and stops at the first that takes it; the index of
// that session with its result, or none when no session took it.
struct OfferResult {
  std::size_t index = 0;
  FeedResult result;
};
template <typename Feed>
std::optional<OfferResult> offer_datagram_to_sessions(
    std::span<proto::RtcDatagramSession* const> sessions, Feed feed) {
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    auto r = feed(*sessions[i]);
    if (r.taken()) return OfferResult{i, std::move(r)};
  }
  return std::nullopt;
}

}  // namespace tarvix::core
