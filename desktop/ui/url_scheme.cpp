#include "desktop/ui/url_scheme.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/log.hpp"
#include "desktop/windows_helpers.hpp"
#include "proto/utf8.hpp"

namespace tarvix::desktop::ui {
namespace {

std::string env_or(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : fallback;
}

std::filesystem::path user_applications_folder() {
  return std::filesystem::path(env_or("XDG_DATA_HOME", env_or("HOME", "/root") + "/.local/share")) /
         "applications";
}

std::filesystem::path machine_applications_folder() {
  std::string dirs = env_or("XDG_DATA_DIRS", "/usr/local/share");
  std::string first = dirs.substr(0, dirs.find(':'));
  return std::filesystem::path(first.empty() ? "/usr/local/share" : first) / "applications";
}

// One argument of an Exec line: quoted when it holds a character the entry's rules reserve,
// with "%" doubled so that it is never read as a field code.
std::string exec_argument(std::string_view arg) {
  static constexpr std::string_view reserved = " \t\"'\\><~|&;$*?#()`";
  std::string out;
  bool quote = arg.find_first_of(reserved) != std::string_view::npos;
  if (quote) out.push_back('"');
  for (char c : arg) {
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

std::string quoted(const std::filesystem::path& program) {
  return fmt::format("\"{}\"", program.string());
}

}  // namespace

std::filesystem::path scheme_desktop_entry_path(os::RegistryHive root) {
  return (root == os::RegistryHive::User ? user_applications_folder()
                                         : machine_applications_folder()) /
         kSchemeDesktopFile;
}

std::expected<std::string, std::string> scheme_desktop_entry(const std::filesystem::path& program) {
  const std::string path = program.string();
  bool plain = proto::is_valid_utf8(path);
  for (unsigned char c : path) plain = plain && c >= 0x20 && c != 0x7F;
  if (!plain || !program.is_absolute())
    return std::unexpected(
        fmt::format("la ruta del programa no cabe en un acceso del escritorio: {}", path));
  return fmt::format(
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=Tarvix\n"
      "Comment=Abre los enlaces tarvix:\n"
      "Exec={} %u\n"
      "Terminal=false\n"
      "NoDisplay=true\n"
      "MimeType=x-scheme-handler/tarvix;\n",
      entry_value(exec_argument(path)));
}

std::expected<void, std::string> write_registry_value(os::RegistryHive root,
                                                      std::string_view suffix,
                                                      std::optional<std::string_view> name,
                                                      std::string_view text) {
  auto r = os::registry_write(root, fmt::format("{}{}", kSchemeKey, suffix), name.value_or(""),
                              std::string(text));
  if (!r) return std::unexpected(r.error().text);
  return {};
}

std::expected<void, std::string> register_url_scheme(os::RegistryHive root,
                                                     const std::filesystem::path& program) {
  struct Value {
    std::string_view suffix;
    std::optional<std::string_view> name;
    std::string text;
  };
  const Value values[] = {
      {"", std::nullopt, "URL:Tarvix"},
      {"", "URL Protocol", ""},
      {"\\DefaultIcon", std::nullopt, quoted(program) + ",0"},
      {"\\shell\\open\\command", std::nullopt, quoted(program) + " \"%1\""},
  };
  for (const Value& v : values)
    if (auto r = write_registry_value(root, v.suffix, v.name, v.text); !r) return r;

  auto entry = scheme_desktop_entry(program);
  if (!entry) return std::unexpected(entry.error());
  const auto file = scheme_desktop_entry_path(root);
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec)
    return std::unexpected(
        fmt::format("no se puede crear {}: {}", file.parent_path().string(), ec.message()));
  if (auto w = core::write_via_tmp(file, *entry, 0644); !w) return w;
  // The machine's entry is found by every user's desktop; a default is each user's own.
  if (root == os::RegistryHive::User &&
      !run_system_tool("xdg-mime",
                       {"default", std::string(kSchemeDesktopFile), "x-scheme-handler/tarvix"}))
    return std::unexpected(
        std::string("xdg-mime no ha podido hacer de Tarvix el programa de los enlaces tarvix:"));
  return {};
}

void register_url_scheme_for_user(bool installed) {
  if (installed) {
    (void)os::registry_delete_tree(os::RegistryHive::User, kSchemeKey);
    std::error_code ec;
    std::filesystem::remove(scheme_desktop_entry_path(os::RegistryHive::User), ec);
    return;
  }
  std::error_code ec;
  auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    core::log_line(fmt::format("no se ha podido registrar tarvix://: {}", ec.message()));
    return;
  }
  if (auto r = register_url_scheme(os::RegistryHive::User, program); !r)
    core::log_line(
        fmt::format("no se ha podido registrar tarvix:// para este usuario: {}", r.error()));
}

}  // namespace tarvix::desktop::ui
