/*
 * Compares the Ed25519, SHA-2, HMAC and constant-time comparison functions with answers that come
 * from elsewhere: fixed vectors written as hex, and the openssl command line run on the same
 * input. Results are turned into lower-case hex before they are compared, so a failure prints
 * readable text. Hex vectors pass through fixed to become the arrays that the Ed25519 functions
 * take. The tests share only constant data, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "os/random.hpp"
#include "proto/crypto.hpp"
#include "tests/support/signal_openssl.hpp"

namespace tarvix::proto {
namespace {

using testing::from_hex;
using testing::to_hex;

// The hex must decode to at most N bytes, because the copy does not check the size of the array.
// Shorter input leaves zeros at the end.
template <std::size_t N>
std::array<std::uint8_t, N> fixed(std::string_view hex) {
  auto v = from_hex(hex);
  std::array<std::uint8_t, N> a{};
  std::copy(v.begin(), v.end(), a.begin());
  return a;
}

// All four fields are hex text. An empty message is valid and stands for zero bytes, as in the
// first vector.
struct Rfc8032Vector {
  const char* seed;
  const char* pub;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1, tests 1 and 2.
const Rfc8032Vector kRfc8032[] = {
    {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46bd25bf5f0595bbe24655141438e7a100b"},
    {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519, Rfc8032Vectors) {
  for (const auto& v : kRfc8032) {
    auto seed = fixed<32>(v.seed);
    auto msg = from_hex(v.message);
    EXPECT_EQ(to_hex(ed25519_public_of(seed)), v.pub);
    auto sig = ed25519_sign(seed, msg);
    EXPECT_EQ(to_hex(sig), v.signature);
    EXPECT_TRUE(ed25519_verify(fixed<32>(v.pub), msg, sig));
    // One flipped bit in the signature must be enough to fail, with key and message left as they
    // were.
    sig[5] ^= 1;
    EXPECT_FALSE(ed25519_verify(fixed<32>(v.pub), msg, sig));
    EXPECT_TRUE(ed25519_point_decodes(fixed<32>(v.pub)));
  }
}

TEST(Ed25519, MatchesOpensslCommandLine) {
  Ed25519Seed seed{};
  // The seed is new on each run, so both implementations are compared on keys that no one chose
  // beforehand.
  os::random_bytes(seed);
  std::vector<std::uint8_t> seed_v(seed.begin(), seed.end());
  // The two control bytes show that the message is signed as raw bytes. The space after \x02 also
  // ends the hex escape.
  std::string message = "tarvix-device-v1 nonce \x01\x02 with bytes";
  EXPECT_EQ(to_hex(ed25519_public_of(seed)), to_hex(testing::openssl_ed25519_public(seed_v)));
  EXPECT_EQ(to_hex(ed25519_sign(seed, bytes_of(message))),
            to_hex(testing::openssl_ed25519_sign(seed_v, message)));
}

TEST(Ed25519, PointDecoding) {
  // Precomputed with an independent implementation of RFC 8032 section 5.1.3.
  const char* on_curve[] = {
      "4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a",
      "084fed08b978af4d7d196a7446a86b58009e636b611db16211b65a9aadff29c5",
      "0300000000000000000000000000000000000000000000000000000000000000",  // y = 3
      // y = 1 (the neutral point) and y = p - 1 (order 2): small order passes.
      "0100000000000000000000000000000000000000000000000000000000000000",
      "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
  };
  // An encoding is y in little-endian order with the sign of x in the top bit. Since p is 2^255 -
  // 19, its lowest byte is 0xed (256 - 19) and its highest 0x7f. A y must be below p, and x = 0
  // has no negative form.
  const char* off_curve[] = {
      "6e340b9cffb37a989ca544e6bb780a2c78901d3fb33738768511a30617afa01d",
      "dbc1b4c900ffe48d575b5da5c638040125f65db0fe3e24494b76ea986457d986",
      "e52d9c508c502347344d8c07ad91cbd6068afc75ff6292f062a09ca381c89e71",
      "0200000000000000000000000000000000000000000000000000000000000000",  // y = 2
      "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",  // y = p
      "0100000000000000000000000000000000000000000000000000000000000080",  // x = 0, sign set
  };
  for (auto h : on_curve) EXPECT_TRUE(ed25519_point_decodes(fixed<32>(h))) << h;
  for (auto h : off_curve) EXPECT_FALSE(ed25519_point_decodes(fixed<32>(h))) << h;
}

TEST(Hashes, MatchOpensslCommandLine) {
  std::string message(1000, '\0');
  // Cutting i * 7 to one byte runs through all 256 byte values before it repeats, as 7 is odd.
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = static_cast<char>(i * 7);
  EXPECT_EQ(to_hex(sha256(bytes_of(message))), to_hex(testing::openssl_digest("sha256", message)));
  EXPECT_EQ(to_hex(sha512(bytes_of(message))), to_hex(testing::openssl_digest("sha512", message)));
  Sha256 piecewise;
  // 333 bytes are five 64-byte blocks and 13 bytes over, so the second update has to complete a
  // block that the first left open.
  piecewise.update(bytes_of(std::string_view(message).substr(0, 333)));
  piecewise.update(bytes_of(std::string_view(message).substr(333)));
  EXPECT_EQ(to_hex(piecewise.finish()), to_hex(sha256(bytes_of(message))));
  EXPECT_EQ(to_hex(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Hashes, HmacShortLongAndEmptyKeys) {
  // HMAC-SHA-256 pads keys up to its 64-byte block and hashes longer ones first, so 64 and 65 lie
  // on either side of that change.
  for (std::size_t len : {1u, 32u, 64u, 65u, 100u}) {
    std::vector<std::uint8_t> key(len);
    for (std::size_t i = 0; i < len; ++i) key[i] = static_cast<std::uint8_t>(0xA0 + i);
    std::string message = "tarvix-resume-v1sha-256 AB:CD";
    EXPECT_EQ(to_hex(hmac_sha256(key, bytes_of(message))),
              to_hex(testing::openssl_hmac_sha256(key, message)))
        << len;
  }
  EXPECT_EQ(to_hex(hmac_sha256({}, {})),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(ConstantTime, ComparesWholeAndLength) {
  // c differs from a in the last byte alone, and d is a prefix of a, so stopping early or ignoring
  // the length would show.
  std::vector<std::uint8_t> a{1, 2, 3}, b{1, 2, 3}, c{1, 2, 4}, d{1, 2};
  EXPECT_TRUE(equal_constant_time(a, b));
  EXPECT_FALSE(equal_constant_time(a, c));
  EXPECT_FALSE(equal_constant_time(a, d));
  EXPECT_TRUE(equal_constant_time({}, {}));
}

}  // namespace
}  // namespace tarvix::proto
