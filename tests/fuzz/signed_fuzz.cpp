// Signed texts, tickets and release manifests from arbitrary text.
#include "proto/release.hpp"
#include "proto/signed.hpp"
#include "tests/fuzz/signal_fuzz_common.hpp"

// Hands one input, unsigned by us, to the readers and verifiers of signed texts; apart from one
// rule on split_signed_text, the check is that they return without crashing.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvix::proto;
  static const std::vector<TrustedKey> keys = [] {
    Ed25519Seed seed{};
    seed[0] = 1;
    return std::vector<TrustedKey>{{1, DeviceKey(seed).public_key()},
                                   {7, DeviceKey(Ed25519Seed{}).public_key()}};
  }();
  auto text = tarvix::fuzz::as_text(data, size);
  if (auto parts = split_signed_text(text)) {
    // An empty payload is allowed only if the text begins with the dot: ".abc" may give one,
    // "abc." may not.
    if (parts->payload.empty() && text.find('.') != 0) __builtin_trap();
  }
  (void)verify_ticket(text, keys, 123456789, 1000);
  (void)read_ticket(text);
  (void)check_manifest(text, keys);
  (void)read_manifest(text);
  (void)parse_public_key(text);
  (void)verify_signed_text(keys[0].key, bytes_of(text), text);
  (void)check_resume_token(bytes_of(text), text, text);
  return 0;
}
