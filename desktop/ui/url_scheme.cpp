/*
 * Makes a program the handler of tarvix: links by writing the scheme's registry values and a
 * desktop entry, or takes the user's own registration away. register_url_scheme does the writing
 * for either hive and hands a failure back as text, leaving what it had already written in place.
 * register_url_scheme_for_user chooses between removing and registering, and ends the chain: it
 * logs the error text and returns nothing to its caller.
 */
#include "desktop/ui/url_scheme.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "core/log.hpp"
#include "desktop/desktop_entries.hpp"
#include "desktop/windows_helpers.hpp"

namespace tarvix::desktop::ui {
namespace {

std::string quoted(const std::filesystem::path& program) {
  return fmt::format("\"{}\"", program.string());
}

// Both the entry that is written and the text that scheme_desktop_entry returns are built here, so
// they agree. The %u field is where the desktop puts the link, and NoDisplay keeps the entry out
// of the application menus.
DesktopEntry scheme_entry(const std::filesystem::path& program) {
  return {"Tarvix",
          "Abre los enlaces tarvix:",
          program,
          {"%u"},
          {"Terminal=false", "NoDisplay=true", "MimeType=x-scheme-handler/tarvix;"}};
}

}  // namespace

std::filesystem::path scheme_desktop_entry_path(os::RegistryHive root) {
  return applications_folder(root) / kSchemeDesktopFile;
}

std::expected<std::string, std::string> scheme_desktop_entry(const std::filesystem::path& program) {
  return desktop_entry_text(scheme_entry(program));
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
  // For /opt/t/app the last value reads "/opt/t/app" "%1". The quotes keep a path with spaces, and
  // the link, as one argument each.
  const Value values[] = {
      {"", std::nullopt, "URL:Tarvix"},
      {"", "URL Protocol", ""},
      {"\\DefaultIcon", std::nullopt, quoted(program) + ",0"},
      {"\\shell\\open\\command", std::nullopt, quoted(program) + " \"%1\""},
  };
  for (const Value& v : values)
    if (auto r = write_registry_value(root, v.suffix, v.name, v.text); !r) return r;

  // The entry has to be in place before xdg-mime runs, because the default refers to it by file
  // name.
  if (auto w = write_desktop_entry(scheme_desktop_entry_path(root), scheme_entry(program)); !w)
    return w;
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
    // The error_code overload does not throw, and its result is ignored: having no entry to remove
    // is a normal case.
    std::filesystem::remove(scheme_desktop_entry_path(os::RegistryHive::User), ec);
    return;
  }
  std::error_code ec;
  // The link's target is the path of the running executable, whatever name or folder it was
  // started from.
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
