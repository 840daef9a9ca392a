/*
 * Pins the Spanish text that reports a zero-based monitor index counting from one, and the null
 * default of `sound`.
 */
#include "core/capture_platform.hpp"

#include <gtest/gtest.h>

namespace tarvix::core {
namespace {

TEST(CapturePlatform, MissingMonitorTextCountsFromOne) {
  EXPECT_EQ(no_such_monitor_text(0), "no hay pantalla 1");
  EXPECT_EQ(no_such_monitor_text(3), "no hay pantalla 4");
  CapturePlatform platform;
  EXPECT_EQ(platform.sound, nullptr);
}

}  // namespace
}  // namespace tarvix::core
