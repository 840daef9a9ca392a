/*
 * Writes, reads, lists and deletes keys and values in the user and machine hives, then checks the
 * results through the same calls or in the hive files themselves. The fixture points both hives at
 * a fresh temporary folder, so a test starts with no hive file and the first write makes one. Much
 * of the checking rests on the error kind: NotFound means the hive was readable and lacks the
 * item, Failed means the request or the hive itself was bad. Some tests append to a hive file
 * directly to reach states that the calls refuse to produce.
 */
#include "os/registry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <fstream>

#include "tests/support/child.hpp"
#include "tests/support/env_scope.hpp"

namespace tarvix::os {
namespace {

namespace fs = std::filesystem;
using Kind = RegistryError::Kind;

constexpr auto M = RegistryHive::Machine;
constexpr auto U = RegistryHive::User;

class Registry : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("LOCALAPPDATA", (dir_ / "usuario").string());
    env_.set("ProgramData", (dir_ / "maquina").string());
  }
  testing::TempDir dir_;
  testing::EnvScope env_;
};

// Gives the error kind of a result that is expected to fail. A result with a value fails the test
// here, and the fallback kind avoids calling error() on it, which would be undefined.
template <class T>
Kind kind_of(const RegistryResult<T>& r) {
  EXPECT_FALSE(r.has_value());
  return r ? Kind::Failed : r.error().kind;
}

