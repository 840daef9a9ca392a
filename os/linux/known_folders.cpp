#include "os/known_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::os {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> env_folder(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return fs::path(value);
}

// The XDG variables count only with an absolute path; a relative one is ignored.
std::optional<fs::path> xdg_folder(const char* name) {
  auto p = env_folder(name);
  if (p && p->is_absolute()) return p;
  return std::nullopt;
}

// One value of user-dirs.dirs: XDG_NAME_DIR="$HOME/Folder" or an absolute path between double
// quotes, with backslash escapes; as the desktop's own tool reads it.
std::optional<fs::path> user_dir_from_file(const fs::path& file, std::string_view key,
                                           const fs::path& home) {
  std::ifstream in(file);
  std::optional<fs::path> found;
  for (std::string line; std::getline(in, line);) {
    std::string_view l = line;
    while (!l.empty() && (l.front() == ' ' || l.front() == '\t')) l.remove_prefix(1);
    if (!l.starts_with(key) || l.size() <= key.size() || l[key.size()] != '=') continue;
    l.remove_prefix(key.size() + 1);
    if (l.size() < 2 || l.front() != '"') continue;
    l.remove_prefix(1);
    std::string value;
    bool closed = false;
    for (std::size_t i = 0; i < l.size(); ++i) {
      if (l[i] == '\\' && i + 1 < l.size()) {
        value.push_back(l[++i]);
      } else if (l[i] == '"') {
        closed = true;
        break;
      } else {
        value.push_back(l[i]);
      }
    }
    if (!closed) continue;
    std::string_view v = value;
    if (v == "$HOME" || v == "$HOME/") {
      found = home;
    } else if (v.starts_with("$HOME/")) {
      found = home / fs::path(std::string(v.substr(6)));
    } else if (!v.empty() && v.front() == '/') {
      found = fs::path(value);
    }
    // The last line for the key wins, as when the file is read by a shell.
  }
  return found;
}

fs::path user_dir_in(const fs::path& home, const fs::path& config, const char* key,
                     const char* fallback) {
  if (auto p = user_dir_from_file(config / "user-dirs.dirs", key, home)) return *p;
  return home / fallback;
}

std::optional<fs::path> user_dir(const char* key, const char* fallback) {
  if (auto p = xdg_folder(key)) return p;
  auto home = user_profile();
  if (!home) return std::nullopt;
  return user_dir_in(*home, xdg_folder("XDG_CONFIG_HOME").value_or(*home / ".config"), key,
                     fallback);
}

}  // namespace

std::optional<fs::path> account_home(std::uint32_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
    return std::nullopt;
  return fs::path(entry.pw_dir);
}

std::optional<fs::path> user_profile() {
  if (auto p = env_folder("USERPROFILE")) return p;
  return env_folder("HOME");
}

fs::path local_app_data() {
  if (auto p = env_folder("LOCALAPPDATA")) return *p;
  if (auto p = xdg_folder("XDG_DATA_HOME")) return *p;
  if (auto home = user_profile()) return *home / ".local" / "share";
  // A system service has no HOME; what it keeps (its sealing key among it) goes to its
  // account's home, never to whatever folder it was started in.
  if (auto home = account_home(::geteuid()); home && home->is_absolute())
    return *home / ".local" / "share";
  return fs::path(".");
}

std::optional<fs::path> downloads_folder() {
  return user_dir("XDG_DOWNLOAD_DIR", "Downloads");
}

std::optional<fs::path> videos_folder() {
  return user_dir("XDG_VIDEOS_DIR", "Videos");
}

fs::path downloads_folder_of(const fs::path& home) {
  return user_dir_in(home, home / ".config", "XDG_DOWNLOAD_DIR", "Downloads");
}

fs::path program_data() {
  return env_folder("ProgramData").value_or("/var/lib");
}

fs::path program_files() {
  if (auto p = env_folder("ProgramW6432")) return *p;
  return env_folder("ProgramFiles").value_or("/opt");
}

fs::path temp_folder() {
  for (const char* name : {"TMPDIR", "TMP", "TEMP"})
    if (auto p = env_folder(name)) return *p;
  return fs::path("/tmp");
}

}  // namespace tarvix::os
