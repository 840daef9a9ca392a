#include "os/known_folders.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <fstream>

#include "os/protect.hpp"
#include "tests/support/child.hpp"
#include "tests/support/env_scope.hpp"

namespace tarvix::os {
namespace {

namespace fs = std::filesystem;
using testing::EnvScope;

// Every variable the known folders read, removed; each case sets its own.
void clear(EnvScope& env) {
  for (const char* name : {"USERPROFILE", "HOME", "LOCALAPPDATA", "XDG_DATA_HOME",
                           "XDG_CONFIG_HOME", "XDG_DOWNLOAD_DIR", "XDG_VIDEOS_DIR", "ProgramData",
                           "ProgramW6432", "ProgramFiles", "TMPDIR", "TMP", "TEMP"})
    env.set(name, nullptr);
}

fs::path account_home() {
  const passwd* entry = ::getpwuid(::geteuid());
  return entry ? fs::path(entry->pw_dir) : fs::path();
}

TEST(KnownFolders, FromTheEnvironmentWithTheirFallbacks) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    fs::path local_app_data;
    std::optional<fs::path> profile;
  } cases[] = {
      {{{"LOCALAPPDATA", "/la"}, {"HOME", "/home/ana"}}, "/la", fs::path("/home/ana")},
      {{{"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/ana"}},
       "/xdg",
       fs::path("/home/ana")},
      // A relative XDG folder does not count.
      {{{"XDG_DATA_HOME", "datos"}, {"HOME", "/home/ana"}},
       "/home/ana/.local/share",
       fs::path("/home/ana")},
      {{{"HOME", "/home/ana"}}, "/home/ana/.local/share", fs::path("/home/ana")},
      {{{"USERPROFILE", "/perfil"}, {"HOME", "/home/ana"}},
       "/perfil/.local/share",
       fs::path("/perfil")},
      // Without HOME (a system service), the account's own home from the password database.
      {{{"HOME", ""}}, account_home() / ".local" / "share", std::nullopt},
  };
  for (const auto& c : cases) {
    EnvScope env;
    clear(env);
    std::string name;
    for (auto [k, v] : c.env) {
      env.set(k, v);
      name += std::string(k) + "=" + v + " ";
    }
    EXPECT_EQ(local_app_data(), c.local_app_data) << name;
    EXPECT_EQ(user_profile(), c.profile) << name;
  }
  EnvScope env;
  clear(env);
  EXPECT_EQ(program_data(), "/var/lib");
  EXPECT_EQ(program_files(), "/opt");
  EXPECT_EQ(temp_folder(), "/tmp");
  EXPECT_EQ(downloads_folder(), std::nullopt);
  env.set("ProgramData", "/pd");
  env.set("ProgramFiles", "/pf");
  env.set("TEMP", "/t3");
  EXPECT_EQ(program_data(), "/pd");
  EXPECT_EQ(program_files(), "/pf");
  EXPECT_EQ(temp_folder(), "/t3");
  env.set("ProgramW6432", "/w64");
  env.set("TMPDIR", "/t1");
  EXPECT_EQ(program_files(), "/w64");
  EXPECT_EQ(temp_folder(), "/t1");
}

// The desktop's own names for the user's folders, as its user-dirs.dirs file gives them.
TEST(KnownFolders, DownloadsAndVideosAsTheDesktopNamesThem) {
  testing::TempDir dir;
  EnvScope env;
  clear(env);
  const fs::path home = dir / "ana";
  fs::create_directories(home / ".config");
  env.set("HOME", home.string());
  EXPECT_EQ(downloads_folder(), home / "Downloads");
  EXPECT_EQ(videos_folder(), home / "Videos");
  std::ofstream(home / ".config" / "user-dirs.dirs")
      << "# This file is written by xdg-user-dirs-update\n"
         "XDG_DESKTOP_DIR=\"$HOME/Escritorio\"\n"
         "XDG_DOWNLOAD_DIR=\"$HOME/Descargas\"\n"
         "XDG_VIDEOS_DIR=\"/srv/v\\\"ídeos\"\n";
  EXPECT_EQ(downloads_folder(), home / "Descargas");
  EXPECT_EQ(videos_folder(), fs::path("/srv/v\"ídeos"));
  // Another configuration folder, and a key given twice: the last line wins.
  const fs::path config = dir / "config";
  fs::create_directories(config);
  std::ofstream(config / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Bajadas\"\n"
                                              "XDG_DOWNLOAD_DIR=\"$HOME/Descargas2\"\n"
                                              "XDG_VIDEOS_DIR=sin-comillas\n";
  env.set("XDG_CONFIG_HOME", config.string());
  EXPECT_EQ(downloads_folder(), home / "Descargas2");
  EXPECT_EQ(videos_folder(), home / "Videos");
  // The environment, when it names an absolute folder, comes first.
  env.set("XDG_DOWNLOAD_DIR", "/aqui");
  EXPECT_EQ(downloads_folder(), fs::path("/aqui"));
  // Another user's folder comes from that user's home alone, never from this environment.
  EXPECT_EQ(downloads_folder_of(home), home / "Descargas");
  EXPECT_EQ(downloads_folder_of(dir / "nadie"), dir / "nadie" / "Downloads");
}

// The sealing key of the user's secrets lives under the same folder as the data folder.
TEST(KnownFolders, TheUsersSealingKeyFollowsTheLocalApplicationData) {
  EnvScope env;
  clear(env);
  env.set("HOME", "/home/ana");
  env.set("XDG_DATA_HOME", "/xdg");
  EXPECT_EQ(protect_key_path(ProtectScope::User), "/xdg/Tarvix/proteccion/usuario.key");
  env.set("ProgramData", "/pd");
  EXPECT_EQ(protect_key_path(ProtectScope::Machine), "/pd/Tarvix/proteccion/maquina.key");
}

}  // namespace
}  // namespace tarvix::os
