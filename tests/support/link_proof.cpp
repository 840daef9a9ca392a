/*
 * Encodes and decodes base64url without padding, and makes and checks Ed25519 device proofs with
 * OpenSSL. TestDeviceKey draws a seed and derives its public text from it; prove signs the message
 * that device_proof_message builds. verify_device_proof rebuilds that message from the nonce and
 * the decoded key, so both sides must join the same bytes in the same order.
 */
#include "tests/support/link_proof.hpp"

#include <openssl/evp.h>

#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace tarvix::testing {
namespace {
// A character's position is its 6-bit value; encoding indexes this string and decoding searches
// it, so the order matters.
constexpr std::string_view alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

// Bits gather at the low end of value and leave six at a time; older bits shifted out at the top
// were already written. The byte 0xFF gives 63, then its last two bits padded with zeros give 48:
// "_w".
std::string base64url_encode(std::string_view bytes) {
  std::string out;
  unsigned bits = 0, value = 0;
  for (unsigned char c : bytes) {
    value = (value << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += alphabet[(value >> bits) & 63];
    }
  }
  if (bits) out += alphabet[(value << (6 - bits)) & 63];
  return out;
}

std::optional<std::string> base64url_decode(std::string_view text) {
  std::string out;
  unsigned bits = 0, value = 0;
  for (char c : text) {
    auto at = alphabet.find(c);
    if (at == std::string_view::npos) return std::nullopt;
    value = (value << 6) | static_cast<unsigned>(at);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((value >> bits) & 0xFF);
    }
  }
  // Six bits left over mean a lone last character, which cannot hold a byte. Fewer must be zero,
  // so that each byte string has one accepted text: "_w" decodes to 0xFF, but "_x" leaves a 1 and
  // is refused.
  if (bits >= 6 || (value & ((1u << bits) - 1))) return std::nullopt;
  return out;
}

std::string device_proof_message(std::string_view nonce, std::string_view public_key) {
  return std::string("tarvix-device-v1") + std::string(nonce) + std::string(public_key);
}

bool verify_device_proof(std::string_view public_key_text, std::string_view nonce,
                         std::string_view signature_text) {
  auto key = base64url_decode(public_key_text);
  auto signature = base64url_decode(signature_text);
  // The sizes are checked first because the key's length is passed below as a fixed 32.
  if (!key || key->size() != 32 || !signature || signature->size() != 64) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data()), 32),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string message = device_proof_message(nonce, *key);
  // The digest stays null because Ed25519 does its own hashing; the message is then passed whole
  // in one call.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()),
                          signature->size(), reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

TestDeviceKey::TestDeviceKey() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("RAND_bytes");
  seed.assign(reinterpret_cast<char*>(bytes), sizeof bytes);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, bytes, 32), EVP_PKEY_free);
  unsigned char pub[32];
  std::size_t len = sizeof pub;
  EVP_PKEY_get_raw_public_key(key.get(), pub, &len);
  public_text = base64url_encode(std::string_view(reinterpret_cast<char*>(pub), len));
}

std::string TestDeviceKey::prove(std::string_view nonce) const {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(seed.data()), 32),
      EVP_PKEY_free);
  auto pub = base64url_decode(public_text);
  std::string message = device_proof_message(nonce, *pub);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char sig[64];
  // Holds the buffer's capacity going in and the signature's length coming out.
  std::size_t len = sizeof sig;
  EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get());
  EVP_DigestSign(ctx.get(), sig, &len, reinterpret_cast<const unsigned char*>(message.data()),
                 message.size());
  return base64url_encode(std::string_view(reinterpret_cast<char*>(sig), len));
}

}  // namespace tarvix::testing
