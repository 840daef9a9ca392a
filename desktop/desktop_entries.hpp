// Desktop entries: how the desktop learns of a program (the applications menu, a handler of
// links) and what it starts at each sign-in (autostart). Each kind lives in a folder of the
// user's or of the machine's.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "os/registry.hpp"

namespace tarvix::desktop {

// The applications folder: the user's (XDG_DATA_HOME, else ~/.local/share) or the machine's
// (the first of XDG_DATA_DIRS, else /usr/local/share), joined with "applications".
std::filesystem::path applications_folder(os::RegistryHive root);
// The machine's autostart folder: the first of XDG_CONFIG_DIRS, else /etc/xdg, joined with
// "autostart".
std::filesystem::path machine_autostart_folder();

struct DesktopEntry {
  std::string name;
  std::string comment;
  std::filesystem::path program;        // absolute
  std::vector<std::string> arguments;   // each one argument of the program
  std::vector<std::string> extra_lines; // "Key=value" lines, already in the entry's form
};

// The entry's text, or a failure for a program path or argument that an entry cannot hold (a
// line break, say). An argument "%u" or "%f" is the desktop's field code and stays as it is;
// any other "%" is doubled.
std::expected<std::string, std::string> desktop_entry_text(const DesktopEntry& entry);

// Writes the entry (its folder made) whole, readable by everyone.
std::expected<void, std::string> write_desktop_entry(const std::filesystem::path& file,
                                                     const DesktopEntry& entry);

}  // namespace tarvix::desktop
