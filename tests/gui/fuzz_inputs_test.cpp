// The fuzz targets' checks of the brand pictures' PNG decoding and the icons' path texts on
// their seeds and regression inputs.
#include <gtest/gtest.h>

#include "tests/fuzz/inputs.hpp"
#include "tests/fuzz/picture_targets.hpp"

namespace tarvix::fuzz {
namespace {

TEST(FuzzInputs, BrandPng) {
  EXPECT_GT(run_inputs("brand_png", check_brand_png), 0);
}
TEST(FuzzInputs, PathIcon) {
  EXPECT_GT(run_inputs("path_icon", check_path_icon), 0);
}

}  // namespace
}  // namespace tarvix::fuzz
