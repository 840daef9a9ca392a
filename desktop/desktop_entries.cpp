/*
 * Builds the text of desktop entries and writes them to disk, and finds the user's or the
 * machine's folders for them from the XDG variables. write_desktop_entry takes the whole text from
 * desktop_entry_text first, so a refused path or argument leaves the disk untouched. Each word of
 * the command goes through two escapings in a fixed order: exec_argument for the Exec line, then
 * entry_value for the entry's own form.
 */
#include "desktop/desktop_entries.hpp"

#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "core/log.hpp"
#include "proto/utf8.hpp"

namespace tarvix::desktop {
namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  // A variable set to the empty string counts as unset, so the fallback applies to both.
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

std::filesystem::path first_of(const char* list_name, const std::string& fallback) {
  std::string dirs = env_or(list_name, fallback);
  // "/a:/b" gives "/a"; without a colon, find gives npos and substr takes the whole list. An empty
  // first item, as in ":/b", gives the fallback and not "/b".
  std::string first = dirs.substr(0, dirs.find(':'));
  return first.empty() ? std::filesystem::path(fallback) : std::filesystem::path(first);
}

bool plain_text(std::string_view text) {
  if (!proto::is_valid_utf8(text)) return false;
  // The byte must be unsigned: where char is signed, the bytes of an accented letter would be
  // negative and be refused as controls.
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

// One argument of an Exec line: quoted when it holds a character the entry's rules reserve,
// with "%" doubled so that it is never read as a field code.
std::string exec_argument(std::string_view arg) {
  if (arg == "%u" || arg == "%f") return std::string(arg);
  static constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`";
  std::string out;
  bool quote = arg.find_first_of(reserved) != std::string_view::npos;
  if (quote) out.push_back('"');
  for (char c : arg) {
    // Inside quotes these four still need a backslash. The path /opt/a$b becomes "/opt/a\$b" here,
    // and entry_value then doubles the backslash, so the file holds "/opt/a\\$b".
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    if (c == '%') out.push_back('%');
    out.push_back(c);
  }
  if (quote) out.push_back('"');
  return out;
}

// A value of a desktop entry: a backslash is written as two.
std::string entry_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::filesystem::path applications_folder(os::RegistryHive root) {
  if (root == os::RegistryHive::User)
    return std::filesystem::path(
               env_or("XDG_DATA_HOME", env_or("HOME", "/root") + "/.local/share")) /
           "applications";
  return first_of("XDG_DATA_DIRS", "/usr/local/share") / "applications";
}

std::filesystem::path machine_autostart_folder() {
  return first_of("XDG_CONFIG_DIRS", "/etc/xdg") / "autostart";
}

std::expected<std::string, std::string> desktop_entry_text(const DesktopEntry& entry) {
  const std::string path = entry.program.string();
  // Being absolute also means that the program can never be the bare "%u" or "%f" that
  // exec_argument lets through as a field code.
  if (!plain_text(path) || !entry.program.is_absolute())
    return std::unexpected(
        fmt::format("la ruta del programa no cabe en un acceso del escritorio: {}", path));
  std::string exec = exec_argument(path);
  for (const auto& arg : entry.arguments) {
    if (!plain_text(arg))
      return std::unexpected(
          fmt::format("un argumento no cabe en un acceso del escritorio: {}", arg));
    exec += ' ';
    exec += exec_argument(arg);
  }
  std::string text = fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name={}\n"
      "Comment={}\n"
      "Exec={}\n",
      entry.name, entry.comment, entry_value(exec));
  for (const auto& line : entry.extra_lines) text += line + "\n";
  return text;
}

std::expected<void, std::string> write_desktop_entry(const std::filesystem::path& file,
                                                     const DesktopEntry& entry) {
  auto text = desktop_entry_text(entry);
  if (!text) return std::unexpected(text.error());
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec)
    return std::unexpected(
        fmt::format("no se puede crear {}: {}", file.parent_path().string(), ec.message()));
  return core::write_via_tmp(file, *text, 0644);
}

}  // namespace tarvix::desktop
