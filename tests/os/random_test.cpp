/*
 * Draws twice from each random helper and expects different results, since an equal pair by chance
 * is negligibly rare.
 */
#include <gtest/gtest.h>

#include <array>

#include "os/random.hpp"

namespace tarvix::os {
namespace {

TEST(Random, FillsAndDiffers) {
  std::array<std::uint8_t, 32> a{}, b{};
  random_bytes(a);
  random_bytes(b);
  EXPECT_NE(a, b);
  using Id = std::array<std::uint8_t, 12>;
  EXPECT_NE(random_array<Id>(), random_array<Id>());
  EXPECT_NE(random_u64(), random_u64());
}

}  // namespace
}  // namespace tarvix::os
