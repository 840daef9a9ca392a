/*
 * Checks small conversions against tables of inputs and exact results: base64 in its standard and
 * URL alphabets, repair of broken UTF-8, and number casts that clamp. The base64 decoders accept
 * one spelling for a given input and refuse the rest, while the UTF-8 and number helpers turn bad
 * input into a defined value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "proto/base64.hpp"
#include "proto/num.hpp"
#include "proto/utf8.hpp"

namespace tarvix::proto {
namespace {

std::string as_text(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

TEST(Base64, StandardRoundTripsAndPads) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xfb\xff", "+/8="}};
  for (const auto& [raw, text] : cases) {
    EXPECT_EQ(base64_encode(raw), text);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(as_text(*back), raw);
  }
}

TEST(Base64, StandardReadingIsStrict) {
  // "Zg==" is "f", and its last digit has four bits that belong to no byte. "Zh==" sets one of
  // them, as "Zm9=" does with its two spare bits; accepting these would give the same bytes
  // several spellings.
  for (const char* bad : {"Zg=", "Zg", "Zh==", "Zm9=", "Zm8", "Z===", "====", "Zm 9v", "Zm9v\n",
                          "Zg==Zg==", "Zm=v", "-_8=", "Zm9v=", "Z\x80=="}) {
    EXPECT_FALSE(base64_decode(bad).has_value()) << bad;
  }
}

TEST(Base64Url, UnpaddedAndStrict) {
  EXPECT_EQ(base64url_encode(std::string("\xfb\xff")), "-_8");
  // 32 bytes are 256 bits: 42 digits carry 252 of them and a 43rd carries the last four.
  EXPECT_EQ(base64url_encode(std::string(32, '\0')).size(), 43u);
  auto ok = base64url_decode("-_8");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(as_text(*ok), "\xfb\xff");
  EXPECT_TRUE(base64url_decode("").has_value());
  for (const char* bad :
       {"-_8=", "+/8", "Zg==", "Zm9vY", "Zh", "Zm9", "Zm 9v", " Zm9v", "Zm9v\n"}) {
    // "Zm9vY" leaves a single digit over, whose six bits cannot make a byte.
    EXPECT_FALSE(base64url_decode(bad).has_value()) << bad;
  }
  EXPECT_TRUE(base64url_decode("Zm8").has_value());
}

TEST(Utf8, ReplacesEachBrokenSequence) {
  // A cut-off start of a valid character counts as one broken sequence, so three bytes give one
  // U+FFFD. Bytes that can start no valid character are replaced one by one, so "\xC0\xAF" gives
  // two.
  const std::pair<std::string, std::string> cases[] = {
      {"plain ñ", "plain ñ"},
      {"a\x80z", "a\xEF\xBF\xBDz"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                                  // overlong
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
      {"\xF0\x9F\x98", "\xEF\xBF\xBD"},                                          // cut short
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(to_valid_utf8(in), out);
    EXPECT_TRUE(is_valid_utf8(to_valid_utf8(in)));
    // Text is valid exactly when the repair leaves it unchanged.
    EXPECT_EQ(is_valid_utf8(in), in == out);
  }
}

TEST(SaturatingCast, ClampsAndMapsNanToZero) {
  EXPECT_EQ(saturating_cast<std::int32_t>(std::nan("")), 0);
  EXPECT_EQ(saturating_cast<std::int32_t>(1e12), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(saturating_cast<std::int32_t>(-1e12), std::numeric_limits<std::int32_t>::min());
  EXPECT_EQ(saturating_cast<std::uint32_t>(-5.0f), 0u);
  EXPECT_EQ(saturating_cast<std::uint64_t>(1e30), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(saturating_cast<std::uint64_t>(std::numeric_limits<double>::infinity()),
            std::numeric_limits<std::uint64_t>::max());
  // Fractions are cut toward zero, so -2.9 gives -2, and 255.9 below still fits in eight bits.
  EXPECT_EQ(saturating_cast<std::int64_t>(-2.9), -2);
  EXPECT_EQ(saturating_cast<std::uint8_t>(255.9f), 255);
  EXPECT_EQ(saturating_cast<std::uint16_t>(65535.0), 65535);
}

}  // namespace
}  // namespace tarvix::proto
