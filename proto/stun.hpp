// STUN (RFC 5389) and TURN (RFC 5766) messages at the byte level: building requests and
// indications, attribute encodings, MESSAGE-INTEGRITY with short-term and long-term keys,
// FINGERPRINT, recognising STUN and ChannelData messages and reading their attributes.
// No state and no I/O: every operation works on a byte buffer; transaction ids come from
// the caller (os::random_array<StunTransactionId>()).
//
// Used by the TURN client and the public-address probe (core/) and by the ICE agent (rtc/).
// Building, in short:
//   auto m = stun_header(stun_type::kBindingRequest, id);
//   push_text_attribute(m, stun_attr::kUsername, "rfrag:lfrag");
//   push_u32_attribute(m, stun_attr::kPriority, priority);
//   push_integrity(m, short_term_key(remote_password));   // or long_term_key(...)
//   push_fingerprint(m);                                   // ICE only; TURN never adds it
// A message without integrity or fingerprint is finished with set_stun_length(m).
// Reading:
//   if (auto v = parse_stun(bytes)) { v->cls(); v->method(); find_xor_address(*v, ...); }
//   check_integrity(*v, key); check_fingerprint(*v);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "proto/socket_address.hpp"

namespace tarvix::proto {

inline constexpr std::uint32_t kStunMagicCookie = 0x2112A442;
inline constexpr std::size_t kStunHeaderSize = 20;

using StunTransactionId = std::array<std::uint8_t, 12>;
using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Class bits: C1 is bit 8 of the type, C0 bit 4.
enum class StunClass : std::uint8_t { Request = 0, Indication = 1, Success = 2, Error = 3 };

namespace stun_method {
inline constexpr std::uint16_t kBinding = 0x001;
inline constexpr std::uint16_t kAllocate = 0x003;
inline constexpr std::uint16_t kRefresh = 0x004;
inline constexpr std::uint16_t kSend = 0x006;
inline constexpr std::uint16_t kData = 0x007;
inline constexpr std::uint16_t kCreatePermission = 0x008;
inline constexpr std::uint16_t kChannelBind = 0x009;
}  // namespace stun_method

namespace stun_type {
inline constexpr std::uint16_t kBindingRequest = 0x0001;
inline constexpr std::uint16_t kBindingIndication = 0x0011;
inline constexpr std::uint16_t kBindingSuccess = 0x0101;
inline constexpr std::uint16_t kBindingError = 0x0111;
inline constexpr std::uint16_t kAllocateRequest = 0x0003;
inline constexpr std::uint16_t kRefreshRequest = 0x0004;
inline constexpr std::uint16_t kCreatePermissionRequest = 0x0008;
inline constexpr std::uint16_t kChannelBindRequest = 0x0009;
inline constexpr std::uint16_t kSendIndication = 0x0016;
inline constexpr std::uint16_t kDataIndication = 0x0017;
}  // namespace stun_type

namespace stun_attr {
inline constexpr std::uint16_t kMappedAddress = 0x0001;
inline constexpr std::uint16_t kUsername = 0x0006;
inline constexpr std::uint16_t kMessageIntegrity = 0x0008;
inline constexpr std::uint16_t kErrorCode = 0x0009;
inline constexpr std::uint16_t kUnknownAttributes = 0x000A;
inline constexpr std::uint16_t kChannelNumber = 0x000C;
inline constexpr std::uint16_t kLifetime = 0x000D;
inline constexpr std::uint16_t kXorPeerAddress = 0x0012;
inline constexpr std::uint16_t kData = 0x0013;
inline constexpr std::uint16_t kRealm = 0x0014;
inline constexpr std::uint16_t kNonce = 0x0015;
inline constexpr std::uint16_t kXorRelayedAddress = 0x0016;
inline constexpr std::uint16_t kRequestedTransport = 0x0019;
inline constexpr std::uint16_t kXorMappedAddress = 0x0020;
inline constexpr std::uint16_t kPriority = 0x0024;
inline constexpr std::uint16_t kUseCandidate = 0x0025;
inline constexpr std::uint16_t kSoftware = 0x8022;
inline constexpr std::uint16_t kFingerprint = 0x8028;
inline constexpr std::uint16_t kIceControlled = 0x8029;
inline constexpr std::uint16_t kIceControlling = 0x802A;
}  // namespace stun_attr

// Error codes of the ERROR-CODE attribute that we act on (RFC 8489 §14.8, RFC 8656 §19,
// RFC 8445 §7.3.1.1).
namespace stun_error {
inline constexpr int kUnauthorized = 401;
inline constexpr int kStaleNonce = 438;
inline constexpr int kRoleConflict = 487;
}  // namespace stun_error

// The 16-bit message type of a method (12 bits) and a class.
constexpr std::uint16_t stun_message_type(std::uint16_t method, StunClass cls) {
  auto c = static_cast<std::uint16_t>(cls);
  return static_cast<std::uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) |
                                    ((method & 0x0F80) << 2) | ((c & 1) << 4) | ((c & 2) << 7));
}
constexpr StunClass stun_class_of(std::uint16_t type) {
  return static_cast<StunClass>(((type >> 7) & 2) | ((type >> 4) & 1));
}
constexpr std::uint16_t stun_method_of(std::uint16_t type) {
  return static_cast<std::uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) |
                                    ((type >> 2) & 0x0F80));
}

