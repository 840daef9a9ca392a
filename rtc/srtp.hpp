// SRTP and SRTCP (RFC 3711, RFC 7714) through libsrtp2, keyed from DTLS-SRTP (RFC 5764).
// One SrtpTransport protects what we send with our key and unprotects what we receive with
// the peer's; both directions take any SSRC, as in WebRTC.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tarvix::rtc {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// DTLS-SRTP protection profile ids (IANA registry).
inline constexpr std::uint16_t srtp_aes128_cm_sha1_80 = 0x0001;
inline constexpr std::uint16_t srtp_aead_aes_128_gcm = 0x0007;

// Master key length and salt length of a profile; {0, 0} when we do not support it.
struct SrtpKeyShape {
  std::size_t key = 0;
  std::size_t salt = 0;
};
SrtpKeyShape srtp_key_shape(std::uint16_t profile);

class SrtpTransport {
 public:
  // `local` and `remote` are master key followed by master salt, for what we send and
  // what we receive.
  static std::expected<SrtpTransport, std::string> create(std::uint16_t profile, ByteView local,
                                                          ByteView remote);
  SrtpTransport(SrtpTransport&&) noexcept;
  SrtpTransport& operator=(SrtpTransport&&) noexcept;
  ~SrtpTransport();

  // Replace the plain packet in `packet` by its protected form (it grows by the tag).
  std::expected<void, std::string> protect_rtp(Bytes& packet);
  std::expected<void, std::string> protect_rtcp(Bytes& packet);
  // Replace the protected packet by its plain form; fails on a bad tag or a replay.
  std::expected<void, std::string> unprotect_rtp(Bytes& packet);
  std::expected<void, std::string> unprotect_rtcp(Bytes& packet);

  std::uint16_t profile() const { return profile_; }

 private:
  struct Context;
  SrtpTransport() = default;
  std::uint16_t profile_ = 0;
  std::unique_ptr<Context> send_, receive_;
};

}  // namespace tarvix::rtc
