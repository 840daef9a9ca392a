/*
 * Covers the texts that people type, paste or receive in a file name: device numbers, enrolment
 * codes, invitation codes and connect links. Each parser returns a normalised value, or nullopt
 * for input it refuses, and the lists of accepted and refused texts mark the border between the
 * two. The link tests build on the device number rules, since a link carries such a number in its
 * path.
 */
#include <gtest/gtest.h>

#include "proto/invitation.hpp"

namespace tarvix::proto {
namespace {

// Digits are grouped from the right and padded to nine. Larger numbers lengthen the first group,
// so 1000000000 gives "1000 000 000".
TEST(DeviceId, Format) {
  EXPECT_EQ(format_device_id(123456789), "123 456 789");
  EXPECT_EQ(format_device_id(100000001), "100 000 001");
  EXPECT_EQ(format_device_id(0), "000 000 000");
  EXPECT_EQ(format_device_id(5), "000 000 005");
  EXPECT_EQ(format_device_id(999999999), "999 999 999");
  EXPECT_EQ(format_device_id(1000000000), "1000 000 000");
  EXPECT_EQ(format_device_id(4294967295u), "4294 967 295");
}

// Spaces, hyphens, dots and U+00A0 are dropped wherever they stand, even repeated or at the ends.
TEST(DeviceId, ParseAcceptsSeparators) {
  for (const char* text :
       {"123456789", "123-456-789", "123.456.789", "123 456 789", "123\u00a0456\u00a0789",
        "  123 456 789  ", "1-2-3-4-5-6-7-8-9", "-.123  456..789 -", "123\u00a0\u00a0456789"})
    EXPECT_EQ(parse_device_id(text), 123456789u) << text;
  EXPECT_EQ(parse_device_id("100000000"), 100000000u);
  EXPECT_EQ(parse_device_id("999999999"), 999999999u);
}

// Exactly nine digits must remain and the first may not be 0. Other white space, such as tabs or
// U+2009, is no separator here. The \xa0 literal is split in two because the hex escape would
// otherwise swallow the digits after it.
TEST(DeviceId, ParseRefuses) {
  for (const char* text :
       {"", "012345678", "12345678", "1234567890", "123\t456\t789", "+123456789", "123456789a",
        "123\n456789", "123\u2009456789", "123\u3000456789", "123,456,789", "\xc2", "12345678\xc2",
        "123\xa0"
        "456789",
        "  "})
    EXPECT_EQ(parse_device_id(text), std::nullopt) << text;
}

TEST(EnrolmentCode, NormaliseAndParse) {
  EXPECT_EQ(normalise_code("ab-cd \tef\u00e9"), "ABCDEF\u00e9");
  EXPECT_EQ(parse_enrolment_code("abcd efgh jkmn"), "ABCDEFGHJKMN");
  EXPECT_EQ(parse_enrolment_code("23456789-WXYZ"), "23456789WXYZ");
  // A code has twelve characters, and 0, 1, I, L and O are refused. Dots and U+00A0 are not
  // dropped here, unlike in device numbers.
  for (const char* text : {"abcd.efgh.jkmn", "ABCDEFGHJKM", "ABCDEFGHJKMNP", "ABCDEFGHJKM0",
                           "ABCDEFGHJKM1", "ABCDEFGHJKMI", "ABCDEFGHJKML", "ABCDEFGHJKMO",
                           "ABCD\u00a0EFGHJKMN", "ABCDEFGHJKM\u00c9", ""})
    EXPECT_EQ(parse_enrolment_code(text), std::nullopt) << text;
}

TEST(InvitationCode, TakeUpperCountsCharacters) {
  // The é is two bytes but one character, and only ASCII letters are raised.
  EXPECT_EQ(take_upper("ab\u00e9cd", 3), "AB\u00e9");
  EXPECT_EQ(take_upper("ab", 8), "AB");
  EXPECT_EQ(take_upper("", 2), "");
}

// After the prefix, in any letter case, come exactly eight code characters. The next character
// must not continue the run: "(" or "_" ends it, while a ninth letter or digit voids it.
TEST(InvitationCode, FromFileName) {
  EXPECT_EQ(parse_invitation_code("tarvix-abcd2345.exe"), "ABCD2345");
  EXPECT_EQ(parse_invitation_code("TARVIX-ABCD2345.exe"), "ABCD2345");
  EXPECT_EQ(parse_invitation_code("Tarvix-abcd2345 (1).exe"), "ABCD2345");
  EXPECT_EQ(parse_invitation_code("tarvix-ABCD2345"), "ABCD2345");
  EXPECT_EQ(parse_invitation_code("tarvix-ABCD2345_x"), "ABCD2345");
  EXPECT_EQ(parse_invitation_code("tarvix-ABCD2345(2).exe"), "ABCD2345");
  for (const char* text : {"tarvix.exe", "tarvix-", "tarvi", "tarvix-abcd23456.exe",
                           "tarvix-abcd.exe", "tarvix-ABCD234O.exe", "tarvix-ABCD2345a",
                           "tarvix-\u00e9BCD2345.exe", "xtarvix-ABCD2345", "tarvix_ABCD2345"})
    EXPECT_EQ(parse_invitation_code(text), std::nullopt) << text;
}

TEST(ConnectLink, PassParam) {
  EXPECT_EQ(link_pass_param("a=1&pass=xyz&pass=other"), "xyz");
  // A parameter that is present but empty gives "", which differs from a missing one.
  EXPECT_EQ(link_pass_param("&&pass="), "");
  EXPECT_EQ(link_pass_param("Pass=xyz"), std::nullopt);
  EXPECT_EQ(link_pass_param(""), std::nullopt);
}

TEST(ConnectLink, Reads) {
  ConnectLink want{123456789, "Ab-9_z"};
  for (const char* text : {
           "tarvix://connect/123456789?pass=Ab-9_z",
           "  TARVIX:connect/123 456 789?pass=Ab-9_z \n",
           "tarvix:///Connect/123%20456%20789/?pass=Ab-9_z",
           "tarvix://connect/123456789///?x=1&pass=Ab-9_z",
           "tarvix://CONNECT/123-456-789?&pass=Ab-9_z&pass=",
       })
    EXPECT_EQ(parse_connect_link(text), want) << text;
}

// The first pass decides, so an empty one is refused even when a good one follows. An escaped
// hyphen (%2D) is refused although a plain one is accepted.
TEST(ConnectLink, Refuses) {
  for (const char* text : {
           "tarvix://connect/123456789",
           "tarvix://connect/123456789?pass=",
           "tarvix://connect/123456789?pass=a%20b",
           "tarvix://connect/?pass=abc",
           "tarvix://open/123456789?pass=abc",
           "https://connect/123456789?pass=abc",
           "tarvix//connect/123456789?pass=abc",
           "tarvix://connect/123456789?pass=&pass=abc",
           "tarvix://connect/123%2D456789?pass=abc",
           "tarvix://connect/12345678?pass=abc",
           "tarvix://connect123456789?pass=abc",
           "tarvix://connect/123456789?PASS=abc",
           "tarvix://connect/123456789?pass=a.b",
           "tarvixx://connect/123456789?pass=abc",
       })
    EXPECT_EQ(parse_connect_link(text), std::nullopt) << text;
}

TEST(ConnectLink, ByteLimitAfterTrimming) {
  std::string head = "tarvix://connect/123456789?pass=";
  // The head is 32 bytes long, so 480 letters fill the link up to the limit of 512.
  std::string at_limit = head + std::string(CONNECT_LINK_MAX_BYTES - head.size(), 'a');
  ASSERT_EQ(at_limit.size(), 512u);
  EXPECT_TRUE(parse_connect_link(at_limit));
  // The seven bytes of white space make this 519 bytes, which passes because the limit applies
  // after trimming.
  EXPECT_TRUE(parse_connect_link("  \t" + at_limit + "\u3000\n"));
  EXPECT_FALSE(parse_connect_link(at_limit + "a"));
}

}  // namespace
}  // namespace tarvix::proto
