/*
 * Checks how a program is registered to open tarvix: links, how that registration is taken away,
 * and which programs are turned down. A registration writes the registry key first and the desktop
 * entry after it; for a user it also sets the desktop's default. The call made at the window's
 * start builds on this: it registers the program, or removes the user's registration when the
 * program is installed or others could replace it. The fixture points the environment at a
 * temporary folder, where the tests look for the files.
 */
#include "desktop/url_scheme.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "os/process.hpp"
#include "tests/support/child.hpp"
#include "tests/support/env_scope.hpp"

namespace tarvix::desktop {
namespace {

namespace fs = std::filesystem;
using os::RegistryHive;
using testing::read_file;

// GoogleTest builds a new fixture for each test, so a registration made in one is not seen by the
// next.
class UrlScheme : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("LOCALAPPDATA", (dir_ / "local").string());
    env_.set("ProgramData", (dir_ / "programdata").string());
    env_.set("HOME", (dir_ / "casa").string());
    env_.set("XDG_DATA_HOME", (dir_ / "casa" / "datos").string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "casa" / "config").string());
    // The machine's desktop entry is expected under "sistema", the first folder of this list.
    env_.set("XDG_DATA_DIRS", (dir_ / "sistema").string() + ":/usr/share");
    env_.set("SystemRoot", nullptr);
  }
  // What the desktop would start for a tarvix: link.
  static std::string desktop_default() {
    // xdg-mime ends its answer with a newline, which stays in the result and in what the tests
    // compare. A failed run gives an empty text.
    auto r = os::run_program("/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/tarvix"});
    return r && r->exit_code == 0 ? r->out : "";
  }
  // Declared before env_, so it is destroyed after it: the folder outlives the scope whose
  // variables point into it.
  testing::TempDir dir_;
  testing::EnvScope env_;
};

// A failed read comes back as its error in brackets. That keeps a missing value apart from an
// empty one, which matters for "URL Protocol", whose right value is empty. An empty suffix reads
// the key itself and an empty name its default value.
std::string value(RegistryHive hive, std::string_view suffix, std::string_view name = "") {
  auto v = os::registry_read_string(hive, std::string(kSchemeKey) + std::string(suffix), name);
  return v ? *v : "(" + v.error().text + ")";
}

