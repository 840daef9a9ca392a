// Server-signed texts and tickets, trusted key lists, the device key, the device proof,
// the answer signature and the resume token.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/crypto.hpp"
#include "proto/wire.hpp"

namespace tarvix::proto {

inline constexpr std::string_view DEVICE_LABEL = "tarvix-device-v1";
inline constexpr std::string_view ANSWER_LABEL = "tarvix-answer-v1";
inline constexpr std::string_view RESUME_LABEL = "tarvix-resume-v1";

// One entry of a key list: the number that signed records name and the decoded key.
struct TrustedKey {
  std::uint32_t kid = 0;
  Ed25519Public key{};
  friend bool operator==(const TrustedKey&, const TrustedKey&) = default;
};

// The first entry with that number; later entries with the same number are never used.
const TrustedKey* find_key(const std::vector<TrustedKey>& keys, std::uint32_t kid);

// The two halves of "PAYLOAD.SIGNATURE", decoded strictly; nothing on any fault.
struct SignedParts {
  ByteVector payload;
  Ed25519Signature signature{};
};
std::optional<SignedParts> split_signed_text(std::string_view text);

// --- Tickets -------------------------------------------------------------------------------

struct Ticket {
  std::uint32_t v = 0;
  std::string typ;
  std::uint32_t kid = 0;
  std::string sid;
  std::uint32_t dev = 0;
  std::uint32_t vdev = 0;
  std::uint64_t uid = 0;
  std::string uname;
  std::uint64_t oid = 0;
  std::string oname;
  std::string fp;
  std::uint64_t iat = 0;
  std::uint64_t exp = 0;
  friend bool operator==(const Ticket&, const Ticket&) = default;

  static constexpr std::string_view debug_name = "Ticket";
  static constexpr auto wire_fields() {
    using wire::required;
    return std::tuple{required("v", &Ticket::v),     required("typ", &Ticket::typ),
                      required("kid", &Ticket::kid), required("sid", &Ticket::sid),
                      required("dev", &Ticket::dev), wire::defaulted("vdev", &Ticket::vdev),
                      required("uid", &Ticket::uid), required("uname", &Ticket::uname),
                      required("oid", &Ticket::oid), required("oname", &Ticket::oname),
                      required("fp", &Ticket::fp),   required("iat", &Ticket::iat),
                      required("exp", &Ticket::exp)};
  }
};

enum class TicketError { Malformed, UnknownKey, BadSignature, Unsupported, OtherDevice, Expired };
std::string_view ticket_error_text(TicketError e);

// Seconds of grace on both ends of a ticket's validity.
inline constexpr std::uint64_t TICKET_GRACE_SECONDS = 30;

std::expected<Ticket, std::string> read_ticket(std::string_view payload);
std::expected<Ticket, TicketError> verify_ticket(std::string_view text,
                                                 const std::vector<TrustedKey>& server_keys,
                                                 std::uint32_t own_device, std::uint64_t now);

// The server's clock minus ours, clamped to the signed 64-bit range.
std::int64_t server_time_offset(std::uint64_t server_time, std::uint64_t local_unix);
// Our clock plus the offset; 0 when that is not above 0, the largest value when beyond it.
std::uint64_t server_now(std::uint64_t local_unix, std::int64_t offset);

// --- Keys and signatures -------------------------------------------------------------------

// The device's Ed25519 key: the seed (wiped when dropped) and its public key.
class DeviceKey {
 public:
  explicit DeviceKey(const Ed25519Seed& seed);
  DeviceKey(const DeviceKey& other) = default;
  DeviceKey& operator=(const DeviceKey& other) = default;
  ~DeviceKey();
  const Ed25519Seed& seed() const { return seed_; }
  const Ed25519Public& public_key() const { return public_; }
  Ed25519Signature sign(ByteView message) const { return ed25519_sign(seed_, message); }

 private:
  Ed25519Seed seed_;
  Ed25519Public public_;
};

std::string encode_public_key(const Ed25519Public& key);
// Strict base64url of exactly 32 bytes that decode to a curve point.
std::optional<Ed25519Public> parse_public_key(std::string_view text);
std::string encode_signature(const Ed25519Signature& signature);

// label, the nonce's bytes as received, the public key.
ByteVector device_proof_message(std::string_view nonce, const Ed25519Public& key);
std::string sign_device_proof(const DeviceKey& key, std::string_view nonce);

// label, then three fields each as a big-endian 32-bit length and the bytes.
ByteVector answer_transcript(std::string_view sid, std::string_view viewer_fp,
                             std::string_view answer_fp);
std::string sign_answer(const DeviceKey& key, std::string_view sid, std::string_view viewer_fp,
                        std::string_view answer_fp);
bool verify_answer(const Ed25519Public& key, std::string_view sid, std::string_view viewer_fp,
                   std::string_view answer_fp, std::string_view signature);
bool verify_signed_text(const Ed25519Public& key, ByteView message, std::string_view signature);

std::string make_resume_token(ByteView key, std::string_view message);
bool check_resume_token(ByteView key, std::string_view message, std::string_view token);

// --- Server keys ---------------------------------------------------------------------------

// The key that signs tickets of the deployment's server when no option names others. Its
// private half belongs to that server and is nowhere in this tree: tests run their own server
// with their own key and name it with --clave-servidor.
inline constexpr std::string_view BUILTIN_SERVER_KEY =
    "Cic0VnEZ5voEo6g1ZBoZrOXGDmD2N_HrHgRpAoBz0x0";
// The server key list from the (key number, key text) options in their order, or the built-in
// entry 1 when there are none; a text that is no key gives "la clave {} del servidor no es
// válida".
std::expected<std::vector<TrustedKey>, std::string> server_keys(
    const std::vector<std::pair<std::uint32_t, std::string>>& options);

}  // namespace tarvix::proto
