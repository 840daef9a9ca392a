/*
 * Sorts a datagram by its first byte alone; the remaining bytes are not looked at, not even for
 * STUN.
 */
#include "proto/rtc_datagram.hpp"

namespace tarvix::proto {

std::optional<DatagramKind> classify_datagram(ByteView bytes) {
  if (bytes.empty()) return std::nullopt;
  std::uint8_t b = bytes[0];
  if (b <= 3) return DatagramKind::Stun;
  if (b >= 20 && b <= 63) return DatagramKind::Dtls;
  if (b >= 128 && b <= 191) return DatagramKind::RtpRtcp;
  return std::nullopt;
}

}  // namespace tarvix::proto
