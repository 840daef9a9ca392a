// The tarvix: scheme, so that a connect link opened in a browser starts this program with the
// link as its argument. The registry holds the scheme's key as the rest of the program reads
// it back (Software\Classes\tarvix under the user's or the machine's hive); the desktop finds
// the handler through a desktop entry of ours and, for the user, the default that xdg-mime
// records.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "os/registry.hpp"

namespace tarvix::desktop {

inline constexpr std::string_view kSchemeKey = "Software\\Classes\\tarvix";
inline constexpr std::string_view kSchemeDesktopFile = "tarvix-enlaces.desktop";

// Sets a text value of kSchemeKey followed by the suffix (the key and its parents are made);
// no name means the key's default value.
std::expected<void, std::string> write_registry_value(os::RegistryHive root,
                                                      std::string_view suffix,
                                                      std::optional<std::string_view> name,
                                                      std::string_view text);

// The four values of the scheme's key, in order, stopping at the first failure; then the
// desktop entry that starts the program, and for the user hive the desktop's default for the
// scheme.
std::expected<void, std::string> register_url_scheme(os::RegistryHive root,
                                                     const std::filesystem::path& program);

// At the window's start: with the service installed the user's own registration goes (the
// machine's applies); without it the scheme is pointed at the running program, unless another
// account could put a program of its own at that path (then an earlier registration of that
// path goes). Failures and refusals are logged only.
void register_url_scheme_for_user(bool installed);
// The same for a given program.
void register_url_scheme_for_user(bool installed, const std::filesystem::path& program);
// Why another account could put a program of its own at this path (a folder on the way that
// others may write, or one of another user), or nothing when only this account and the system
// can change it.
std::optional<std::string> replaceable_by_others(const std::filesystem::path& program);

// Where the desktop entry of each hive lives: the user's applications folder (XDG_DATA_HOME,
// else ~/.local/share) or the machine's (the first of XDG_DATA_DIRS, else /usr/local/share).
std::filesystem::path scheme_desktop_entry_path(os::RegistryHive root);
// The entry's text, or a failure for a path that an entry cannot hold (a line break, say).
std::expected<std::string, std::string> scheme_desktop_entry(const std::filesystem::path& program);

}  // namespace tarvix::desktop
