// RTP fixed header (RFC 3550 §5.1): reading and writing, and the unwrapping of 16-bit
// sequence numbers and 32-bit timestamps into 64-bit counters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tarvix::rtc {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The fixed RTP header (RFC 3550 §5.1) and its version.
inline constexpr std::size_t kRtpHeaderSize = 12;
inline constexpr std::uint8_t kRtpVersion = 2;
// Media clocks: VP9 video at 90 kHz (RFC 9628), Opus at 48 kHz (RFC 7587).
inline constexpr std::uint32_t kVideoClockRate = 90000;
inline constexpr std::uint32_t kOpusClockRate = 48000;

struct RtpHeader {
  bool marker = false;
  std::uint8_t payload_type = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
};

// A parsed packet; `payload` points into the bytes given to parse_rtp, without CSRCs,
// header extension or padding.
struct RtpView {
  RtpHeader header;
  ByteView payload;
};

// None for anything that is not a well-formed RTP version 2 packet.
std::optional<RtpView> parse_rtp(ByteView packet);
// The 12-byte header (no CSRC, no extension) followed by `payload`.
Bytes write_rtp(const RtpHeader& header, ByteView payload);
// Writes the header into the first 12 bytes of `out` (which must hold them).
void write_rtp_header(const RtpHeader& header, std::span<std::uint8_t> out);

// RTCP packets share RTP's first byte; RFC 5761 tells them apart by payload types 192-223.
bool is_rtcp(ByteView packet);

// Extends wrapping counters of `Bits` bits to 64 bits, taking each value as the one closest
// to the last one seen (so late packets land before it, not one cycle ahead).
template <int Bits>
class Unwrapper {
 public:
  std::int64_t unwrap(std::uint64_t value) {
    constexpr std::int64_t cycle = std::int64_t{1} << Bits;
    value &= static_cast<std::uint64_t>(cycle - 1);
    if (!last_) {
      last_ = static_cast<std::int64_t>(value);
      return *last_;
    }
    std::int64_t base = *last_ & ~(cycle - 1);
    std::int64_t candidate = base + static_cast<std::int64_t>(value);
    if (candidate - *last_ > cycle / 2) candidate -= cycle;
    if (*last_ - candidate > cycle / 2) candidate += cycle;
    if (candidate > *last_) last_ = candidate;
    return candidate;
  }

 private:
  std::optional<std::int64_t> last_;
};

}  // namespace tarvix::rtc
