#include "desktop/installed_commands.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "core/data/device_key.hpp"
#include "core/log.hpp"
#include "desktop/windows_helpers.hpp"
#include "os/process.hpp"
#include "os/service_manager.hpp"

namespace tarvix::desktop {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNotGranted = "hace falta permiso de administrador y no se ha concedido";

// What one mode of this program answered, as the Parts' failure texts: an administrator's run
// reports the command's own sentence ("tarvix: …" on its standard error); an elevated run that
// fails only points at its log, as its output is not this process's to show.
CommandResult run_mode(const CommandRunner& runner, std::vector<std::string> args,
                       const std::string& elevated_failure) {
  fs::path program = runner.program;
  if (runner.elevator) {
    args.insert(args.begin(), runner.program.string());
    program = *runner.elevator;
  }
  auto run = os::run_program(program, args);
  if (!run) return std::unexpected(runner.elevator ? std::string(kNotGranted) : run.error());
  if (run->exit_code == 0) return {};
  if (runner.elevator) {
    // The elevation tool's own refusals: the prompt was dismissed or not allowed.
    if (run->exit_code == 126 || run->exit_code == 127)
      return std::unexpected(std::string(kNotGranted));
    return std::unexpected(elevated_failure);
  }
  std::string_view err = run->err;
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.remove_suffix(1);
  std::size_t line = err.rfind('\n');
  std::string_view last = line == std::string_view::npos ? err : err.substr(line + 1);
  if (last.starts_with("tarvix: ")) return std::unexpected(std::string(last.substr(8)));
  return std::unexpected(elevated_failure);
}

std::string in_machine_log(std::string_view sentence, std::string_view log) {
  return fmt::format(fmt::runtime(sentence), (program_data_dir() / log).string());
}

// The window's key, for the installed service to keep this computer's number: sealed for this
// user, as the window's own key is, since only root may seal for the machine; the installer
// opens it as the user who asked for the install.
std::optional<fs::path> write_key_hand_over(const fs::path& data_folder) {
  auto key = core::load_device_key(data_folder);
  if (!key) return std::nullopt;
  auto sealed = core::dpapi_wrap(
      std::string_view(reinterpret_cast<const char*>(key->seed().data()), key->seed().size()),
      core::Direction::Protect);
  if (!sealed) return std::nullopt;
  fs::path path = data_folder / "equipo.traspaso";
  if (!core::write_via_tmp(path, std::string(sealed->begin(), sealed->end()), 0600))
    return std::nullopt;
  return path;
}

}  // namespace

CommandRunner system_command_runner() {
  CommandRunner runner;
  std::error_code ec;
  runner.program = fs::read_symlink("/proc/self/exe", ec);
  if (::geteuid() != 0) runner.elevator = fs::path("/usr/bin/pkexec");
  return runner;
}

CommandResult install_from_window(const InstallRequest& request, const CommandRunner& runner) {
  std::vector<std::string> words;
  if (request.no_signature) words.emplace_back("--sin-firma");
  if (request.enrolment_code) {
    words.emplace_back("--alta");
    words.push_back(*request.enrolment_code);
  }
  words.insert(words.end(), request.extra_args.begin(), request.extra_args.end());
  std::optional<fs::path> hand_over = write_key_hand_over(request.data_folder);
  if (hand_over) {
    words.emplace_back("--clave-de");
    words.push_back(hand_over->string());
  }
  words.insert(words.begin(), "--instalar");
  CommandResult result = run_mode(
      runner, std::move(words),
      in_machine_log("Tarvix no se ha podido instalar. El motivo está en {}", "instalacion.log"));
  if (hand_over) {
    std::error_code ec;
    fs::remove(*hand_over, ec);
  }
  return result;
}

CommandResult run_uninstall_command(const CommandRunner& runner) {
  return run_mode(runner, {"--desinstalar"}, "Tarvix no se ha podido quitar");
}

InstallOutcome run_install_job(bool install, const InstallRequest& request,
                               const CommandRunner& runner,
                               const std::function<bool()>& installed) {
  InstallOutcome done;
  done.service_was_there = installed();
  done.outcome = install ? install_from_window(request, runner) : run_uninstall_command(runner);
  return done;
}

bool install_succeeded(const InstallOutcome& done, bool window_saw_service,
                       const std::function<bool()>& installed) {
  if (done.outcome) return true;
  if (window_saw_service || done.service_was_there) return false;
  return installed();
}

CommandResult run_enrol_command(const std::string& code, bool installed,
                                const CommandRunner& runner) {
  if (!installed)
    return std::unexpected(fmt::format(
        "Tarvix no está instalado en este equipo: tarvix --instalar {} CÓDIGO", "--alta"));
  return run_mode(runner, {"--alta", code},
                  in_machine_log("no se ha dado de alta. El motivo está en {}", "alta.log"));
}

CommandResult run_unenrol_command(const CommandRunner& runner) {
  return run_mode(runner, {"--quitar-alta"},
                  in_machine_log("no se ha quitado. El motivo está en {}", "alta.log"));
}

}  // namespace tarvix::desktop