TEST_F(Registry, EachHiveLivesInItsOwnFolderAndOnlyTheUsersIsPrivate) {
  EXPECT_EQ(registry_hive_file(U), dir_ / "usuario" / "Tarvix" / "registro" / "usuario.reg");
  EXPECT_EQ(registry_hive_file(M), dir_ / "maquina" / "Tarvix-registro" / "maquina.reg");
  // Other accounts may read the machine hive but not write it, and the user's hive is closed to
  // them altogether.
  for (auto [hive, mode] : {std::pair{U, 0600u}, {M, 0644u}}) {
    ASSERT_TRUE(registry_write(hive, "SOFTWARE\\Tarvix", "SasAntes", 1u));
    struct stat st {};
    ASSERT_EQ(::stat(registry_hive_file(hive).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, mode);
    EXPECT_FALSE(fs::exists(registry_hive_file(hive).string() + ".tmp"));
  }
  // The hives do not see each other's values.
  ASSERT_TRUE(registry_delete_tree(U, "SOFTWARE"));
  // The same key was just deleted from the user's hive, so a store shared by both would have lost
  // this value too.
  EXPECT_EQ(*registry_read_dword(M, "SOFTWARE\\Tarvix", "SasAntes"), 1u);
  EXPECT_EQ(kind_of(registry_read(U, "SOFTWARE\\Tarvix", "SasAntes")), Kind::NotFound);
}

TEST_F(Registry, ValuesOfBothKindsReadBackWithNamesInAnyCase) {
  // The hive is a text file read by lines, so this value gathers what could break one: line ends,
  // a tab, quotes, a backslash and a trailing blank. The "%41" must stay as it is; decoded as an
  // escape it would come back as "A".
  const std::string odd = "línea 1\nlínea 2\t%41 «\"\\\"» \r fin ";
  ASSERT_TRUE(registry_write(U, "Software\\Classes\\tarvix", "", std::string("URL:Tarvix")));
  ASSERT_TRUE(registry_write(U, "Software\\Classes\\tarvix", "URL Protocol", std::string()));
  ASSERT_TRUE(registry_write(U, "Software\\Classes\\tarvix", "a\\b %c", odd));
  ASSERT_TRUE(registry_write(U, "Software\\Tarvix", "Número", 4294967295u));
  EXPECT_EQ(*registry_read_string(U, "software\\CLASSES\\Tarvix", ""), "URL:Tarvix");
  EXPECT_EQ(*registry_read_string(U, "Software\\Classes\\tarvix", "url protocol"), "");
  EXPECT_EQ(*registry_read_string(U, "Software\\Classes\\tarvix", "A\\B %C"), odd);
  EXPECT_EQ(*registry_read_dword(U, "SOFTWARE\\TARVIX", "Número"), 4294967295u);
  // A write of the other kind under the same name replaces the value; the first spelling stays.
  ASSERT_TRUE(registry_write(U, "Software\\Tarvix", "NúMERO", std::string("ya no")));
  EXPECT_EQ(*registry_read_string(U, "Software\\Tarvix", "Número"), "ya no");
  EXPECT_EQ(*registry_value_names(U, "Software\\Tarvix"), std::vector<std::string>{"Número"});
  EXPECT_EQ(*registry_subkeys(U, "software"), (std::vector<std::string>{"Classes", "Tarvix"}));
  // The value with the empty name is listed like the others.
  EXPECT_EQ(*registry_value_names(U, "Software\\Classes\\tarvix"),
            (std::vector<std::string>{"", "URL Protocol", "a\\b %c"}));
}

TEST_F(Registry, NotFoundIsToldApartFromAFailure) {
  const auto hive = registry_hive_file(U);
  // No hive file at all reads as an empty hive.
  EXPECT_EQ(kind_of(registry_read(U, "Software", "x")), Kind::NotFound);
  ASSERT_TRUE(registry_write(U, "Software\\Tarvix", "Texto", std::string("t")));
  // This also makes "Software\Vacía" on the way, a key that exists but holds no value, which one
  // of the cases below needs.
  ASSERT_TRUE(registry_create_key(U, "Software\\Vacía\\Abajo"));
  struct Case {
    const char* what;
    RegistryResult<void> result;
    Kind kind;
  };
  // Throws away the value and keeps the error, so that reads and lists of different types fit in
  // one table.
  auto drop = [](auto r) -> RegistryResult<void> {
    if (r) return {};
    return std::unexpected(r.error());
  };
  // The calls run while this table is being filled, before the loop looks at their results. None
  // of them may change the hive, which the read after the loop confirms.
  const Case cases[] = {
      {"missing key", drop(registry_read(U, "Software\\Otro", "Texto")), Kind::NotFound},
      {"missing value", drop(registry_read(U, "Software\\Tarvix", "Otro")), Kind::NotFound},
      {"value of a key without values", drop(registry_read(U, "Software\\Vacía", "")),
       Kind::NotFound},
      {"subkeys of a missing key", drop(registry_subkeys(U, "Software\\Otro")), Kind::NotFound},
      {"delete a missing value", registry_delete_value(U, "Software\\Tarvix", "Otro"),
       Kind::NotFound},
      {"delete a value of a missing key", registry_delete_value(U, "Nada\\Aquí", "x"),
       Kind::NotFound},
      {"delete a missing tree", registry_delete_tree(U, "Software\\Otro\\Más"), Kind::NotFound},
      {"a text read as a number", drop(registry_read_dword(U, "Software\\Tarvix", "Texto")),
       Kind::Failed},
      {"empty key", drop(registry_read(U, "", "x")), Kind::Failed},
      {"leading backslash", registry_write(U, "\\Software", "x", 1u), Kind::Failed},
      {"doubled backslash", registry_delete_tree(U, "Software\\\\Tarvix"), Kind::Failed},
      {"trailing backslash", registry_create_key(U, "Software\\"), Kind::Failed},
  };
  for (const auto& c : cases) EXPECT_EQ(kind_of(c.result), c.kind) << c.what;
  EXPECT_EQ(*registry_read_string(U, "Software\\Tarvix", "Texto"), "t");

  // A damaged hive fails every use and is never overwritten.
  std::ofstream(hive, std::ios::app) << "basura sin sentido\n";
  // The temporary stream above is already closed, so this copy includes the junk line and can show
  // whether a later call rewrote the file.
  const std::string damaged = testing::read_file(hive);
  EXPECT_EQ(kind_of(registry_read(U, "Software\\Tarvix", "Texto")), Kind::Failed);
  EXPECT_EQ(kind_of(registry_write(U, "Software\\Tarvix", "Otro", 2u)), Kind::Failed);
  EXPECT_EQ(kind_of(registry_delete_tree(U, "Software")), Kind::Failed);
  EXPECT_EQ(testing::read_file(hive), damaged);
  EXPECT_NE(registry_read(U, "Software\\Tarvix", "Texto").error().text.find("estropeado"),
            std::string::npos);

  // A hive that cannot be read at all is a failure, not an empty hive.
  fs::remove(hive);
  // A folder in place of the file cannot be read as one even by root, whereas permission bits
  // would not stop root.
  fs::create_directory(hive);
  EXPECT_EQ(kind_of(registry_read(U, "Software\\Tarvix", "Texto")), Kind::Failed);
}

// Keys go 512 deep, as in Windows. A hive file with a deeper key is damaged rather than a tree
// whose freeing would run the stack out.
TEST_F(Registry, KeysDeeperThanTheSystemAllowsAreRefused) {
  // Joins depth parts with backslashes: key_of(3) is "k\k\k".
  auto key_of = [](std::size_t depth) {
    std::string key = "k";
    for (std::size_t i = 1; i < depth; ++i) key += "\\k";
    return key;
  };
  ASSERT_TRUE(registry_write(U, key_of(512), "v", 1u));
  EXPECT_EQ(*registry_read_dword(U, key_of(512), "v"), 1u);
  EXPECT_EQ(kind_of(registry_write(U, key_of(513), "v", 1u)), Kind::Failed);
  EXPECT_EQ(kind_of(registry_read(U, key_of(513), "v")), Kind::Failed);

  const auto hive = registry_hive_file(U);
  // The line goes straight into the file because registry_write already refuses a depth of 513.
  std::ofstream(hive, std::ios::app) << "K " << key_of(300000) << "\n";
  const std::string deep = testing::read_file(hive);
  // This key is intact and was readable a moment ago; one bad line elsewhere makes the whole hive
  // unusable.
  auto r = registry_read(U, key_of(512), "v");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("estropeado"), std::string::npos) << r.error().text;
  EXPECT_EQ(kind_of(registry_write(U, "Software", "x", 1u)), Kind::Failed);
  EXPECT_EQ(testing::read_file(hive), deep);
}

