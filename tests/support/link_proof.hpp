// The device proof for the test server and the tests, until the signalling library offers
// its own.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvix::testing {

std::string base64url_encode(std::string_view bytes);
std::optional<std::string> base64url_decode(std::string_view text);
// "tarvix-device-v1" + nonce + 32-byte key, signed with Ed25519.
std::string device_proof_message(std::string_view nonce, std::string_view public_key);
// A fresh Ed25519 device key and its proof over a challenge's nonce, as a host makes them.
struct TestDeviceKey {
  TestDeviceKey();
  std::string public_text;                          // 43 characters of base64url
  std::string seed;                                 // 32 bytes
  std::string prove(std::string_view nonce) const;  // 86 characters of base64url
};

bool verify_device_proof(std::string_view public_key_text, std::string_view nonce,
                         std::string_view signature_text);

}  // namespace tarvix::testing
