// The fuzz targets' checks on the seed inputs and on every input that once made a target
// fail, so that the normal build keeps those cases.
#include <gtest/gtest.h>

#include "tests/fuzz/inputs.hpp"
#include "tests/fuzz/net_targets.hpp"
#include "tests/fuzz/signal_targets.hpp"
#include "tests/fuzz/targets.hpp"

namespace tarvix::fuzz {
namespace {

TEST(FuzzInputs, ToHost) {
  EXPECT_GT(run_inputs("to_host", check_to_host), 0);
}
TEST(FuzzInputs, ToViewer) {
  EXPECT_GT(run_inputs("to_viewer", check_to_viewer), 0);
}
TEST(FuzzInputs, Reorder) {
  EXPECT_GT(run_inputs("reorder", check_reorder), 0);
}
TEST(FuzzInputs, Signalling) {
  const std::pair<const char*, void (*)(const std::uint8_t*, std::size_t)> targets[] = {
      {"signal_device", check_signal_device},
      {"signal_viewer", check_signal_viewer},
      {"peer_msg", check_peer_msg},
      {"ticket", check_ticket},
      {"manifest", check_manifest},
      {"connect_link", check_connect_link},
      {"codes", check_codes}};
  for (const auto& [name, check] : targets) EXPECT_GT(run_inputs(name, check), 0) << name;
}
TEST(FuzzInputs, Stun) {
  EXPECT_GT(run_inputs("stun", check_stun), 0);
}

}  // namespace
}  // namespace tarvix::fuzz
