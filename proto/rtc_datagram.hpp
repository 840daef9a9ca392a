// How a received UDP datagram is handed to one WebRTC session: the classification by first
// byte (RFC 7983) and the small interface that a session of the WebRTC layer implements.
// The network paths (core/) decide which datagrams are theirs and offer the rest to the
// sessions one by one through this interface; the session says whether it is its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "proto/socket_address.hpp"
#include "proto/stun.hpp"

namespace tarvix::proto {

enum class DatagramKind : std::uint8_t { Stun, Dtls, RtpRtcp };

// First byte 0-3: STUN; 20-63: DTLS; 128-191: RTP or RTCP. Empty or anything else: none.
std::optional<DatagramKind> classify_datagram(ByteView bytes);

// One received datagram as the session sees it. The protocol is always UDP.
struct ReceivedDatagram {
  std::chrono::steady_clock::time_point at;  // arrival, as the reader thread took it
  SocketAddress source;
  SocketAddress destination;  // the main socket's local address, or the relayed address
  DatagramKind kind = DatagramKind::Stun;
  ByteView contents;  // valid during the call only
};

// Implemented by the WebRTC layer's session. Both calls run on the session's owner thread.
class RtcDatagramSession {
 public:
  virtual ~RtcDatagramSession() = default;
  // Whether the input is this session's: a STUN request whose USERNAME starts with this
  // session's local ICE user fragment followed by ':', a STUN response or error whose
  // transaction id is one of this session's open checks, DTLS or RTP/RTCP of its own
  // connection and streams. Nothing may change here.
  virtual bool accepts_datagram(const ReceivedDatagram& input) const = 0;
  // Processes an accepted input at once; a text when the session failed on it.
  virtual std::expected<void, std::string> handle_datagram(const ReceivedDatagram& input) = 0;
};

}  // namespace tarvix::proto
