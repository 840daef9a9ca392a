// libFuzzer entry point; built by scripts/fuzz.sh.
#include "tests/fuzz/rtc_targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  tarvix::fuzz::check_rtcp(data, size);
  return 0;
}
