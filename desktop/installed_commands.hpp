// The window's road to the installer, the uninstaller and the enrolment commands: each runs as
// this program started again in its own mode (--instalar, --desinstalar, --alta, --quitar-alta),
// from an argument vector, as an administrator: directly when this process is one, else
// through the system's elevation tool. Every call blocks until the command has ended.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvix::desktop {

using CommandResult = std::expected<void, std::string>;

// How the commands are started.
struct CommandRunner {
  std::filesystem::path program;  // this program
  // The elevation tool that runs the program as an administrator; none when this process
  // already is one.
  std::optional<std::filesystem::path> elevator;
};
// This program, elevated through pkexec unless the process runs as root.
CommandRunner system_command_runner();

// Whether the service "Tarvix" exists on this computer.
bool service_installed();

// Installs from the window: the computer's key goes to the installer through "equipo.traspaso"
// in the data folder (protected for the machine, private to the administrator), which is gone
// again when this returns.
struct InstallRequest {
  std::filesystem::path data_folder;
  bool no_signature = false;
  std::optional<std::string> enrolment_code;
  std::vector<std::string> extra_args;  // the server settings passed on to the agent
};
CommandResult install_from_window(const InstallRequest& request, const CommandRunner& runner);
CommandResult run_uninstall_command(const CommandRunner& runner);
// Fails at once, with the way to install with a code, when the service is not there.
CommandResult run_enrol_command(const std::string& code, bool installed,
                                const CommandRunner& runner);
CommandResult run_unenrol_command(const CommandRunner& runner);

}  // namespace tarvix::desktop
