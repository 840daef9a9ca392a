// The TURN client's fuzz target check on its seeds and regression inputs.
#include <gtest/gtest.h>

#include "tests/fuzz/inputs.hpp"
#include "tests/fuzz/net_targets.hpp"

namespace tarvix::fuzz {
namespace {

TEST(FuzzInputs, Turn) {
  EXPECT_GT(run_inputs("turn", check_turn), 0);
}

}  // namespace
}  // namespace tarvix::fuzz