TEST_F(UrlScheme, TheUserRegistrationWritesTheKeyTheEntryAndTheDefault) {
  if (!testing::have_program("xdg-mime")) GTEST_SKIP() << "xdg-utils is not installed";
  const fs::path program = "/opt/Mi Tarvix/tarvix";
  auto r = register_url_scheme(RegistryHive::User, program);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(value(RegistryHive::User, ""), "URL:Tarvix");
  EXPECT_EQ(value(RegistryHive::User, "", "URL Protocol"), "");
  EXPECT_EQ(value(RegistryHive::User, "\\DefaultIcon"), "\"/opt/Mi Tarvix/tarvix\",0");
  // The quotes keep a path with a space in one piece; "%1" is where the link goes.
  EXPECT_EQ(value(RegistryHive::User, "\\shell\\open\\command"),
            "\"/opt/Mi Tarvix/tarvix\" \"%1\"");
  // The whole list is compared, so a stray extra value fails too; the empty name is the key's
  // default value.
  EXPECT_EQ(*os::registry_value_names(RegistryHive::User, kSchemeKey),
            (std::vector<std::string>{"", "URL Protocol"}));

  const fs::path entry = dir_ / "casa" / "datos" / "applications" / "tarvix-enlaces.desktop";
  EXPECT_EQ(scheme_desktop_entry_path(RegistryHive::User), entry);
  EXPECT_EQ(read_file(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Tarvix\n"
            "Comment=Abre los enlaces tarvix:\n"
            "Exec=\"/opt/Mi Tarvix/tarvix\" %u\n"
            "Terminal=false\n"
            "NoDisplay=true\n"
            "MimeType=x-scheme-handler/tarvix;\n");
  EXPECT_EQ(desktop_default(), "tarvix-enlaces.desktop\n");
  // The machine's registry is left alone.
  EXPECT_FALSE(os::registry_subkeys(RegistryHive::Machine, kSchemeKey));
}

TEST_F(UrlScheme, TheMachineRegistrationLeavesEachUsersDefaultAlone) {
  auto r = register_url_scheme(RegistryHive::Machine, "/opt/Tarvix/tarvix");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(value(RegistryHive::Machine, "\\shell\\open\\command"),
            "\"/opt/Tarvix/tarvix\" \"%1\"");
  EXPECT_TRUE(fs::exists(dir_ / "sistema" / "applications" / "tarvix-enlaces.desktop"));
  // The user's default applications are kept in this file, so its absence shows that no default
  // was set.
  EXPECT_FALSE(fs::exists(dir_ / "casa" / "config" / "mimeapps.list"));
  EXPECT_FALSE(os::registry_subkeys(RegistryHive::User, kSchemeKey));
}

TEST_F(UrlScheme, AtTheWindowsStartTheUserKeyFollowsTheInstallation) {
  if (!testing::have_program("xdg-mime")) GTEST_SKIP() << "xdg-utils is not installed";
  ASSERT_TRUE(register_url_scheme(RegistryHive::Machine, "/opt/Tarvix/tarvix"));
  // A program that only the system can change (a copy of the tree's own may lie under /tmp).
  ASSERT_EQ(replaceable_by_others("/usr/bin/env"), std::nullopt);
  register_url_scheme_for_user(false, "/usr/bin/env");
  EXPECT_EQ(value(RegistryHive::User, "\\DefaultIcon"), "\"/usr/bin/env\",0");
  EXPECT_TRUE(fs::exists(scheme_desktop_entry_path(RegistryHive::User)));

  register_url_scheme_for_user(true);
  // The kind of error is checked because a registry that could not be read would also fail,
  // without the key being gone.
  EXPECT_EQ(os::registry_subkeys(RegistryHive::User, kSchemeKey).error().kind,
            os::RegistryError::Kind::NotFound);
  EXPECT_FALSE(fs::exists(scheme_desktop_entry_path(RegistryHive::User)));
  EXPECT_EQ(value(RegistryHive::Machine, "\\DefaultIcon"), "\"/opt/Tarvix/tarvix\",0");
  register_url_scheme_for_user(true);  // nothing left to remove: still quiet
}

// Whoever can replace the program decides what a link starts, so write access to the file, its
// folder or a folder above it is reason enough to refuse.
TEST_F(UrlScheme, AProgramAnotherAccountCouldReplaceIsNotRegistered) {
  if (!testing::have_program("xdg-mime")) GTEST_SKIP() << "xdg-utils is not installed";
  // A program in a folder of its own, made as a build tree would be.
  auto program_in = [&](const std::string& name, fs::perms folder, fs::perms file) {
    const fs::path d = dir_ / name;
    fs::create_directories(d);
    const fs::path p = d / "tarvix";
    fs::copy_file("/usr/bin/env", p, fs::copy_options::overwrite_existing);
    // Both modes are set outright, since a new folder's depends on the umask and the copy's on
    // /usr/bin/env.
    fs::permissions(p, file);
    fs::permissions(d, folder);
    return p;
  };
  using P = fs::perms;
  // This is 0755: everything for the owner, read and execute for the rest.
  const P closed = P::owner_all | P::group_read | P::group_exec | P::others_read | P::others_exec;
  struct Case {
    fs::path program;
    std::string why;  // what the refusal names
  };
  // The first four cases each open one thing: the folder to all (0777), the same with the sticky
  // bit, the folder to its group (0775), the file to others (0757). A path that does not exist is
  // refused too.
  const Case cases[] = {
      {program_in("abierta", P::all, closed), "otros usuarios pueden escribir en"},
      {program_in("pegajosa", P::all | P::sticky_bit, closed), "otros usuarios pueden escribir en"},
      {program_in("grupo", closed | P::group_write, closed), "otros usuarios pueden escribir en"},
      {program_in("cerrada", P::owner_all, closed | P::others_write),
       "otros usuarios pueden escribir en"},
      // Closed itself, but in the temporary folder, where it may go and be made again by anyone.
      {program_in("temporal", P::owner_all, closed), "otros usuarios pueden escribir en /tmp"},
      {dir_ / "no-existe" / "tarvix", "no-existe"},
  };
  // One case expects /tmp by name, which would not hold with TMPDIR set to another place.
  ASSERT_EQ(fs::temp_directory_path(), "/tmp");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program.string());
    auto why = replaceable_by_others(c.program);
    ASSERT_TRUE(why);
    EXPECT_NE(why->find(c.why), std::string::npos) << *why;
    // Another program's registration is left as it is.
    ASSERT_TRUE(register_url_scheme(RegistryHive::User, "/opt/Tarvix/tarvix"));
    register_url_scheme_for_user(false, c.program);
    EXPECT_EQ(value(RegistryHive::User, "\\DefaultIcon"), "\"/opt/Tarvix/tarvix\",0");
    // This program's own, made by an earlier start, goes.
    ASSERT_TRUE(register_url_scheme(RegistryHive::User, c.program));
    // The registered path tells whose registration it is: the same refused program now finds its
    // own path in the key, so key and desktop entry both go.
    register_url_scheme_for_user(false, c.program);
    EXPECT_EQ(os::registry_subkeys(RegistryHive::User, kSchemeKey).error().kind,
              os::RegistryError::Kind::NotFound);
    EXPECT_FALSE(fs::exists(scheme_desktop_entry_path(RegistryHive::User)));
  }
  // Only root can give a folder away. Its modes stay at 0755, so the owner alone is the reason for
  // the refusal: an owner can always change what the folder holds.
  if (::geteuid() == 0) {
    const fs::path theirs = program_in("ajena", closed, closed);
    ASSERT_EQ(::chown(theirs.parent_path().c_str(), 65534, 65534), 0);
    auto why = replaceable_by_others(theirs);
    ASSERT_TRUE(why);
    EXPECT_NE(why->find("es de otro usuario"), std::string::npos) << *why;
  }
}

