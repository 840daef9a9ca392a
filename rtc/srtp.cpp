/*
 * Turns a protection profile and two keys into a pair of libsrtp sessions and runs RTP and RTCP
 * packets through them in place. `create` checks the profile and key lengths, then builds an
 * outbound context from the local key and an inbound one from the remote. The protect and
 * unprotect methods hand their context and libsrtp function to `run`, which does the buffer work.
 * The contexts hold the replay state, so a direction's packets must keep using the same transport.
 */
#include "rtc/srtp.hpp"

#include <srtp2/srtp.h>

#include <fmt/format.h>

#include <climits>
#include <cstring>
#include <mutex>

namespace tarvix::rtc {
namespace {

// libsrtp keeps process-wide tables; it is set up once and never shut down.
bool library_ready() {
  // Concurrent first calls wait for one srtp_init; a failed start is remembered, not retried, so
  // each later `create` fails too.
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = srtp_init() == srtp_err_status_ok; });
  return ok;
}

std::string status_text(srtp_err_status_t s) {
  switch (s) {
    case srtp_err_status_auth_fail:
      return "la autenticación del paquete SRTP no cuadra";
    case srtp_err_status_replay_fail:
    case srtp_err_status_replay_old:
      return "paquete SRTP repetido o demasiado antiguo";
    case srtp_err_status_bad_param:
      return "paquete SRTP mal formado";
    default:
      return fmt::format("error SRTP {}", static_cast<int>(s));
  }
}

}  // namespace

struct SrtpTransport::Context {
  srtp_t session = nullptr;
  ~Context() {
    if (session) srtp_dealloc(session);
  }
};

SrtpKeyShape srtp_key_shape(std::uint16_t profile) {
  switch (profile) {
    case srtp_aes128_cm_sha1_80:
      return {16, 14};
    case srtp_aead_aes_128_gcm:
      return {16, 12};
    default:
      return {};
  }
}

std::expected<SrtpTransport, std::string> SrtpTransport::create(std::uint16_t profile,
                                                                ByteView local, ByteView remote) {
  if (!library_ready()) return std::unexpected("libsrtp no ha podido arrancar");
  SrtpKeyShape shape = srtp_key_shape(profile);
  if (shape.key == 0) return std::unexpected(fmt::format("perfil SRTP {} no admitido", profile));
  // Key and salt come as one string: 16 + 14 = 30 bytes for the AES-CM profile, 16 + 12 = 28 for
  // GCM.
  if (local.size() != shape.key + shape.salt || remote.size() != shape.key + shape.salt)
    return std::unexpected("las claves SRTP no tienen la longitud del perfil");
  SrtpTransport t;
  t.profile_ = profile;
  auto make = [&](ByteView key, srtp_ssrc_type_t direction,
                  std::unique_ptr<Context>& out) -> std::expected<void, std::string> {
    srtp_policy_t policy;
    // srtp_create follows the policy's `next` pointer and reads optional fields, so whatever is
    // not set below must be zero.
    std::memset(&policy, 0, sizeof policy);
    if (profile == srtp_aead_aes_128_gcm) {
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtp);
      srtp_crypto_policy_set_aes_gcm_128_16_auth(&policy.rtcp);
    } else {
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
      srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    }
    // A wildcard direction lets one key serve whatever SSRCs turn up; libsrtp sets up a stream for
    // each at its first packet.
    policy.ssrc.type = direction;
    Bytes copy(key.begin(), key.end());  // libsrtp copies the key during create
    policy.key = copy.data();
    // Video bursts of a key frame can arrive well out of order; the window covers them.
    policy.window_size = 1024;
    // Protecting one packet index twice would reuse keystream, so libsrtp has to refuse it.
    policy.allow_repeat_tx = 0;
    out = std::make_unique<Context>();
    srtp_err_status_t s = srtp_create(&out->session, &policy);
    std::memset(copy.data(), 0, copy.size());
    if (s != srtp_err_status_ok) {
      out->session = nullptr;
      return std::unexpected(
          fmt::format("libsrtp no ha aceptado las claves ({})", static_cast<int>(s)));
    }
    return {};
  };
  if (auto r = make(local, ssrc_any_outbound, t.send_); !r) return std::unexpected(r.error());
  if (auto r = make(remote, ssrc_any_inbound, t.receive_); !r) return std::unexpected(r.error());
  return t;
}

// Defaulted here because unique_ptr needs the complete Context to delete it. A moved-from
// transport has null contexts and must not be given packets.
SrtpTransport::SrtpTransport(SrtpTransport&&) noexcept = default;
SrtpTransport& SrtpTransport::operator=(SrtpTransport&&) noexcept = default;
SrtpTransport::~SrtpTransport() = default;

namespace {

using Step = srtp_err_status_t (*)(srtp_t, void*, int*);

std::expected<void, std::string> run(srtp_t session, Bytes& packet, Step step, bool grows,
                                     std::size_t least) {
  if (packet.size() < least) return std::unexpected("paquete demasiado corto para SRTP");
  if (packet.size() > INT_MAX - SRTP_MAX_TRAILER_LEN - 4)
    return std::unexpected("paquete demasiado largo para SRTP");
  std::size_t plain = packet.size();
  // libsrtp writes the tag (and the SRTCP index) past the end it is given.
  if (grows) packet.resize(plain + SRTP_MAX_TRAILER_LEN + 4);
  // `len` goes in as the packet's length and comes back as the result's: with the 10-byte AES-CM
  // tag, a 100-byte RTP packet becomes 110.
  int len = static_cast<int>(plain);
  srtp_err_status_t s = step(session, packet.data(), &len);
  if (s != srtp_err_status_ok) {
    // Takes back the added room; the bytes may already have changed in place, so a failed packet
    // cannot be tried again.
    packet.resize(plain);
    return std::unexpected(status_text(s));
  }
  packet.resize(static_cast<std::size_t>(len));
  return {};
}

}  // namespace

// 12 bytes is the fixed RTP header; the RTCP calls need 8, the common header with the sender's
// SSRC.
std::expected<void, std::string> SrtpTransport::protect_rtp(Bytes& packet) {
  return run(send_->session, packet, srtp_protect, true, 12);
}
std::expected<void, std::string> SrtpTransport::protect_rtcp(Bytes& packet) {
  return run(send_->session, packet, srtp_protect_rtcp, true, 8);
}
std::expected<void, std::string> SrtpTransport::unprotect_rtp(Bytes& packet) {
  return run(receive_->session, packet, srtp_unprotect, false, 12);
}
std::expected<void, std::string> SrtpTransport::unprotect_rtcp(Bytes& packet) {
  return run(receive_->session, packet, srtp_unprotect_rtcp, false, 8);
}

}  // namespace tarvix::rtc
