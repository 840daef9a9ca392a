// Device numbers, codes, connect links, fingerprints, versions and the enrolment outcome.
#include "proto/fingerprint.hpp"
#include "proto/invitation.hpp"
#include "proto/outcome.hpp"
#include "proto/release.hpp"
#include "tests/fuzz/signal_fuzz_common.hpp"

// Feeds one input, as text, to each parser in turn and traps when a result breaks its rule, which
// libFuzzer reports as a crash. Rejected text is no failure; the next parser still gets it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvix::proto;
  auto text = tarvix::fuzz::as_text(data, size);
  if (auto id = parse_device_id(text)) {
    if (*id < 100000000 || *id > 999999999) __builtin_trap();
    if (parse_device_id(format_device_id(*id)) != id) __builtin_trap();
  }
  if (auto code = parse_enrolment_code(text)) {
    // The parsed code must itself parse to the same code, so parsing settles in one pass.
    if (code->size() != ENROLMENT_CODE_LEN || parse_enrolment_code(*code) != code) __builtin_trap();
  }
  if (auto code = parse_invitation_code(text)) {
    if (code->size() != INVITATION_CODE_LEN) __builtin_trap();
  }
  if (auto link = parse_connect_link(text)) {
    if (link->pass.empty() || text.size() < link->pass.size()) __builtin_trap();
    std::string again = "tarvix://connect/" + std::to_string(link->device) + "?pass=" + link->pass;
    // The rebuilt link can exceed the size limit even though the input parsed, so only links
    // within it must read back equal.
    if (again.size() <= CONNECT_LINK_MAX_BYTES && parse_connect_link(again) != link)
      __builtin_trap();
  }
  if (auto fp = parse_fingerprint(text)) {
    if (parse_fingerprint(*fp) != fp) __builtin_trap();
  }
  (void)sdp_fingerprint(text);
  // Splits the input into two versions; with 5 bytes, a gets 2 and b gets 3.
  std::size_t half = size / 2;
  std::string_view a = text.substr(0, half), b = text.substr(half);
  // A strict order cannot hold both ways, nor put a version before itself.
  if (version_less(a, b) && version_less(b, a)) __builtin_trap();
  if (version_less(a, a)) __builtin_trap();
  tarvix::fuzz::check_round_trip(text, deserialize_outcome, serialize_outcome);
  return 0;
}
