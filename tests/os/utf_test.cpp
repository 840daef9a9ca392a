/*
 * Converts between UTF-8 and UTF-32, where input that is not valid turns into U+FFFD and the text
 * around it is kept.
 */
#include <gtest/gtest.h>

#include "os/utf.hpp"

namespace tarvix::os {
namespace {

TEST(Utf, CodePointsBothWays) {
  struct Case {
    std::string bytes;
    std::u32string points;
  };
  const Case cases[] = {{"", U""},
                        {"ñandú", U"ñandú"},
                        {"€ 😀", U"€ 😀"},
                        {"a\xff"
                         "b",
                         U"a\uFFFDb"},                 // a byte that starts nothing
                        {"\xe2\x82", U"\uFFFD"},       // cut short
                        {"\xed\xa0\x80", U"\uFFFD"}};  // a surrogate spelt out
  for (const Case& c : cases) EXPECT_EQ(utf8_to_utf32(c.bytes), c.points) << c.bytes;
  EXPECT_EQ(utf32_to_utf8(U"ÑA€😀"), "ÑA€😀");
  // 0xD800 is a surrogate and 0x110000 is one past the last code point, so each becomes one
  // replacement.
  EXPECT_EQ(utf32_to_utf8(std::u32string{0xD800, 0x110000}), "\uFFFD\uFFFD");
}

}  // namespace
}  // namespace tarvix::os
