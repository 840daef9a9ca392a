// Hashes, MAC, Ed25519 and random bytes over OpenSSL 3, on raw bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tarvix::proto {

using ByteVector = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Digest32 = std::array<std::uint8_t, 32>;
using Digest64 = std::array<std::uint8_t, 64>;
using Ed25519Public = std::array<std::uint8_t, 32>;
using Ed25519Seed = std::array<std::uint8_t, 32>;
using Ed25519Signature = std::array<std::uint8_t, 64>;

inline ByteView bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

Digest32 sha256(ByteView data);
Digest64 sha512(ByteView data);
// RFC 2104 with SHA-256; any key length, the empty key included.
Digest32 hmac_sha256(ByteView key, ByteView message);

// SHA-256 fed piece by piece (for files that are never held whole).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView data);
  Digest32 finish();

 private:
  void* ctx_;
};

// Every byte is compared, whatever the first difference; a length mismatch is false.
bool equal_constant_time(ByteView a, ByteView b);

// Overwrites memory in a way the compiler keeps.
void wipe(std::span<std::uint8_t> secret);

// RFC 8032 section 5.1.5: the public key of a 32-byte seed.
Ed25519Public ed25519_public_of(const Ed25519Seed& seed);
// Deterministic RFC 8032 signature.
Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteView message);
bool ed25519_verify(const Ed25519Public& key, ByteView message, const Ed25519Signature& signature);
// RFC 8032 section 5.1.3: whether the 32 bytes decode to a point of the curve
// (canonical y below p, x recoverable, no negative zero). Small-order points pass.
bool ed25519_point_decodes(const Ed25519Public& key);

}  // namespace tarvix::proto
