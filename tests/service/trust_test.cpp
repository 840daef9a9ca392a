/*
 * Checks who a program is taken to be signed by, using copies of /bin/true signed with keys made
 * for each test. The fixture makes two keys, and only the first one's public half goes into
 * publisher_; tests then sign, damage or rename copies and compare the exact text of
 * check_publisher and signer_line. Identity rests on the key, so the right name under the other
 * key must still be refused. The last test leaves the fixture aside and looks at the signature of
 * the built program itself.
 */
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "desktop/service/trust.hpp"
#include "os/program_signature.hpp"
#include "tests/support/child.hpp"

namespace tarvix::desktop::service {
namespace {

// Each run makes its own publisher's key and a stranger's; nothing of them is in the tree.
class TrustTest : public ::testing::Test {
 protected:
  // Each call leaves a key file that sign_program later takes by its path, and returns the public
  // key by which the publisher is known.
  void SetUp() override {
    auto ours = os::make_signing_key(dir_ / "nuestra.pem");
    auto theirs = os::make_signing_key(dir_ / "ajena.pem");
    ASSERT_TRUE(ours && theirs);
    publisher_ = {"Tarvix Pruebas", *ours};
  }
  // A copy of a real program, signed or not.
  std::filesystem::path program(const std::string& name) {
    auto p = dir_ / name;
    // Without an overwrite option copy_file throws if the target exists, so each call within a
    // test needs a name of its own.
    std::filesystem::copy_file("/bin/true", p);
    return p;
  }
  // Counts from the end, where 1 is the last byte, because the signature block sits there. XOR
  // with 1 changes the byte whatever its value.
  void flip_byte(const std::filesystem::path& p, std::uint64_t at_from_end) {
    std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(-static_cast<std::streamoff>(at_from_end), std::ios::end);
    char c = 0;
    f.get(c);
    // The read moved the position on by one, and a file stream needs a seek between reading and
    // writing.
    f.seekp(-static_cast<std::streamoff>(at_from_end), std::ios::end);
    f.put(static_cast<char>(c ^ 1));
  }
  testing::TempDir dir_;
  Publisher publisher_;
};

TEST_F(TrustTest, OnlyThePublishersKeyPasses) {
  auto signed_ok = program("firmado");
  ASSERT_TRUE(os::sign_program(signed_ok, "Tarvix Pruebas", dir_ / "nuestra.pem"));
  auto unsigned_one = program("sin-firma");
  auto tampered = program("cambiado");
  ASSERT_TRUE(os::sign_program(tampered, "Tarvix Pruebas", dir_ / "nuestra.pem"));
  // The block for this name is 125 bytes long, so byte 500 from the end lies well before it.
  flip_byte(tampered, 500);  // in the program, before the signature block
  auto renamed = program("otro-nombre");
  ASSERT_TRUE(os::sign_program(renamed, "Tarvix Pruebas", dir_ / "nuestra.pem"));
  // Twelve bytes, 4 + 8, follow the name in the block, so the 13th from the end is its final "s",
  // which becomes "r". The name is thus covered by the signature too.
  flip_byte(renamed, 13);  // the last letter of the signed name
  auto foreign = program("ajeno");
  ASSERT_TRUE(os::sign_program(foreign, "Tarvix Pruebas", dir_ / "ajena.pem"));
  auto other = program("otro");
  ASSERT_TRUE(os::sign_program(other, "Otra Empresa", dir_ / "ajena.pem"));
  // Differs from the publisher's name in case alone, and is reported as another name rather than
  // as the same name with another key.
  auto cased = program("mayusculas");
  ASSERT_TRUE(os::sign_program(cased, "TARVIX PRUEBAS", dir_ / "ajena.pem"));
  // The signature itself is good, so verifying gives the key it was made with. Its first four
  // bytes, as eight hex digits, are the fingerprint in the messages, and they serve for every file
  // signed with ajena.pem.
  auto key = *os::verify_program_signature(foreign);
  std::string fingerprint =
      fmt::format("{:02x}{:02x}{:02x}{:02x}", key.key[0], key.key[1], key.key[2], key.key[3]);

  struct Case {
    std::filesystem::path file;
    std::string result;  // empty: it passes
  } cases[] = {
      {signed_ok, ""},
      {unsigned_one, unsigned_one.string() + ": no está firmado"},
      {tampered, tampered.string() + ": su firma no vale (0x80096010)"},
      {renamed, renamed.string() + ": su firma no vale (0x80096010)"},
      // Another key under the publisher's very name is somebody else.
      {foreign, foreign.string() + " está firmado por «Tarvix Pruebas, con otra clave (" +
                    fingerprint + ")», no por Tarvix Pruebas"},
      {other, other.string() + " está firmado por «Otra Empresa», no por Tarvix Pruebas"},
      {cased, cased.string() + " está firmado por «TARVIX PRUEBAS», no por Tarvix Pruebas"},
      {dir_ / "no-existe", (dir_ / "no-existe").string() + ": su firma no vale (0x80070002)"},
  };
  // An empty result must pass; otherwise the whole error text has to match, and a file that
  // wrongly passes shows up as "pasa".
  for (auto& c : cases) {
    auto checked = check_publisher(c.file, publisher_);
    if (c.result.empty())
      EXPECT_TRUE(checked) << c.file << ": " << checked.error();
    else
      EXPECT_EQ(checked ? std::string("pasa") : checked.error(), c.result) << c.file;
  }
  // Without a key nobody is the publisher, whatever a signature block claims.
  EXPECT_FALSE(check_publisher(signed_ok, Publisher{"Tarvix Pruebas", {}}));
  // The signature mode names only the publisher's key; any other key, whatever name it chose,
  // is an unknown publisher.
  struct Line {
    std::filesystem::path file;
    Publisher expected;
    std::string line;
  } lines[] = {
      {signed_ok, publisher_, signed_ok.string() + ": firmado por «Tarvix Pruebas»"},
      {foreign, publisher_,
       foreign.string() + ": firmado por un editor desconocido (clave " + fingerprint + ")"},
      {other, publisher_,
       other.string() + ": firmado por un editor desconocido (clave " + fingerprint + ")"},
      {signed_ok, Publisher{"Tarvix Pruebas", {}},
       signed_ok.string() + ": firmado por un editor desconocido (clave " +
           fmt::format("{:02x}{:02x}{:02x}{:02x}", publisher_.key[0], publisher_.key[1],
                       publisher_.key[2], publisher_.key[3]) +
           ")"},
  };
  // Here a good signature by a stranger is described and not refused, and the name it claims is
  // left out: "Otra Empresa" does not appear in its line.
  for (const auto& l : lines)
    EXPECT_EQ(signer_line(l.file, *program_signer(l.file), l.expected), l.line);
}

TEST_F(TrustTest, ASignedProgramStillRunsAndSigningAgainReplacesTheBlock) {
  auto p = program("firmado");
  auto plain_size = std::filesystem::file_size(p);
  ASSERT_TRUE(os::sign_program(p, "Tarvix Pruebas", dir_ / "ajena.pem"));
  auto once = std::filesystem::file_size(p);
  // Signed with the other key, so the check further down passes only if this second signature is
  // the one that counts.
  ASSERT_TRUE(os::sign_program(p, "Tarvix Pruebas", dir_ / "nuestra.pem"));
  // The second block replaces the first; had it been appended, the file would have grown by
  // another 125 bytes.
  EXPECT_EQ(std::filesystem::file_size(p), once);
  // The 14 is the length of "Tarvix Pruebas", the one part that varies with the name; the sum is
  // 125 bytes.
  EXPECT_EQ(once - plain_size, 1u + 32 + 64 + 2 + 14 + 4 + 8);
  EXPECT_TRUE(check_publisher(p, publisher_));
  // The block is added to the end of the file, and the program must still load and exit with 0.
  EXPECT_EQ(testing::run({p.string()}).status, 0);
  EXPECT_EQ(std::filesystem::status(p).permissions(),
            std::filesystem::status("/bin/true").permissions());
}

TEST_F(TrustTest, AGoodSignatureWithoutAReadableNameIsTold) {
  auto p = program("nombre-roto");
  // These two bytes are not valid UTF-8, so the name cannot be read although the signature over it
  // verifies.
  ASSERT_TRUE(os::sign_program(p, "\xff\xfe", dir_ / "nuestra.pem"));
  EXPECT_EQ(check_publisher(p, publisher_).error(),
            p.string() + ": la firma es buena, pero no se puede leer de quién es");
}

// The program of this build carries the signature of the publisher that the build trusts.
TEST(BuildSignature, TheProgramIsSignedByTheBuildsPublisher) {
  // The program is looked for one folder above the one that holds tarvix_firmar.
  auto tarvix =
      std::filesystem::path(testing::test_program("tarvix_firmar")).parent_path().parent_path() /
      "tarvix";
  auto signer = program_signer(tarvix);
  // Only a program with no signature at all skips the test; any other error goes on to the
  // assertion below and fails it.
  if (!signer && signer.error() == "no está firmado")
    GTEST_SKIP() << "this build does not sign (no signing key)";
  ASSERT_TRUE(signer) << signer.error();
  EXPECT_EQ(signer->name, expected_publisher().name);
  EXPECT_TRUE(check_publisher(tarvix)) << check_publisher(tarvix).error();
}

}  // namespace
}  // namespace tarvix::desktop::service
