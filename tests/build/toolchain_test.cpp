#include <gtest/gtest.h>

#include <expected>
#include <string>

// The tree relies on C++23 result values; this fails to build elsewhere.
TEST(Toolchain, ExpectedCarriesText) {
  std::expected<int, std::string> e = std::unexpected(std::string("no"));
  EXPECT_FALSE(e.has_value());
  EXPECT_EQ(e.error(), "no");
}
