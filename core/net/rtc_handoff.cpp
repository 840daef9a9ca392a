/*
 * Hands received datagrams to an RTC session and converts candidates between the program's own
 * types and those of rtc. The two shorter overloads only work out the addresses and end in the
 * first one, which classifies the datagram, asks the session whether it accepts it and only then
 * lets it be handled.
 */
#include "core/net/rtc_handoff.hpp"

namespace tarvix::core {

FeedResult feed_datagram_to_rtc(proto::RtcDatagramSession& session,
                                const SocketAddress& destination, proto::ByteView data,
                                const SocketAddress& source, Instant at) {
  auto kind = proto::classify_datagram(data);
  if (!kind) return {};
  proto::ReceivedDatagram input{at, source, destination, *kind, data};
  // Asking first means that a datagram the session does not accept comes back as the default
  // result and not as Failed.
  if (!session.accepts_datagram(input)) return {};
  auto r = session.handle_datagram(input);
  if (!r) return FeedResult{FeedResult::Kind::Failed, std::move(r.error())};
  return FeedResult{FeedResult::Kind::Taken, {}};
}

FeedResult feed_datagram_to_rtc(proto::RtcDatagramSession& session,
                                const SocketAddress& local_address, const Datagram& d) {
  // The destination is the address the caller names; the datagram supplies only its sender.
  return feed_datagram_to_rtc(session, local_address, d.data, d.from, d.at);
}

FeedResult feed_datagram_to_rtc(proto::RtcDatagramSession& session, const RelayedDatagram& d) {
  return feed_datagram_to_rtc(session, d.destination, d.data, d.source, d.at);
}

std::optional<rtc::Candidate> to_rtc_candidate(const LocalCandidate& c) {
  switch (c.kind) {
    case CandidateKind::Host:
      return rtc::host_candidate(c.address);
    case CandidateKind::ServerReflexive:
      // Reflexive and relayed candidates need their base address; without one nothing is
      // converted.
      if (c.base) return rtc::server_reflexive_candidate(c.address, *c.base);
      return std::nullopt;
    case CandidateKind::Relayed:
      if (c.base) return rtc::relayed_candidate(c.address, *c.base);
      return std::nullopt;
    case CandidateKind::PeerReflexive:
      return std::nullopt;
  }
  return std::nullopt;
}

RemoteCandidate to_remote_candidate(const rtc::Candidate& c) {
  // Stays Host if the type is none of the four below. Only address and kind are carried over.
  CandidateKind kind = CandidateKind::Host;
  switch (c.type) {
    case rtc::CandidateType::host:
      kind = CandidateKind::Host;
      break;
    case rtc::CandidateType::srflx:
      kind = CandidateKind::ServerReflexive;
      break;
    case rtc::CandidateType::prflx:
      kind = CandidateKind::PeerReflexive;
      break;
    case rtc::CandidateType::relay:
      kind = CandidateKind::Relayed;
      break;
  }
  return RemoteCandidate{c.address, kind};
}

}  // namespace tarvix::core
