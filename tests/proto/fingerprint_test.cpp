/*
 * Pins the one written form of a certificate fingerprint: algorithm in lower case, one space, hex
 * pairs in upper case joined by colons. On top of that it checks how the fingerprint lines of an
 * SDP text are reduced to a single value, or to nothing. The white-space trimming is tested here
 * as well.
 */
#include <gtest/gtest.h>

#include "proto/fingerprint.hpp"
#include "proto/text.hpp"

namespace tarvix::proto {
namespace {

TEST(Fingerprint, Normalises) {
  EXPECT_EQ(parse_fingerprint("sha-256 ab:cd:0F"), "sha-256 AB:CD:0F");
  EXPECT_EQ(parse_fingerprint("  SHA-256   ab:CD \r\n"), "sha-256 AB:CD");
  // The algorithm name is not held to a known list, and a single pair is enough.
  EXPECT_EQ(parse_fingerprint("x 0a"), "x 0A");
}

TEST(Fingerprint, Refuses) {
  for (const char* text :
       {"", "sha-256", " ab:cd", "sha-256 ", "sha-256 a:bc", "sha-256 abc", "sha-256 ab::cd",
        "sha-256 :ab", "sha-256 ab:", "sha-256 ag", "sha-256 ab cd", "sha-256 ab:cd:e"})
    EXPECT_EQ(parse_fingerprint(text), std::nullopt) << text;
}

TEST(SdpFingerprint, OneCommonValue) {
  // Line ends, indentation and letter case differ, yet the three lines normalise to the same
  // value.
  std::string sdp =
      "v=0\r\n"
      "a=fingerprint:sha-256 AB:CD\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
      "  a=fingerprint:SHA-256 ab:cd  \r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\n"
      "a=fingerprint:sha-256 ab:CD";
  EXPECT_EQ(sdp_fingerprint(sdp), "sha-256 AB:CD");
}

TEST(SdpFingerprint, NoneWhenMissingBrokenOrDifferent) {
  EXPECT_EQ(sdp_fingerprint("v=0\r\nm=video 9\r\n"), std::nullopt);
  EXPECT_EQ(sdp_fingerprint(""), std::nullopt);
  EXPECT_EQ(sdp_fingerprint("a=fingerprint:sha-256 AB:CD\na=fingerprint:sha-256 AB:CE\n"),
            std::nullopt);
  // One malformed line voids the result even though the other line is good.
  EXPECT_EQ(sdp_fingerprint("a=fingerprint:sha-256 AB:CD\na=fingerprint:sha-256 ABC\n"),
            std::nullopt);
  // The attribute name is matched exactly.
  EXPECT_EQ(sdp_fingerprint("a=Fingerprint:sha-256 AB:CD\n"), std::nullopt);
}


TEST(TrimWhiteSpace, UnicodePropertyAndBrokenBytes) {
  EXPECT_EQ(
      trim_white_space(
          "\t\n\v\f\r \u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x y\u3000 "),
      "x y");
  EXPECT_EQ(trim_white_space("\u200bx\u200b"), "\u200bx\u200b");  // zero-width space is not one
  EXPECT_EQ(trim_white_space("\xa0x\xc2"), "\xa0x\xc2");          // broken sequences stay
  // These are the first two of the three bytes of U+3000, so they do not count as white space.
  EXPECT_EQ(trim_white_space(" \xe3\x80"), "\xe3\x80");
  EXPECT_EQ(trim_white_space("   "), "");
  EXPECT_EQ(trim_white_space(""), "");
}

}  // namespace
}  // namespace tarvix::proto