TEST_F(Registry, DeletingValuesAndTrees) {
  ASSERT_TRUE(registry_write(M, "SOFTWARE\\Tarvix", "SasAntes", 0u));
  ASSERT_TRUE(registry_write(M, "SOFTWARE\\Tarvix\\Abajo\\Más", "x", std::string("y")));
  ASSERT_TRUE(registry_write(M, "SOFTWARE\\Otro", "z", 3u));
  // Deleting matches names in any case too, for the key as well as the value.
  ASSERT_TRUE(registry_delete_value(M, "software\\tarvix", "sasantes"));
  EXPECT_EQ(kind_of(registry_read(M, "SOFTWARE\\Tarvix", "SasAntes")), Kind::NotFound);
  EXPECT_TRUE(registry_subkeys(M, "SOFTWARE\\Tarvix"));  // the key stays without its value

  ASSERT_TRUE(registry_delete_tree(M, "Software\\TARVIX"));
  EXPECT_EQ(kind_of(registry_subkeys(M, "SOFTWARE\\Tarvix")), Kind::NotFound);
  EXPECT_EQ(kind_of(registry_read(M, "SOFTWARE\\Tarvix\\Abajo\\Más", "x")), Kind::NotFound);
  // The sibling key survives, so the delete took only the named key and what hangs below it.
  EXPECT_EQ(*registry_read_dword(M, "SOFTWARE\\Otro", "z"), 3u);
  EXPECT_EQ(*registry_subkeys(M, "SOFTWARE"), std::vector<std::string>{"Otro"});
  // Deleting again tells the caller it was already gone.
  EXPECT_EQ(kind_of(registry_delete_tree(M, "SOFTWARE\\Tarvix")), Kind::NotFound);
}

// Writers in several processes at once: every change survives.
TEST_F(Registry, ChangesFromManyProcessesAreNeverLost) {
  // The processes write 6 * 15 = 90 values under different names. If one saved a hive it had read
  // before another's change, that change would vanish and the count below would fall short.
  constexpr int kProcesses = 6, kEach = 15;
  auto results = testing::run_in_processes(kProcesses, [](int p) -> std::optional<std::string> {
    for (int i = 0; i < kEach; ++i) {
      auto r = registry_write(M, "SOFTWARE\\Tarvix\\Carrera", fmt::format("p{}-{}", p, i),
                              static_cast<std::uint32_t>(p * 100 + i));
      // The error text travels back as the child's output, so the parent's comparison with ""
      // shows the reason on failure.
      if (!r) return r.error().text;
    }
    return std::string();
  });
  for (const auto& r : results) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
  }
  auto names = registry_value_names(M, "SOFTWARE\\Tarvix\\Carrera");
  ASSERT_TRUE(names);
  EXPECT_EQ(names->size(), static_cast<std::size_t>(kProcesses * kEach));
  // The last value of the last process: 5 * 100 + 14 = 514.
  EXPECT_EQ(*registry_read_dword(M, "SOFTWARE\\Tarvix\\Carrera", "p5-14"), 514u);
}

}  // namespace
}  // namespace tarvix::os
