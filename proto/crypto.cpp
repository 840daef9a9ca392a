#include "proto/crypto.hpp"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tarvix::proto {
namespace {

// Failures here mean the library itself is broken (allocation, missing algorithm):
// the callers' contracts say these operations cannot fail.
[[noreturn]] void crypto_broken(const char* what) {
  throw std::runtime_error(std::string("crypto: ") + what);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

Pkey private_key(const Ed25519Seed& seed) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
  if (!key) crypto_broken("ed25519 private key");
  return key;
}

template <std::size_t N>
std::array<std::uint8_t, N> digest(const EVP_MD* md, ByteView data) {
  std::array<std::uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N)
    crypto_broken("digest");
  return out;
}

}  // namespace

Digest32 sha256(ByteView data) {
  return digest<32>(EVP_sha256(), data);
}
Digest64 sha512(ByteView data) {
  return digest<64>(EVP_sha512(), data);
}

Digest32 hmac_sha256(ByteView key, ByteView message) {
  Digest32 out{};
  unsigned int len = 0;
  // HMAC() wants a non-null key pointer even for an empty key.
  static const std::uint8_t empty = 0;
  const std::uint8_t* k = key.empty() ? &empty : key.data();
  if (!HMAC(EVP_sha256(), k, static_cast<int>(key.size()), message.data(), message.size(),
            out.data(), &len) ||
      len != out.size())
    crypto_broken("hmac");
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) != 1)
    crypto_broken("sha256 init");
}

Sha256::~Sha256() {
  EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256::update(ByteView data) {
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size()) != 1)
    crypto_broken("sha256 update");
}

Digest32 Sha256::finish() {
  Digest32 out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) != 1)
    crypto_broken("sha256 final");
  return out;
}

bool equal_constant_time(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::span<std::uint8_t> secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
}

Ed25519Public ed25519_public_of(const Ed25519Seed& seed) {
  // OpenSSL expands the seed internally and cleanses the expanded secret when the key is freed.
  Pkey key = private_key(seed);
  Ed25519Public pub{};
  std::size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &len) != 1 || len != pub.size())
    crypto_broken("ed25519 public key");
  return pub;
}

Ed25519Signature ed25519_sign(const Ed25519Seed& seed, ByteView message) {
  Pkey key = private_key(seed);
  MdCtx ctx(EVP_MD_CTX_new());
  Ed25519Signature sig{};
  std::size_t len = sig.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 ||
      len != sig.size())
    crypto_broken("ed25519 sign");
  return sig;
}

bool ed25519_verify(const Ed25519Public& key, ByteView message, const Ed25519Signature& signature) {
  Pkey pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (!pkey) return false;
  MdCtx ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

namespace {

struct BnCtxFree {
  void operator()(BN_CTX* p) const { BN_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
using BnCtx = std::unique_ptr<BN_CTX, BnCtxFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn bn_new() {
  Bn b(BN_new());
  if (!b) crypto_broken("bignum");
  return b;
}

}  // namespace

bool ed25519_point_decodes(const Ed25519Public& key) {
  // A public key that OpenSSL takes may still be no point at all; decode it as RFC 8032 says:
  // x^2 = (y^2 - 1) / (d y^2 + 1) must have a root, and x = 0 must not carry the sign bit.
  BnCtx ctx(BN_CTX_new());
  if (!ctx) crypto_broken("bignum");
  std::array<std::uint8_t, 32> ybytes = key;
  const bool sign = (ybytes[31] & 0x80) != 0;
  ybytes[31] &= 0x7f;

  Bn p = bn_new(), y = bn_new(), d = bn_new(), t = bn_new(), u = bn_new(), v = bn_new();
  Bn w = bn_new(), e = bn_new(), one = bn_new();
  bool ok = BN_set_word(one.get(), 1) && BN_set_bit(p.get(), 255) && BN_sub_word(p.get(), 19) &&
            BN_lebin2bn(ybytes.data(), static_cast<int>(ybytes.size()), y.get());
  if (!ok) crypto_broken("bignum");
  if (BN_cmp(y.get(), p.get()) >= 0) return false;  // non-canonical y

  // d = -121665 / 121666 mod p
  ok = BN_set_word(t.get(), 121666) && BN_mod_inverse(d.get(), t.get(), p.get(), ctx.get()) &&
       BN_set_word(t.get(), 121665) && BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) &&
       BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get());
  // u = y^2 - 1, v = d y^2 + 1
  ok = ok && BN_mod_sqr(t.get(), y.get(), p.get(), ctx.get()) &&
       BN_mod_sub(u.get(), t.get(), one.get(), p.get(), ctx.get()) &&
       BN_mod_mul(v.get(), d.get(), t.get(), p.get(), ctx.get()) &&
       BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get());
  if (!ok) crypto_broken("bignum");
  if (BN_is_zero(u.get())) return !sign;  // x = 0: only the positive encoding is valid
  if (BN_is_zero(v.get())) return false;  // cannot happen for Ed25519's d; kept for safety
  // x^2 = u / v; it has a root exactly when Euler's criterion gives 1.
  ok = BN_mod_inverse(w.get(), v.get(), p.get(), ctx.get()) &&
       BN_mod_mul(w.get(), w.get(), u.get(), p.get(), ctx.get()) && BN_copy(e.get(), p.get()) &&
       BN_sub_word(e.get(), 1) && BN_rshift1(e.get(), e.get()) &&
       BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get());
  if (!ok) crypto_broken("bignum");
  return BN_is_one(t.get());
}

}  // namespace tarvix::proto
