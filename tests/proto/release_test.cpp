#include <gtest/gtest.h>

#include <fstream>

#include "proto/release.hpp"
#include "tests/support/child.hpp"
#include "tests/support/signal_openssl.hpp"

namespace tarvix::proto {
namespace {

TEST(VersionLess, Rules) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"1.2", "1.2.0", false},
      {"1.2.0", "1.2", false},
      {"01.02", "1.2", false},
      {"1.9", "1.10", true},
      {"1.10", "1.9", false},
      {"1.2-beta", "1.0", false},
      {"1.0", "1.2-beta", false},
      {"v1.2", "0.2", false},
      {"0.2", "v1.2", false},
      {"1", "1.0.1", true},
      {"1.0.1", "1", false},
      {"", "0", false},
      {"0", "", false},
      {"0.1.14", "0.1.14", false},
      {"0.1.14", "0.1.14.1", true},
      {" +1 . 2", "1.3", true},
      {"1.", "1.0", false},
      {"1.2 3", "1.1", true},
      {"18446744073709551615", "18446744073709551614", false},
      {"18446744073709551616", "1", true},  // too large counts as 0
      {"+", "0", false},
      {"1.\u00a02\u3000", "1.3", true},
  };
  for (const auto& c : cases) EXPECT_EQ(version_less(c.a, c.b), c.less) << c.a << " < " << c.b;
}

Manifest sample_manifest() {
  Manifest m;
  m.v = 1;
  m.kid = 1;
  m.product = "tarvix";
  m.os = "windows";
  m.arch = "x64";
  m.version = "0.1.15";
  m.file = "tarvix-0.1.15.exe";
  m.size = 10;
  m.sha256 = std::string(64, 'a');
  m.min_from = "0.1.14";
  m.iat = 1700000000;
  return m;
}

TEST(ManifestApplies, Rules) {
  Manifest m = sample_manifest();
  EXPECT_EQ(check_manifest_applies(m, "windows", "x64", "0.1.14"), std::nullopt);
  m.version = "0.1.14";
  EXPECT_EQ(check_manifest_applies(m, "windows", "x64", "0.1.14"),
            "la versión 0.1.14 no es más nueva que la 0.1.14");
  m.version = "0.1.14.1";
  EXPECT_EQ(check_manifest_applies(m, "windows", "x64", "0.1.14"), std::nullopt);
  m.version = "0.2";
  m.min_from = "0.1.20";
  EXPECT_EQ(check_manifest_applies(m, "windows", "x64", "0.1.14"),
            "a la versión 0.2 solo se llega desde la 0.1.20; esta es la 0.1.14");
  m.os = "Windows";
  EXPECT_EQ(check_manifest_applies(m, "windows", "x64", "0.1.14"),
            "la versión 0.2 es para Windows-x64, no para windows-x64");
  m.os = "windows";
  m.arch = "arm64";
  EXPECT_EQ(check_manifest_applies(m, "windows", "x64", "0.1.14"),
            "la versión 0.2 es para windows-arm64, no para windows-x64");
}

TEST(ManifestFileName, Rule) {
  for (const char* ok : {"tarvix.exe", "a", "t-1_2.3.exe", "X..y"})
    EXPECT_TRUE(manifest_file_name_ok(ok)) << ok;
  for (const char* bad : {"", ".exe", ".", "..", "a/b", "a\\b", "c:x", "a b", "\u00e9.exe", "a\n"})
    EXPECT_FALSE(manifest_file_name_ok(bad)) << bad;
}

TEST(FileDigest, ExactLengthsAndDigests) {
  testing::TempDir dir;
  for (std::size_t len : {0u, 1u, 65535u, 65536u, 65537u, 200000u}) {
    std::string data(len, '\0');
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<char>((i * 31) ^ (i >> 8));
    auto path = dir / ("f" + std::to_string(len));
    std::ofstream(path, std::ios::binary).write(data.data(), static_cast<std::streamsize>(len));
    auto d = file_sha256_hex(path);
    ASSERT_TRUE(d) << len;
    EXPECT_EQ(d->size, len);
    EXPECT_EQ(d->sha256, testing::to_hex(testing::openssl_digest("sha256", data))) << len;
  }
  auto missing = file_sha256_hex(dir / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  EXPECT_FALSE(file_sha256_hex(dir.path()));  // a folder cannot be read
}

TEST(HexLower, Bytes) {
  std::vector<std::uint8_t> b{0x00, 0xAB, 0x0F, 0xF0};
  EXPECT_EQ(hex_lower(b), "00ab0ff0");
  EXPECT_EQ(hex_lower({}), "");
}

}  // namespace
}  // namespace tarvix::proto
