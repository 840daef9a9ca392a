/*
 * Decodes a base32 secret and derives a six-digit code from it by HMAC-SHA1 over the count of
 * 30-second steps. A secret that does not decode gives an empty code.
 */
#include "tests/support/api_totp.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

namespace tarvix::testing {

std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a';
    else if (c >= '2' && c <= '7')
      v = c - '2' + 26;
    else
      return std::nullopt;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(v);
    bits += 5;
    // Each character adds five bits, and a byte leaves once eight are there. "MY" is 12 and 24: 12
    // * 32 + 24 = 408 in ten bits, so 408 >> 2 = 102 goes out and two bits remain, dropped at the
    // end.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      buffer &= (1u << bits) - 1;
    }
  }
  return out;
}

std::string totp_code(std::string_view secret_base32, std::int64_t unix_time) {
  auto key = base32_decode(secret_base32);
  if (!key) return {};
  std::uint64_t step = static_cast<std::uint64_t>(unix_time) / 30;
  unsigned char counter[8];
  // The step goes in big-endian: time 59 is step 1, so the last byte is 1.
  for (int i = 7; i >= 0; --i) {
    counter[i] = static_cast<unsigned char>(step & 0xff);
    step >>= 8;
  }
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha1(), key->data(), static_cast<int>(key->size()), counter, sizeof counter, mac,
       &mac_len);
  // At most 15, so offset + 3 stays within the 20-byte SHA-1 result.
  const int offset = mac[mac_len - 1] & 0x0f;
  const std::uint32_t binary = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                               (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                               (static_cast<std::uint32_t>(mac[offset + 2]) << 8) |
                               static_cast<std::uint32_t>(mac[offset + 3]);
  return fmt::format("{:06}", binary % 1000000);
}

std::string totp_now(std::string_view secret_base32) {
  return totp_code(secret_base32, static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace tarvix::testing
