/*
 * Seals short texts with protect and opens them again with unprotect, for the user and the machine
 * scope, using keys kept under a temporary folder. The fixture steers both scopes there through
 * LOCALAPPDATA and ProgramData, so pointing these at a second folder stands in for another
 * account. Damaged or misplaced blobs must come back as errors, and processes that race for the
 * first key must end up sharing it.
 */
#include "os/protect.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "tests/support/child.hpp"

namespace tarvix::os {
namespace {

class Protect : public ::testing::Test {
 protected:
  void SetUp() override { point_at(dir_.path()); }
  static void point_at(const std::filesystem::path& p) {
    ::setenv("LOCALAPPDATA", (p / "user").c_str(), 1);
    ::setenv("ProgramData", (p / "machine").c_str(), 1);
  }
  testing::TempDir dir_;
};

std::string text(const std::vector<std::uint8_t>& v) {
  return {v.begin(), v.end()};
}

TEST_F(Protect, RoundTripsInBothScopesAndKeysAreOwnerOnly) {
  for (auto scope : {ProtectScope::User, ProtectScope::Machine}) {
    auto sealed = protect("secreto", scope);
    ASSERT_TRUE(sealed) << sealed.error();
    EXPECT_EQ(text(*unprotect(text(*sealed), scope)), "secreto");
    EXPECT_EQ(text(*sealed).find("secreto"), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat(protect_key_path(scope).c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // An empty text is a valid secret and opens to zero bytes, while an empty blob is refused in the
  // next test.
  auto empty = protect("", ProtectScope::User);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(unprotect(text(*empty), ProtectScope::User)->empty());
}

TEST_F(Protect, RefusesDamagedForeignAndMisplacedBlobs) {
  std::string good = text(*protect("token", ProtectScope::User));
  std::string flipped = good;
  // One bit changes and the length stays the same, so only a check of the content can notice it.
  flipped[flipped.size() - 20] ^= 1;
  struct Case {
    std::string name, blob;
    ProtectScope scope;
  } cases[] = {
      {"empty", "", ProtectScope::User},
      {"not a blob", "equipo", ProtectScope::User},
      {"truncated", good.substr(0, good.size() - 1), ProtectScope::User},
      {"flipped", flipped, ProtectScope::User},
      {"other scope", good, ProtectScope::Machine},
  };
  for (auto& c : cases) {
    auto r = unprotect(c.blob, c.scope);
    EXPECT_FALSE(r) << c.name;
    if (!r) {
      EXPECT_FALSE(r.error().empty()) << c.name;
    }
  }
  // Another account has another key: the blob does not open there.
  testing::TempDir other;
  point_at(other.path());
  auto r = unprotect(good, ProtectScope::User);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "los datos están protegidos para otra cuenta");
}

TEST_F(Protect, ConcurrentFirstUseMakesOneKey) {
  // Several processes seal at once before any key exists; every blob opens afterwards.
  auto results = testing::run_in_processes(6, [](int i) -> std::optional<std::string> {
    auto s = protect("x" + std::to_string(i), ProtectScope::User);
    if (!s) return std::nullopt;
    return std::string(s->begin(), s->end());
  });
  for (std::size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].status, 0);
    auto r = unprotect(results[i].out, ProtectScope::User);
    ASSERT_TRUE(r) << r.error();
    // Result i belongs to child i, which sealed "x" and its number. Had two children kept
    // different keys, one of these blobs would not open.
    EXPECT_EQ(text(*r), "x" + std::to_string(i));
  }
}

}  // namespace
}  // namespace tarvix::os
