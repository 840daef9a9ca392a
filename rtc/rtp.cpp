/*
 * Reads and writes the fixed RTP header and finds the payload behind its optional parts.
 * `parse_rtp` copies no payload, so its view is valid only as long as the datagram's bytes.
 */
#include "rtc/rtp.hpp"

namespace tarvix::rtc {

std::optional<RtpView> parse_rtp(ByteView p) {
  if (p.size() < kRtpHeaderSize || (p[0] >> 6) != kRtpVersion) return std::nullopt;
  RtpView v;
  v.header.marker = (p[1] & 0x80) != 0;
  v.header.payload_type = p[1] & 0x7F;
  v.header.sequence = static_cast<std::uint16_t>(p[2] << 8 | p[3]);
  v.header.timestamp =
      std::uint32_t{p[4]} << 24 | std::uint32_t{p[5]} << 16 | std::uint32_t{p[6]} << 8 | p[7];
  v.header.ssrc =
      std::uint32_t{p[8]} << 24 | std::uint32_t{p[9]} << 16 | std::uint32_t{p[10]} << 8 | p[11];
  std::size_t at = kRtpHeaderSize + 4 * std::size_t{p[0] & 0x0Fu};
  if (p[0] & 0x10) {  // header extension: skipped, we negotiate none
    if (p.size() < at + 4) return std::nullopt;
    // The extension length excludes its own 4-byte header: 2 words skip 12 bytes. This may run
    // past the packet, which the comparison with `end` catches.
    at += 4 + 4 * std::size_t(p[at + 2] << 8 | p[at + 3]);
  }
  std::size_t end = p.size();
  if (p[0] & 0x20) {
    std::size_t pad = p[end - 1];
    // The padding count includes its own byte, so 0 is invalid; the upper bound keeps `end` from
    // wrapping.
    if (pad == 0 || pad > end) return std::nullopt;
    end -= pad;
  }
  if (at > end) return std::nullopt;
  v.payload = p.subspan(at, end - at);
  return v;
}

// `o` must hold at least 12 bytes; nothing here checks it.
void write_rtp_header(const RtpHeader& h, std::span<std::uint8_t> o) {
  o[0] = kRtpVersion << 6;
  o[1] = static_cast<std::uint8_t>((h.marker ? 0x80 : 0) | (h.payload_type & 0x7F));
  o[2] = static_cast<std::uint8_t>(h.sequence >> 8);
  o[3] = static_cast<std::uint8_t>(h.sequence);
  for (int i = 0; i < 4; ++i) {
    o[4 + i] = static_cast<std::uint8_t>(h.timestamp >> (24 - 8 * i));
    o[8 + i] = static_cast<std::uint8_t>(h.ssrc >> (24 - 8 * i));
  }
}

Bytes write_rtp(const RtpHeader& header, ByteView payload) {
  Bytes out(kRtpHeaderSize + payload.size());
  write_rtp_header(header, out);
  std::copy(payload.begin(), payload.end(), out.begin() + kRtpHeaderSize);
  return out;
}

// RTCP packet types on a multiplexed port are 192 to 223 (RFC 5761 §4).
bool is_rtcp(ByteView p) {
  // RTP with the marker set and payload type 64 to 95 has the same second byte (0x80 | 64 = 192),
  // so those types would be taken for RTCP.
  return p.size() >= 2 && (p[0] >> 6) == kRtpVersion && p[1] >= 192 && p[1] <= 223;
}

}  // namespace tarvix::rtc
