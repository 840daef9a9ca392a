// Reading the "data" of a peer message: never fails, and what it reads writes back the same.
#include "proto/signal.hpp"
#include "tests/fuzz/signal_fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvix::proto;
  auto value = json::parse(tarvix::fuzz::as_text(data, size));
  if (!value) return 0;
  PeerMsg msg = peer_msg_from_value(*value);
  if (peer_msg_from_value(peer_msg_to_value(msg)) != msg) __builtin_trap();
  return 0;
}
