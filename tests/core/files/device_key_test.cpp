#include "core/device_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "tests/support/child.hpp"

namespace tarvix::core {
namespace {

namespace fs = std::filesystem;

class Secrets : public ::testing::Test {
 protected:
  void SetUp() override { account(dir_.path() / "cuenta"); }
  static void account(const fs::path& p) { ::setenv("LOCALAPPDATA", p.c_str(), 1); }
  static void put(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary) << bytes;
  }
  static std::string sealed(const std::string& bytes) {
    auto s = dpapi_wrap(bytes, Direction::Protect);
    return {s->begin(), s->end()};
  }
  fs::path folder() const { return dir_.path() / "datos" / "Tarvix"; }
  testing::TempDir dir_;
};

TEST_F(Secrets, DeviceKeyIsMadeOnceThenKept) {
  auto first = load_device_key(folder());
  ASSERT_TRUE(first) << first.error();
  auto second = load_device_key(folder());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(first->public_key(), second->public_key());
  struct stat st {};
  ASSERT_EQ(::stat((folder() / "equipo.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The file is the sealed seed and nothing else: the seed itself is not in it.
  std::string file = testing::read_file(folder() / "equipo.key");
  EXPECT_EQ(file.find(std::string(first->seed().begin(), first->seed().end())), std::string::npos);
  EXPECT_EQ(fs::directory_iterator(folder()) == fs::directory_iterator(), false);
  for (auto& e : fs::directory_iterator(folder())) EXPECT_EQ(e.path().filename(), "equipo.key");
}

// The key is written through a temporary file of its own: never one found in its place, such as
// a link that another process with this process number (or an attacker) left there.
TEST_F(Secrets, DeviceKeyIsNeverWrittenThroughAFileFoundInItsPlace) {
  fs::create_directories(folder());
  const fs::path victim = dir_.path() / "otro.txt";
  put(victim, "no tocar");
  const fs::path planted = folder() / fmt::format("equipo.key.{}.tmp", ::getpid());
  fs::create_symlink(victim, planted);
  auto key = load_device_key(folder());
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(testing::read_file(victim), "no tocar");
  EXPECT_EQ(load_device_key(folder())->public_key(), key->public_key());
  std::set<std::string> names;
  for (auto& e : fs::directory_iterator(folder())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"equipo.key", planted.filename().string()}));
}

TEST_F(Secrets, DamagedOrForeignKeysFailAndStay) {
  fs::create_directories(folder());
  fs::path key = folder() / "equipo.key";
  std::string path = key.string();
  struct Case {
    std::string name, content, error_prefix;
  } cases[] = {
      {"31 bytes", sealed(std::string(31, 'a')),
       "la clave del equipo (" + path + ") está estropeada"},
      {"33 bytes", sealed(std::string(33, 'a')),
       "la clave del equipo (" + path + ") está estropeada"},
      {"not sealed", "no es un sobre", "la clave del equipo (" + path + ") no se puede leer: "},
      {"empty", "", "la clave del equipo (" + path + ") no se puede leer: "},
  };
  for (auto& c : cases) {
    put(key, c.content);
    auto r = load_device_key(folder());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().rfind(c.error_prefix, 0), 0u) << c.name << ": " << r.error();
    EXPECT_EQ(testing::read_file(key), c.content) << c.name << ": the file must stay untouched";
  }
  // A key sealed by another account does not open here.
  put(key, "");
  fs::remove(key);
  ASSERT_TRUE(load_device_key(folder()));
  account(dir_.path() / "otra");
  auto r = load_device_key(folder());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("la clave del equipo (" + path + ") no se puede leer: ", 0), 0u);
}

TEST_F(Secrets, UnwritableFolderIsReported) {
  // Nothing can be made under /proc, not even by root.
  fs::path nowhere = "/proc/tarvix-no-existe/datos";
  auto r = load_device_key(nowhere);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().rfind("no se puede crear " + nowhere.string() + ": ", 0), 0u) << r.error();
  EXPECT_FALSE(save_session_token(nowhere, "t"));
}

TEST_F(Secrets, ProcessesMakingTheFirstKeyAtOnceAgreeOnOne) {
  auto results = testing::run_in_processes(6, [this](int) -> std::optional<std::string> {
    auto k = load_device_key(folder());
    if (!k) return std::nullopt;
    return std::string(k->public_key().begin(), k->public_key().end());
  });
  std::set<std::string> keys;
  for (auto& r : results) {
    EXPECT_EQ(r.status, 0);
    keys.insert(r.out);
  }
  ASSERT_EQ(keys.size(), 1u);
  auto again = load_device_key(folder());
  ASSERT_TRUE(again);
  EXPECT_EQ(std::string(again->public_key().begin(), again->public_key().end()), *keys.begin());
}

TEST_F(Secrets, SessionTokenRoundTripAndEveryUnreadableForm) {
  EXPECT_FALSE(load_session_token(folder()));
  ASSERT_TRUE(save_session_token(folder(), "tok-ñ"));
  EXPECT_EQ(load_session_token(folder()), "tok-ñ");
  struct stat st {};
  ASSERT_EQ(::stat((folder() / "sesion.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (std::string bad : {sealed(""), sealed("\xff\xfe"), std::string("claro")}) {
    put(folder() / "sesion.key", bad);
    EXPECT_FALSE(load_session_token(folder()));
  }
  ASSERT_TRUE(save_session_token(folder(), "otro"));
  account(dir_.path() / "otra");
  EXPECT_FALSE(load_session_token(folder()));
  delete_session_token(folder());
  delete_session_token(folder());
  EXPECT_FALSE(fs::exists(folder() / "sesion.key"));
}

TEST(RandomToken, SixtyFourHexDigitsEachTime) {
  std::string a = random_token(), b = random_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tarvix::core
