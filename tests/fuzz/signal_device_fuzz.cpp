// Reading every message of the device link, both directions.
#include "proto/signal.hpp"
#include "tests/fuzz/signal_fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvix::proto;
  auto text = tarvix::fuzz::as_text(data, size);
  tarvix::fuzz::check_round_trip(text, deserialize_server_to_device, serialize_server_to_device);
  tarvix::fuzz::check_round_trip(text, deserialize_device_to_server, serialize_device_to_server);
  return 0;
}
