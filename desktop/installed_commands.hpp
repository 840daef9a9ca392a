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


// Installs from the window: the computer's key goes to the installer through "equipo.traspaso"
// in the data folder (sealed for this user and private to them; the installer opens it as this
// user), which is gone again when this returns.
struct InstallRequest {
  std::filesystem::path data_folder;
  bool no_signature = false;
  std::optional<std::string> enrolment_code;
  std::vector<std::string> extra_args;  // the server settings passed on to the agent
};
CommandResult install_from_window(const InstallRequest& request, const CommandRunner& runner);
CommandResult run_uninstall_command(const CommandRunner& runner);

// The install-or-uninstall job: the command's result, and whether the service was there when
// the job began.
struct InstallOutcome {
  CommandResult outcome;
  bool service_was_there = false;
};
InstallOutcome run_install_job(bool install, const InstallRequest& request,
                               const CommandRunner& runner, const std::function<bool()>& installed);
// Whether the job's end counts as success. A failed install counts only when the service is
// there now and was there neither for the window nor when the job began: a service left from
// before proves nothing about this install.
bool install_succeeded(const InstallOutcome& done, bool window_saw_service,
                       const std::function<bool()>& installed);
// Fails at once, with the way to install with a code, when the service is not there.
CommandResult run_enrol_command(const std::string& code, bool installed,
                                const CommandRunner& runner);
CommandResult run_unenrol_command(const CommandRunner& runner);

}  // namespace tarvix::desktop
