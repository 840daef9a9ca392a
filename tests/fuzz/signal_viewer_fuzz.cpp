// Reading every message of the viewer link, both directions.
#include "proto/signal.hpp"
#include "tests/fuzz/signal_fuzz_common.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvix::proto;
  auto text = tarvix::fuzz::as_text(data, size);
  tarvix::fuzz::check_round_trip(text, deserialize_server_to_viewer, serialize_server_to_viewer);
  tarvix::fuzz::check_round_trip(text, deserialize_viewer_to_server, serialize_viewer_to_server);
  return 0;
}
