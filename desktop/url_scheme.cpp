/*
 * Registers a program as the handler of tarvix: links, for the user or the machine, through
 * registry values and a desktop entry, and removes the user's registration. At start-up,
 * register_url_scheme_for_user finds the running program's path and passes it on to its
 * two-argument form. That form removes the registration when the service is installed; otherwise
 * it asks replaceable_by_others about the path and registers only if no reason comes back. Errors
 * travel up as text and are logged there.
 */
#include "desktop/url_scheme.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "desktop/desktop_entries.hpp"
#include "desktop/windows_helpers.hpp"

namespace tarvix::desktop {
namespace {

std::string quoted(const std::filesystem::path& program) {
  return fmt::format("\"{}\"", program.string());
}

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
  // The command value is also read back by register_url_scheme_for_user, which compares it
  // character by character, so a change to its form here must be made there too.
  const Value values[] = {
      {"", std::nullopt, "URL:Tarvix"},
      {"", "URL Protocol", ""},
      {"\\DefaultIcon", std::nullopt, quoted(program) + ",0"},
      {"\\shell\\open\\command", std::nullopt, quoted(program) + " \"%1\""},
  };
  for (const Value& v : values)
    if (auto r = write_registry_value(root, v.suffix, v.name, v.text); !r) return r;

  // A machine registration ends after this step; the user's goes on to xdg-mime, which needs the
  // entry to exist already.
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

// An error while looking also counts as a reason, so a path that cannot be examined is not
// registered.
std::optional<std::string> replaceable_by_others(const std::filesystem::path& program) {
  std::error_code ec;
  // Links are resolved first, so the walk goes over the real folders. For /opt/tarvix/app it looks
  // at the file, then /opt/tarvix, /opt and /.
  const std::filesystem::path real = std::filesystem::canonical(program, ec);
  if (ec) return fmt::format("{}: {}", program.string(), ec.message());
  const uid_t self = ::geteuid();
  // The program and every folder above it: a folder that others may write (sticky or not: the
  // entry may go and be made again) or an owner other than this account or the system lets
  // someone else put a program of theirs at this path.
  for (std::filesystem::path p = real;; p = p.parent_path()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
      return fmt::format("{}: {}", p.string(), std::strerror(errno));
    // User id 0 is the system's account. The effective id is used for this account, as that is the
    // one the process acts under.
    if (st.st_uid != 0 && st.st_uid != self)
      return fmt::format("{} es de otro usuario", p.string());
    // A mode of 0755 passes, while 0775 is refused for the group's write bit, even if the group
    // has no other members.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
      return fmt::format("otros usuarios pueden escribir en {}", p.string());
    // The root is tested after its own checks and before the next step, since its parent is itself
    // and the loop would not end.
    if (p == p.root_path()) return std::nullopt;
  }
}

namespace {

// Failures are ignored in both steps, so calling this with nothing registered does no harm.
void remove_user_registration() {
  (void)os::registry_delete_tree(os::RegistryHive::User, kSchemeKey);
  std::error_code ec;
  std::filesystem::remove(scheme_desktop_entry_path(os::RegistryHive::User), ec);
}

}  // namespace

void register_url_scheme_for_user(bool installed, const std::filesystem::path& program) {
  if (installed) {
    remove_user_registration();
    return;
  }
  if (auto why = replaceable_by_others(program)) {
    core::log_line(fmt::format("no se registra tarvix:// para este usuario: {}", *why));
    // An earlier start from this same place may have registered it: that goes too.
    auto command = os::registry_read_string(
        os::RegistryHive::User, fmt::format("{}\\shell\\open\\command", kSchemeKey), "");
    // Only a command naming this very path is removed; a registration that points to another
    // program stays as it is.
    if (command && *command == quoted(program) + " \"%1\"") remove_user_registration();
    return;
  }
  if (auto r = register_url_scheme(os::RegistryHive::User, program); !r)
    core::log_line(
        fmt::format("no se ha podido registrar tarvix:// para este usuario: {}", r.error()));
}

void register_url_scheme_for_user(bool installed) {
  std::filesystem::path program;
  std::error_code ec;
  // The path is needed only for registering. With the service installed the link is not read, the
  // error stays clear and the removal goes ahead with an empty path.
  if (!installed) program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    core::log_line(fmt::format("no se ha podido registrar tarvix://: {}", ec.message()));
    return;
  }
  register_url_scheme_for_user(installed, program);
}

}  // namespace tarvix::desktop
