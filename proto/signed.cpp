/*
 * Builds and checks the signed texts exchanged between server, device and viewer. A ticket goes
 * from its text through splitting, JSON reading and key lookup to the signature check, and comes
 * out as a Ticket or one TicketError. Device proofs and answer signatures take the other
 * direction: a labelled byte message is assembled, signed with the DeviceKey and encoded as
 * base64url. Resume tokens use a shared key and HMAC-SHA256 in place of a key pair. The functions
 * keep no state between calls, so key lists, clocks and keys come from the caller.
 */
#include "proto/signed.hpp"

#include <limits>

#include <fmt/format.h>

#include "proto/base64.hpp"
#include "proto/num.hpp"

namespace tarvix::proto {
namespace {

std::string encode_url(ByteView bytes) {
  return base64url_encode(
      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void append(ByteVector& out, ByteView bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

// The length goes before the bytes, high byte first, so neighbouring fields cannot run together:
// "ab" then "c" gives other bytes than "a" then "bc". A text of 300 bytes starts with 00 00 01 2C.
void append_field(ByteVector& out, std::string_view text) {
  // Texts handed here come from messages and tickets, far below 4 GiB.
  auto n = static_cast<std::uint32_t>(text.size());
  const std::uint8_t len[4] = {static_cast<std::uint8_t>(n >> 24),
                               static_cast<std::uint8_t>(n >> 16),
                               static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  append(out, len);
  append(out, bytes_of(text));
}

// The size must be compared before the copy, because the array has room for exactly N bytes and a
// longer input would write past its end.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_exact(std::string_view text) {
  auto bytes = base64url_decode(text);
  if (!bytes || bytes->size() != N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return out;
}

// Making and checking a token both go through here, so any change to the label or the order of the
// parts invalidates tokens already handed out. The message needs no length prefix, as it is the
// only part of varying size and comes last.
Digest32 resume_tag(ByteView key, std::string_view message) {
  ByteVector input;
  input.reserve(RESUME_LABEL.size() + message.size());
  append(input, bytes_of(RESUME_LABEL));
  append(input, bytes_of(message));
  return hmac_sha256(key, input);
}

}  // namespace

// The result points into the caller's vector, so it must not outlive the vector or be kept across
// a change to it. An unknown number gives null.
const TrustedKey* find_key(const std::vector<TrustedKey>& keys, std::uint32_t kid) {
  for (const auto& k : keys)
    if (k.kid == kid) return &k;
  return nullptr;
}

std::optional<SignedParts> split_signed_text(std::string_view text) {
  // The split is at the first dot. A second one would land in the signature half, where a dot is
  // no base64url character.
  std::size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto payload = base64url_decode(text.substr(0, dot));
  if (!payload) return std::nullopt;
  auto signature = decode_exact<64>(text.substr(dot + 1));
  if (!signature) return std::nullopt;
  return SignedParts{std::move(*payload), *signature};
}

// The views refer to string literals and stay valid for the whole run.
std::string_view ticket_error_text(TicketError e) {
  switch (e) {
    case TicketError::Malformed:
      return "pase mal formado";
    case TicketError::UnknownKey:
      return "pase firmado con una clave desconocida";
    case TicketError::BadSignature:
      return "firma del pase incorrecta";
    case TicketError::Unsupported:
      return "pase de una versión que este programa no entiende";
    case TicketError::OtherDevice:
      return "pase para otro equipo";
    case TicketError::Expired:
      return "pase caducado";
  }
  // Reached only by a value that is none of the enumerators.
  return "pase mal formado";
}

// The payload has to be read before its signature is checked, because the kid inside it selects
// the key; until the check passes, no other field may influence the result. The clock passed as
// now must count seconds on the same scale as iat and exp. With 30 seconds of grace, a ticket with
// exp 1000 is accepted up to now 1030 and refused at 1031, and at now 1000 an iat of 1030 passes
// while 1031 is refused as Expired too.
std::expected<Ticket, TicketError> verify_ticket(std::string_view text,
                                                 const std::vector<TrustedKey>& server_keys,
                                                 std::uint32_t own_device, std::uint64_t now) {
  auto parts = split_signed_text(text);
  if (!parts) return std::unexpected(TicketError::Malformed);
  std::string_view payload(reinterpret_cast<const char*>(parts->payload.data()),
                           parts->payload.size());
  auto ticket = read_ticket(payload);
  if (!ticket) return std::unexpected(TicketError::Malformed);
  const TrustedKey* key = find_key(server_keys, ticket->kid);
  if (!key) return std::unexpected(TicketError::UnknownKey);
  // The signature covers the decoded payload bytes, the same ones the ticket was read from, and
  // not their base64url text.
  if (!ed25519_verify(key->key, parts->payload, parts->signature))
    return std::unexpected(TicketError::BadSignature);
  // Coming after the signature check, Unsupported is reported only for tickets that one of the
  // listed keys really signed.
  if (ticket->v != 1 || (ticket->typ != "unattended" && ticket->typ != "connect"))
    return std::unexpected(TicketError::Unsupported);
  if (ticket->dev != own_device) return std::unexpected(TicketError::OtherDevice);
  // Saturating: a window end near the top of the range must not wrap round to the past.
  if (now > saturating_add(ticket->exp, TICKET_GRACE_SECONDS) ||
      ticket->iat > saturating_add(now, TICKET_GRACE_SECONDS))
    return std::unexpected(TicketError::Expired);
  return std::move(*ticket);
}

// Reads the fields without looking at any signature, so a caller that needs a genuine ticket has
// to use verify_ticket. The error text comes from the JSON parser, the object check or the record
// reader.
std::expected<Ticket, std::string> read_ticket(std::string_view payload) {
  auto value = json::parse(payload);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return std::unexpected(std::string("se esperaba un objeto JSON"));
  return wire::read_record<Ticket>(*value);
}

std::int64_t server_time_offset(std::uint64_t server_time, std::uint64_t local_unix) {
  // The difference of two unsigned 64-bit values can need 65 bits with its sign, so it is formed
  // in 128 bits and clamped afterwards. Server time 100 and local time 160 give -60, and
  // server_now(160, -60) leads back to 100.
  __int128 diff = static_cast<__int128>(server_time) - static_cast<__int128>(local_unix);
  constexpr auto lo = std::numeric_limits<std::int64_t>::min();
  constexpr auto hi = std::numeric_limits<std::int64_t>::max();
  return diff < lo ? lo : diff > hi ? hi : static_cast<std::int64_t>(diff);
}

std::uint64_t server_now(std::uint64_t local_unix, std::int64_t offset) {
  __int128 sum = static_cast<__int128>(local_unix) + offset;
  if (sum <= 0) return 0;
  constexpr auto hi = std::numeric_limits<std::uint64_t>::max();
  return sum > static_cast<__int128>(hi) ? hi : static_cast<std::uint64_t>(sum);
}

DeviceKey::DeviceKey(const Ed25519Seed& seed) : seed_(seed), public_(ed25519_public_of(seed)) {}

// A copied DeviceKey holds its own seed, and each copy wipes its own when destroyed.
DeviceKey::~DeviceKey() {
  wipe(seed_);
}

std::string encode_public_key(const Ed25519Public& key) {
  return encode_url(key);
}

std::optional<Ed25519Public> parse_public_key(std::string_view text) {
  auto key = decode_exact<32>(text);
  // The length test comes first, since the point check takes a full 32-byte key. Many 32-byte
  // strings are not the encoding of a curve point.
  if (!key || !ed25519_point_decodes(*key)) return std::nullopt;
  return key;
}

std::string encode_signature(const Ed25519Signature& signature) {
  return encode_url(signature);
}

// The nonce needs no length prefix because the label and the key around it have fixed sizes: 16
// label bytes, a 20-byte nonce and 32 key bytes make 68. The label differs from the answer label,
// so a signature over one kind of message cannot pass for the other although the same key signs
// both.
ByteVector device_proof_message(std::string_view nonce, const Ed25519Public& key) {
  ByteVector out;
  out.reserve(DEVICE_LABEL.size() + nonce.size() + key.size());
  append(out, bytes_of(DEVICE_LABEL));
  append(out, bytes_of(nonce));
  append(out, key);
  return out;
}

std::string sign_device_proof(const DeviceKey& key, std::string_view nonce) {
  return encode_signature(key.sign(device_proof_message(nonce, key.public_key())));
}

// Signer and verifier must both build their bytes here with the arguments in the same order;
// swapping the two fingerprints gives another message and the signature fails.
ByteVector answer_transcript(std::string_view sid, std::string_view viewer_fp,
                             std::string_view answer_fp) {
  ByteVector out;
  // The 12 is the room for three length prefixes of four bytes each.
  out.reserve(ANSWER_LABEL.size() + 12 + sid.size() + viewer_fp.size() + answer_fp.size());
  append(out, bytes_of(ANSWER_LABEL));
  append_field(out, sid);
  append_field(out, viewer_fp);
  append_field(out, answer_fp);
  return out;
}

std::string sign_answer(const DeviceKey& key, std::string_view sid, std::string_view viewer_fp,
                        std::string_view answer_fp) {
  return encode_signature(key.sign(answer_transcript(sid, viewer_fp, answer_fp)));
}

bool verify_answer(const Ed25519Public& key, std::string_view sid, std::string_view viewer_fp,
                   std::string_view answer_fp, std::string_view signature) {
  return verify_signed_text(key, answer_transcript(sid, viewer_fp, answer_fp), signature);
}

// A signature text that does not decode to exactly 64 bytes counts as a failed check, and the test
// on sig keeps the empty optional from being dereferenced.
bool verify_signed_text(const Ed25519Public& key, ByteView message, std::string_view signature) {
  auto sig = decode_exact<64>(signature);
  return sig && ed25519_verify(key, message, *sig);
}

std::string make_resume_token(ByteView key, std::string_view message) {
  return encode_url(resume_tag(key, message));
}

// The token holds just the tag, so the caller must supply the very message it was made from. The
// tag is computed again and compared in constant time, so that the duration does not reveal how
// many leading bytes matched.
bool check_resume_token(ByteView key, std::string_view message, std::string_view token) {
  auto presented = base64url_decode(token);
  if (!presented) return false;
  Digest32 expected = resume_tag(key, message);
  return equal_constant_time(*presented, expected);
}

// Options replace the built-in key and do not add to it. The first unreadable text fails the whole
// call, so a partial list is never returned. Repeated numbers are kept in order, and find_key then
// picks the earliest.
std::expected<std::vector<TrustedKey>, std::string> server_keys(
    const std::vector<std::pair<std::uint32_t, std::string>>& options) {
  std::vector<TrustedKey> keys;
  if (options.empty()) {
    // The built-in key is part of the program; an unreadable one is a build fault.
    auto key = parse_public_key(BUILTIN_SERVER_KEY);
    if (!key) return std::unexpected(fmt::format("la clave {} del servidor no es válida", 1));
    keys.push_back({1, *key});
    return keys;
  }
  for (const auto& [kid, text] : options) {
    auto key = parse_public_key(text);
    if (!key) return std::unexpected(fmt::format("la clave {} del servidor no es válida", kid));
    keys.push_back({kid, *key});
  }
  return keys;
}

}  // namespace tarvix::proto
