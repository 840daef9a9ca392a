// The fuzz targets' checks of state files, pipe messages, the store and scripts on their seeds
// and regression inputs.
#include <gtest/gtest.h>

#include "tests/fuzz/desktop_targets.hpp"
#include "tests/fuzz/inputs.hpp"

namespace tarvix::fuzz {
namespace {

TEST(FuzzInputs, StateFiles) {
  EXPECT_GT(run_inputs("state_files", check_state_files), 0);
}
TEST(FuzzInputs, Store) {
  EXPECT_GT(run_inputs("store", check_store), 0);
}
TEST(FuzzInputs, Script) {
  EXPECT_GT(run_inputs("script", check_script), 0);
}

}  // namespace
}  // namespace tarvix::fuzz
