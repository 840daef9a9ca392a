/*
 * Tests the decision whether a release may be installed, from comparing versions to verifying a
 * signed manifest and hashing a file. The manifest tests build a JSON payload, sign it with a test
 * seed and hand the text to the verifier, so that one detail at a time can be made wrong.
 * sample_manifest and the defaults of manifest_json describe the same release and have to change
 * together. Error texts are compared exactly, which also pins the order of the checks.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "proto/base64.hpp"
#include "proto/release.hpp"
#include "tests/support/child.hpp"
#include "tests/support/signal_keys.hpp"
#include "tests/support/signal_openssl.hpp"

namespace tarvix::proto {
namespace {

// Versions are compared part by part as numbers, and missing parts count as 0. A part that is not
// a number counts as 0 too: "1.2-beta" becomes 1.0, so neither it nor "1.0" is less. White space
// around a part is ignored but not inside it, so "1.2 3" is also 1.0 and thus below 1.1.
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

// Must equal what manifest_json() yields with its defaults, since the verifying tests compare the
// parsed result with this value.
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
  // The same manifest is changed step by step below, so each check also depends on the assignments
  // before it.
  Manifest m = sample_manifest();
  EXPECT_EQ(check_manifest_applies(m, "windows", "x64", "0.1.14"), std::nullopt);
  m.version = "0.1.14";
  EXPECT_EQ(check_manifest_applies(m, "windows", "x64", "0.1.14"),
            "la versión 0.1.14 no es más nueva que la 0.1.14");
  m.version = "0.1.14.1";
  EXPECT_EQ(check_manifest_applies(m, "windows", "x64", "0.1.14"), std::nullopt);
  // 0.2 is newer than 0.1.14, so the version rule passes and only min_from stands in the way.
  m.version = "0.2";
  m.min_from = "0.1.20";
  EXPECT_EQ(check_manifest_applies(m, "windows", "x64", "0.1.14"),
            "a la versión 0.2 solo se llega desde la 0.1.20; esta es la 0.1.14");
  // min_from still rules out this version here, yet the text is about the platform, so the
  // platform is checked first. The comparison respects letter case.
  m.os = "Windows";
  EXPECT_EQ(check_manifest_applies(m, "windows", "x64", "0.1.14"),
            "la versión 0.2 es para Windows-x64, no para windows-x64");
  m.os = "windows";
  m.arch = "arm64";
  EXPECT_EQ(check_manifest_applies(m, "windows", "x64", "0.1.14"),
            "la versión 0.2 es para windows-arm64, no para windows-x64");
}

TEST(ManifestFileName, Rule) {
  // Dots are allowed inside a name, even two in a row, but not at the start. That alone rules out
  // "." and "..".
  for (const char* ok : {"tarvix.exe", "a", "t-1_2.3.exe", "X..y"})
    EXPECT_TRUE(manifest_file_name_ok(ok)) << ok;
  for (const char* bad : {"", ".exe", ".", "..", "a/b", "a\\b", "c:x", "a b", "\u00e9.exe", "a\n"})
    EXPECT_FALSE(manifest_file_name_ok(bad)) << bad;
}

TEST(FileDigest, ExactLengthsAndDigests) {
  testing::TempDir dir;
  // The lengths lie on both sides of 65536, plus an empty file and one of several times that size,
  // to catch errors where a read in pieces would begin or end.
  for (std::size_t len : {0u, 1u, 65535u, 65536u, 65537u, 200000u}) {
    std::string data(len, '\0');
    // i * 31 alone would repeat after 256 bytes; mixing in i >> 8 makes neighbouring stretches
    // differ, so a piece read twice or left out changes the digest.
    for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<char>((i * 31) ^ (i >> 8));
    auto path = dir / ("f" + std::to_string(len));
    // The stream is a temporary that closes at the end of this statement, so the data is on file
    // before the digest is taken.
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
  // 0x00 and 0x0F show that each byte gives two digits, leading zero included.
  std::vector<std::uint8_t> b{0x00, 0xAB, 0x0F, 0xF0};
  EXPECT_EQ(hex_lower(b), "00ab0ff0");
  EXPECT_EQ(hex_lower({}), "");
}

// --- signed manifests ----------------------------------------------------------------------

Ed25519Seed seed_of(std::string_view hex) {
  // The hex may not decode to more bytes than a seed holds, as the copy below does not check.
  auto v = testing::from_hex(hex);
  Ed25519Seed s{};
  std::copy(v.begin(), v.end(), s.begin());
  return s;
}

// Belongs to the one key that release_keys() returns, under kid 1. kOther is just as well formed,
// but its key is not in that list, so its signatures must fail.
const Ed25519Seed kRelease = seed_of(testing::DEV_RELEASE_SEED_HEX);
const Ed25519Seed kOther =
    seed_of("4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb");

// The arguments are pasted in as raw JSON, so strings bring their own quotes and a wrong type can
// be passed on purpose. extra goes before the closing brace and has to begin with a comma. Doubled
// braces in the format text are literal ones.
std::string manifest_json(std::string_view v = "1", std::string_view kid = "1",
                          std::string_view product = "\"tarvix\"",
                          std::string_view file = "\"tarvix-0.1.15.exe\"",
                          std::string_view extra = "") {
  return fmt::format(
      R"({{"v":{},"kid":{},"product":{},"os":"windows","arch":"x64","version":"0.1.15",)"
      R"("file":{},"size":10,"sha256":"{}","min_from":"0.1.14","iat":1700000000{}}})",
      v, kid, product, file, std::string(64, 'a'), extra);
}

// The signature covers the label followed by the payload, but the text carries only the payload,
// so the verifier has to add the label itself. With label false the bare payload is signed, which
// must not verify.
std::string sign_manifest(std::string_view payload, const Ed25519Seed& seed, bool label = true) {
  std::string message =
      label ? std::string(RELEASE_LABEL) + std::string(payload) : std::string(payload);
  auto sig = ed25519_sign(seed, bytes_of(message));
  return base64url_encode(payload) + "." +
         base64url_encode(std::vector<std::uint8_t>(sig.begin(), sig.end()));
}

TEST(Manifest, VerifiesWithBuiltInKeys) {
  auto m = verify_release_manifest(sign_manifest(manifest_json(), kRelease));
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m, sample_manifest());
  EXPECT_EQ(release_keys().size(), 1u);
  EXPECT_EQ(release_keys()[0].kid, 1u);
  // Independently signed with the openssl command line.
  std::string payload = manifest_json();
  // The label is spelled out here instead of using RELEASE_LABEL. If the constant changed,
  // sign_manifest and the verifier would still agree with each other, and this check would be the
  // one to fail.
  auto sig = testing::openssl_ed25519_sign(
      std::vector<std::uint8_t>(kRelease.begin(), kRelease.end()), "tarvix-release-v1" + payload);
  EXPECT_TRUE(
      verify_release_manifest(testing::openssl_base64url(payload) + "." +
                              testing::openssl_base64url(std::string(sig.begin(), sig.end()))));
}

TEST(Manifest, TrimsAroundButNotInside) {
  std::string text = sign_manifest(manifest_json(), kRelease);
  EXPECT_TRUE(verify_release_manifest(" \n\t" + text + "\r\n\u3000"));
  std::string inner = text;
  // Position 10 lies inside the encoded payload, where no white space is skipped.
  inner.insert(10, "\n");
  EXPECT_EQ(verify_release_manifest(inner).error(), "manifiesto mal formado");
}

// The order is: form and readable payload, known key, signature, version and product, file name.
// Cases with two faults prove it: v 2 with kid 2 reports the unknown key, and v 2 with "../x"
// reports the unsupported version.
TEST(Manifest, ErrorTextsInOrder) {
  const std::string malformed = "manifiesto mal formado";
  const std::string unknown_key = "manifiesto firmado con una clave de versiones desconocida";
  const std::string bad_sig = "la firma del manifiesto no es buena";
  const std::string unsupported = "manifiesto de una versión que este programa no entiende";
  const std::string bad_file = "el manifiesto nombra un archivo que no puede ser";
  std::string good = sign_manifest(manifest_json(), kRelease);
  std::size_t dot = good.find('.');
  // Decoded so that the signature can be encoded again one byte short and one byte long. Both are
  // valid base64url, so the refusal is due to the length.
  auto sig = base64url_decode(good.substr(dot + 1)).value();
  std::vector<std::uint8_t> sig63(sig.begin(), sig.end() - 1), sig65 = sig;
  sig65.push_back(0);
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", malformed},
      {good.substr(0, dot), malformed},
      {good + ".x", malformed},
      {good.substr(0, dot) + "=" + good.substr(dot), malformed},
      {good + "=", malformed},
      {good.substr(0, dot + 1) + base64url_encode(sig63), malformed},
      {good.substr(0, dot + 1) + base64url_encode(sig65), malformed},
      {sign_manifest("{", kRelease), malformed},
      {sign_manifest(R"({"v":1})", kRelease), malformed},
      {sign_manifest(manifest_json("1", "1", "\"tarvix\"", "\"a\"", R"(,"kid":1)"), kRelease),
       malformed},
      {sign_manifest(manifest_json() + " x", kRelease), malformed},
      {sign_manifest(manifest_json("1", "2"), kRelease), unknown_key},
      {sign_manifest(manifest_json("2", "2"), kRelease), unknown_key},
      {sign_manifest(manifest_json(), kRelease, false), bad_sig},
      {sign_manifest(manifest_json(), kOther), bad_sig},
      {sign_manifest(manifest_json("2"), kRelease), unsupported},
      {sign_manifest(manifest_json("1", "1", "\"Tarvix\""), kRelease), unsupported},
      {sign_manifest(manifest_json("2", "1", "\"tarvix\"", "\"../x\""), kRelease), unsupported},
  };
  for (const auto& c : cases)
    EXPECT_EQ(check_manifest(c.text, release_keys()).error(), c.error) << c.text;
  // Everything else in these manifests is right and they are properly signed, so the file name
  // rule is what refuses them.
  for (const char* file : {"\"\"", "\".exe\"", "\"a/b\"", "\"a\\\\b\"", "\"c:x\"", "\"a b\""})
    EXPECT_EQ(verify_release_manifest(
                  sign_manifest(manifest_json("1", "1", "\"tarvix\"", file), kRelease))
                  .error(),
              bad_file)
        << file;
  EXPECT_TRUE(verify_release_manifest(
      sign_manifest(manifest_json("1", "1", "\"tarvix\"", "\"t.a-r_v.1.exe\""), kRelease)));
}

TEST(Manifest, UnreadablePayloads) {
  std::string full = manifest_json();
  // Works on a copy, so the payloads stay independent of each other. from must occur in the full
  // text: if find fails, std::string::replace throws.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string s = full;
    s.replace(s.find(from), from.size(), to);
    return s;
  };
  // A whole number has to be written as one: 1.0 and 1e0 are refused although their value would
  // fit. Each payload is signed correctly, so only its content can cause the error.
  for (const std::string& payload :
       {replace(R"(,"iat":1700000000)", ""), replace(R"("size":10)", R"("size":-1)"),
        replace(R"("size":10)", R"("size":1.0)"), replace(R"("size":10)", R"("size":null)"),
        replace(R"("os":"windows")", R"("os":1)"), replace(R"("v":1)", R"("v":1e0)")})
    EXPECT_EQ(check_manifest(sign_manifest(payload, kRelease), release_keys()).error(),
              "manifiesto mal formado")
        << payload;
  // An unknown field is skipped even when it holds nested values, so fields can be added to a
  // manifest without breaking this reader.
  EXPECT_TRUE(check_manifest(
      sign_manifest(replace(R"("v":1)", R"("extra":{"a":[1]},"v":1)"), kRelease), release_keys()));
  // The array form in declaration order reads the same.
  std::string array = fmt::format(
      R"([1,1,"tarvix","windows","x64","0.1.15","tarvix-0.1.15.exe",10,"{}","0.1.14",1700000000])",
      std::string(64, 'a'));
  auto m = check_manifest(sign_manifest(array, kRelease), release_keys());
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m, sample_manifest());
}

}  // namespace
}  // namespace tarvix::proto
