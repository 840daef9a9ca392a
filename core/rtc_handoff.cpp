/*
 * Offers received datagrams, direct or relayed, to an RTC session. The two short overloads only
 * unpack their datagram for the first one, which classifies the bytes, asks the session whether it
 * accepts them and then hands them over.
 */
#include "core/rtc_handoff.hpp"

namespace tarvix::core {

FeedResult feed_datagram_to_rtc(proto::RtcDatagramSession& session,
                                const SocketAddress& destination, proto::ByteView data,
                                const SocketAddress& source, Instant at) {
  auto kind = proto::classify_datagram(data);
  // Unclassified or unaccepted datagrams give a default result without an error; Failed is kept
  // for errors from the session itself.
  if (!kind) return {};
  proto::ReceivedDatagram input{at, source, destination, *kind, data};
  if (!session.accepts_datagram(input)) return {};
  auto r = session.handle_datagram(input);
  if (!r) return FeedResult{FeedResult::Kind::Failed, std::move(r.error())};
  return FeedResult{FeedResult::Kind::Taken, {}};
}

FeedResult feed_datagram_to_rtc(proto::RtcDatagramSession& session,
                                const SocketAddress& local_address, const Datagram& d) {
  return feed_datagram_to_rtc(session, local_address, d.data, d.from, d.at);
}

FeedResult feed_datagram_to_rtc(proto::RtcDatagramSession& session, const RelayedDatagram& d) {
  return feed_datagram_to_rtc(session, d.destination, d.data, d.source, d.at);
}

}  // namespace tarvix::core