// 12 bytes from the system's cryptographic random source, fresh on every call.

// ---- Building. A message is a byte buffer that starts with a 20-byte header. ----

// The 20-byte header: type, length 0, magic cookie, transaction id.
Bytes stun_header(std::uint16_t type, const StunTransactionId& id);
// Appends type, value length, value and zero padding to 4; leaves the header's length alone.
void push_attribute(Bytes& message, std::uint16_t type, ByteView value);
void push_text_attribute(Bytes& message, std::uint16_t type, std::string_view text);
void push_u32_attribute(Bytes& message, std::uint16_t type, std::uint32_t value);
void push_u64_attribute(Bytes& message, std::uint16_t type, std::uint64_t value);
// An XOR address attribute (XOR-MAPPED/RELAYED/PEER-ADDRESS); reads the transaction id from
// the header, so the message must hold at least 20 bytes.
void push_xor_address(Bytes& message, std::uint16_t type, const SocketAddress& address);
// ERROR-CODE: class and number from the code (300..699), then the reason phrase.
void push_error_code(Bytes& message, int code, std::string_view reason);
// Sets the length as if MESSAGE-INTEGRITY were present, appends HMAC-SHA1 of the buffer
// keyed with `key`. Only FINGERPRINT may follow it.
void push_integrity(Bytes& message, ByteView key);
// Sets the length to include FINGERPRINT, appends CRC-32 of the buffer XOR 0x5354554E.
// Must be the last attribute.
void push_fingerprint(Bytes& message);
// Length field = buffer size - 20; for messages finished without integrity or fingerprint.
void set_stun_length(Bytes& message);
// Type (16 bits), data length (16 bits) and data, zero-padded to 4 only when `pad` is set.
// ChannelData is built with it: the channel number as the type, pad on reliable transports.
Bytes make_attribute(std::uint16_t type, ByteView data, bool pad);

// ---- Keys ----

// MD5 of "username:realm:password" (RFC 5389, 15.4): the long-term key, 16 bytes.
std::array<std::uint8_t, 16> long_term_key(std::string_view username, std::string_view realm,
                                           std::string_view password);
// The short-term key of ICE: the password's bytes as they stand.
Bytes short_term_key(std::string_view password);

// ---- Reading ----

// A received STUN message: at least 20 bytes, top two bits clear, the magic cookie, and a
// total size of exactly length + 20. The spans point into the caller's buffer.
struct StunView {
  std::uint16_t type = 0;
  StunTransactionId transaction_id{};
  ByteView message;     // the whole message, header included
  ByteView attributes;  // the bytes after the header

  StunClass cls() const { return stun_class_of(type); }
  std::uint16_t method() const { return stun_method_of(type); }
};
std::optional<StunView> parse_stun(ByteView bytes);

// ChannelData: first byte 0x40..0x4F, at least 4 + data length bytes (only those are read).
struct ChannelDataView {
  std::uint16_t channel = 0;
  ByteView data;
};
std::optional<ChannelDataView> parse_channel_data(ByteView bytes);

struct StunAttribute {
  std::uint16_t type = 0;
  ByteView value;
  std::size_t offset = 0;  // of the attribute header within the message
};
// Every attribute in order. The walk stops when fewer than 4 bytes remain or a value runs past
// the end; a missing padding after the last attribute is tolerated.
std::vector<StunAttribute> stun_attributes(const StunView& view);
// The first attribute of the type, or none.
std::optional<StunAttribute> find_attribute(const StunView& view, std::uint16_t type);
// The value as text, invalid UTF-8 sequences replaced by U+FFFD.
std::optional<std::string> find_text_attribute(const StunView& view, std::uint16_t type);
// A value of exactly 4 (or 8) bytes, big-endian; none otherwise.
std::optional<std::uint32_t> find_u32_attribute(const StunView& view, std::uint16_t type);
std::optional<std::uint64_t> find_u64_attribute(const StunView& view, std::uint16_t type);
// (code, reason): (byte 2 & 7) * 100 + byte 3; none when the value is shorter than 4 bytes.
std::optional<std::pair<int, std::string>> find_error_code(const StunView& view);
// An XOR address; none for a short value or an unknown family. IPv6 has flow and scope 0.
std::optional<SocketAddress> find_xor_address(const StunView& view, std::uint16_t type);

// ---- Checks ----

// Whether the message carries a MESSAGE-INTEGRITY whose HMAC-SHA1, computed as the sender did
// (length field up to and including that attribute), matches under `key`. False when absent.
bool check_integrity(const StunView& view, ByteView key);
// Whether the last attribute is a FINGERPRINT with the right CRC-32. False when absent.
bool check_fingerprint(const StunView& view);
// CRC-32 (ISO-HDLC, as zlib computes it).
std::uint32_t crc32(ByteView bytes);

}  // namespace tarvix::proto