TEST_F(UrlScheme, TheFirstFailureStopsTheRegistration) {
  const fs::path hive = os::registry_hive_file(RegistryHive::User);
  // A file stream does not create missing folders; without this the damaged registry would
  // silently not be written.
  fs::create_directories(hive.parent_path());
  std::ofstream(hive) << "no es un registro\n";
  auto r = register_url_scheme(RegistryHive::User, "/opt/Tarvix/tarvix");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("estropeado"), std::string::npos) << r.error();
  EXPECT_FALSE(fs::exists(scheme_desktop_entry_path(RegistryHive::User)));
}

// Two layers of escaping apply. Inside quotes a backslash goes before $, " and \, and then each
// backslash is doubled because the entry's value is a string of its own: a$b becomes a\$b and then
// a\\$b, and a single backslash ends as four. A percent sign is doubled, as one alone starts a
// field code such as %u. Line breaks and relative paths are refused.
TEST(SchemeEntry, TheProgramsPathIsQuotedAsDesktopEntriesRead) {
  struct Case {
    std::string path;
    std::optional<std::string> exec;  // none: refused
  };
  const Case cases[] = {
      {"/usr/bin/tarvix", "/usr/bin/tarvix"},
      {"/opt/Mi Tarvix/tarvix", "\"/opt/Mi Tarvix/tarvix\""},
      {"/opt/100%/tarvix", "/opt/100%%/tarvix"},
      {"/opt/a$b/tarvix", "\"/opt/a\\\\$b/tarvix\""},
      {"/opt/\"x\"/tarvix", "\"/opt/\\\\\"x\\\\\"/tarvix\""},
      {"/opt/a\\b/tarvix", "\"/opt/a\\\\\\\\b/tarvix\""},
      {"/opt/línea\nnueva/tarvix", std::nullopt},
      {"tarvix", std::nullopt},
  };
  for (const auto& c : cases) {
    auto entry = scheme_desktop_entry(c.path);
    if (!c.exec) {
      EXPECT_FALSE(entry) << c.path;
      continue;
    }
    ASSERT_TRUE(entry) << c.path;
    EXPECT_NE(entry->find("\nExec=" + *c.exec + " %u\n"), std::string::npos) << *entry;
  }
}

}  // namespace
}  // namespace tarvix::desktop
