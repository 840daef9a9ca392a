/*
 * Builds a release manifest as compact JSON, signs it with the Ed25519 seed the release points to,
 * and joins payload and signature, each in base64url, with a dot.
 */
#include "tests/support/release_manifest.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "proto/base64.hpp"
#include "proto/release.hpp"
#include "tests/support/signal_keys.hpp"
#include "tests/support/signal_openssl.hpp"

namespace tarvix::testing {

proto::Ed25519Seed seed_of(std::string_view hex) {
  auto v = from_hex(hex);
  proto::Ed25519Seed s{};
  // Short input leaves the remaining seed bytes zero; surplus bytes are ignored.
  std::copy_n(v.begin(), std::min(v.size(), s.size()), s.begin());
  return s;
}

const proto::Ed25519Seed& test_release_seed() {
  static const proto::Ed25519Seed seed = seed_of(TEST_RELEASE_SEED_HEX);
  return seed;
}

std::string signed_manifest(const Release& r) {
  std::string payload = fmt::format(
      R"({{"v":1,"kid":{},"product":"tarvix","os":"{}","arch":"{}","version":"{}",)"
      R"("file":"tarvix-{}.exe","size":{},"sha256":"{}","min_from":"0.1.0","iat":1700000000}})",
      r.kid, r.os, r.arch, r.version, r.version, r.size, r.sha256);
  // The signature covers the label plus the raw JSON, not its base64url text. The label is absent
  // from the result, so a verifier must prepend the same one.
  std::string message = std::string(proto::RELEASE_LABEL) + payload;
  auto sig = proto::ed25519_sign(*r.seed, proto::bytes_of(message));
  return proto::base64url_encode(payload) + "." +
         proto::base64url_encode(std::vector<std::uint8_t>(sig.begin(), sig.end()));
}

}  // namespace tarvix::testing
