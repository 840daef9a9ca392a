// Independent reference values from the openssl command line, and hex helpers, for the tests
// of signatures, hashes and tokens.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::testing {

std::vector<std::uint8_t> from_hex(std::string_view hex);
std::string to_hex(const std::uint8_t* data, std::size_t size);
template <typename C>
std::string to_hex(const C& bytes) {
  return to_hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// Ed25519 signature of `message` with the 32-byte seed, by `openssl pkeyutl`.
std::vector<std::uint8_t> openssl_ed25519_sign(const std::vector<std::uint8_t>& seed,
                                               std::string_view message);
// The raw 32-byte public key of a seed, by `openssl pkey`.
std::vector<std::uint8_t> openssl_ed25519_public(const std::vector<std::uint8_t>& seed);
// `openssl dgst -<algo>` of the bytes; with a key, HMAC.
std::vector<std::uint8_t> openssl_digest(std::string_view algo, std::string_view message);
std::vector<std::uint8_t> openssl_hmac_sha256(const std::vector<std::uint8_t>& key,
                                              std::string_view message);
// URL-safe base64 without padding, by `openssl base64` and a translation of its alphabet.
std::string openssl_base64url(std::string_view bytes);

}  // namespace tarvix::testing
