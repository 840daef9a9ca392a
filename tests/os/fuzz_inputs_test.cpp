// The registry's fuzz target check on its seeds and regression inputs.
#include <gtest/gtest.h>

#include "tests/fuzz/inputs.hpp"
#include "tests/fuzz/os_targets.hpp"

namespace tarvix::fuzz {
namespace {

TEST(FuzzInputs, Registry) {
  EXPECT_GT(run_inputs("registry", check_registry), 0);
}

}  // namespace
}  // namespace tarvix::fuzz
