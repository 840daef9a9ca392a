// Putting a staged version in place, the watcher of its trial and the rollback.
#include <csignal>
#include <cstdlib>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "core/enrolment.hpp"
#include "core/log.hpp"
#include "desktop/service/install.hpp"
#include "desktop/service/service.hpp"
#include "desktop/service/updates.hpp"
#include "desktop/store.hpp"
#include "desktop/windows_helpers.hpp"
#include "os/detached_process.hpp"
#include "os/file_lock.hpp"
#include "os/process.hpp"
#include "os/program_file.hpp"
#include "os/service_manager.hpp"

namespace tarvix::desktop::service {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

// A copy that never leaves a cut file at the target's name.
std::expected<void, std::string> copy_program_file(const fs::path& from, const fs::path& to,
                                                   std::string_view fault) {
  // The simulated failure returns before the target is touched, with the text of a full disk.
  if (injected_fault(fault)) return std::unexpected(os::system_error_text(ENOSPC));
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
  // Permissions are part of the copy: if they cannot be set, the target is removed just as after a
  // failed copy.
  if (!ec)
    fs::permissions(to,
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                        fs::perms::others_read | fs::perms::others_exec,
                    ec);
  if (ec) {
    std::error_code rm;
    fs::remove_all(to, rm);
    return std::unexpected(ec.message());
  }
  return {};
}

void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

bool present(const fs::path& path) {
  std::error_code ec;
  // Looks at the entry itself without following links, so a link whose target is gone still counts
  // as present.
  return fs::exists(fs::symlink_status(path, ec));
}

}  // namespace

// --- The put ---------------------------------------------------------------------------------

std::expected<std::string, std::string> put_new_version(const UpdatePlaces& places,
                                                        bool unsigned_ok,
                                                        const WatcherLauncher& launch) {
  std::expected<proto::Manifest, std::string> staged;
  {
    // The lock covers only the check of the staged version; it is released before any program file
    // moves.
    std::shared_lock lock(core::enrolment_files_lock());
    staged = check_staged_version(places, unsigned_ok);
  }
  if (!staged) return std::unexpected(staged.error());
  const std::string version = staged->version;

  // The steps sit in a lambda so that each of their failures leaves through one place below, which
  // records the reason in the not-put file.
  auto put = [&]() -> std::expected<void, std::string> {
    if (places.program.empty() || !places.program.has_parent_path() ||
        places.program.parent_path().empty())
      return std::unexpected(std::string("el programa no está en ninguna carpeta"));
    const fs::path folder = places.program.parent_path();
    const fs::path program = folder / kInstalledProgramName;
    const fs::path previous = folder / kPreviousProgram;
    // Makes room for the rename: leftovers of earlier puts go first, then an old previous program
    // that may still be in use is moved out of the way.
    remove_set_aside_files(folder);
    if (auto aside = set_aside_locked_file(previous); !aside) return aside;
    std::error_code ec;
    // From here until the copy succeeds, no program stands under the installed name, so each later
    // failure must call back().
    fs::rename(program, previous, ec);
    if (ec) return std::unexpected(fmt::format("no se puede apartar el programa: {}", ec.message()));
    // Undoes the put: whatever was copied to the installed name is removed, then the previous
    // program gets its name back.
    auto back = [&] {
      remove_quietly(program);
      std::error_code rn;
      fs::rename(previous, program, rn);
    };
    if (auto copied = copy_program_file(places.staging() / kStagedProgram, program, "poner");
        !copied) {
      back();
      return std::unexpected(fmt::format("no se puede poner la versión nueva: {}", copied.error()));
    }
    // The trial file must exist before the watcher is launched, because the watcher reads it first
    // and ends at once when there is none.
    const fs::path trial = places.data_folder / kTrialFile;
    if (auto saved =
            save_state_file(trial, to_compact_json(Trial{places.own_version, version, unix_now_secs()}));
        !saved) {
      back();
      return std::unexpected(fmt::format("no se puede poner la versión nueva: {}", saved.error()));
    }
    // The watcher runs from the previous program, not from the one on trial, so it does not depend
    // on the new version working. This function does not stop the service; the watcher waits for
    // that.
    if (auto launched = launch(previous, false); !launched) {
      back();
      // Without a watcher there is no trial: the file goes too, or a later start would find a
      // trial of a version that is not in place.
      remove_quietly(trial);
      return std::unexpected(
          fmt::format("no se puede dejar vigilando la versión nueva: {}", launched.error()));
    }
    // Staging is removed only after the launch, so a failure in the steps above keeps the staged
    // version.
    remove_quietly(places.staging());
    return {};
  };

  if (auto done = put(); !done) {
    (void)save_state_file(places.data_folder / kNotPutFile,
                          to_compact_json(NotPut{version, done.error(), unix_now_secs()}));
    return std::unexpected(done.error());
  }
  std::error_code ec;
  // A successful put clears the record of an earlier failed one.
  fs::remove(places.data_folder / kNotPutFile, ec);
  return version;
}

std::expected<void, std::string> launch_update_watcher(const fs::path& program, bool resumed) {
  // A bare file name has no parent, so the current folder becomes the working folder.
  fs::path folder = program.has_parent_path() ? program.parent_path() : fs::path(".");
  // The variable is removed explicitly for a fresh trial, since a child could otherwise inherit it
  // from this process. run_update_watcher looks only at whether it exists, not at its value.
  std::vector<std::string> unset, set;
  if (resumed)
    set.push_back(fmt::format("{}=1", kResumedVariable));
  else
    unset.emplace_back(kResumedVariable);
  return os::start_detached_program(program, {"--vigilar-actualizacion"}, folder, unset, set);
}

std::expected<bool, std::string> watcher_running(const fs::path& data_folder) {
  // watch_trial holds this lock from its start until it returns, so a held lock means a live
  // watcher.
  return os::FileLock::held(data_folder / kWatcherLock);
}

// --- The service as the watcher drives it ------------------------------------------------------

std::expected<WatchedService, std::string> open_service_for_update() {
  // Shared ownership, because the functions stored in WatchedService outlive this call and go on
  // using the manager.
  auto manager = std::make_shared<os::ServiceManager>();
  if (auto asked = manager->query(kServiceName); !asked) return std::unexpected(asked.error().text);
  auto stopped = [manager] {
    auto status = manager->query(kServiceName);
    // A query that fails counts as stopped, so a wait ends instead of running to its limit.
    return !status || status->state == os::ServiceState::Stopped;
  };
  auto wait_stopped = [stopped](std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (stopped()) return true;
      std::this_thread::sleep_for(250ms);
    }
    // One last look after the limit catches a stop that happened during the final sleep.
    return stopped();
  };
  WatchedService s;
  s.stopped = stopped;
  s.wait_stopped = wait_stopped;
  // Asks first and forces later: up to 20 s for an orderly stop, then SIGKILL and up to 10 s more.
  // The pid must not be 0, because kill would then signal the caller's own process group.
  s.stop = [manager, wait_stopped] {
    (void)manager->stop(kServiceName);
    if (wait_stopped(20s)) return;
    auto status = manager->query(kServiceName);
    if (status && status->pid != 0) {
      core::log_line("el servicio no para: se termina su proceso");
      ::kill(static_cast<pid_t>(status->pid), SIGKILL);
      (void)wait_stopped(10s);
    }
  };
  s.start = [manager]() -> std::expected<void, std::string> {
    if (auto started = manager->start(kServiceName); !started)
      return std::unexpected(started.error().text);
    return {};
  };
  return s;
}

// --- The watcher -----------------------------------------------------------------------------

std::expected<void, std::string> watch_trial(const WatchConfig& config, const ServiceOpener& open) {
  const UpdatePlaces& places = config.places;
  const fs::path trial_path = places.data_folder / kTrialFile;
  // No readable trial file means nothing to watch, which is a success and not an error.
  auto trial = load_state_file<Trial>(trial_path);
  if (!trial) {
    core::log_line("no hay ninguna versión a prueba");
    return {};
  }
  // The lock tells the service's start that this trial has its watcher.
  auto lock = os::FileLock::try_take(places.data_folder / kWatcherLock);
  if (!lock) return std::unexpected(lock.error());
  // Another watcher holds the lock, so this one ends with success and leaves the service alone.
  // When taken, the lock is kept to the end of the function, rollback included.
  if (!*lock) {
    core::log_line(fmt::format("la {} ya tiene quien la vigile", trial->to));
    return {};
  }
  auto service = open();
  if (!service) return std::unexpected(fmt::format("no se puede abrir el servicio: {}", service.error()));

  // On a fresh trial the service still runs the old program: it gets 60 s to stop by itself, then
  // is stopped, and the start picks up the new file. A failed start is only logged, as the missing
  // registration leads to the rollback below. A resumed watch does not touch the service.
  if (!config.resumed) {
    core::log_line(fmt::format("vigilante de la {}: se pone la {}", trial->from, trial->to));
    if (!service->wait_stopped(60s)) service->stop();
    if (auto started = service->start(); !started)
      core::log_line(fmt::format("el servicio no arranca con la {}: {}", trial->to, started.error()));
  } else {
    core::log_line(fmt::format(
        "vigilante de la {}: el equipo se reinició con la {} a prueba, y se vuelve a vigilar",
        trial->from, trial->to));
  }

  // The full trial time counts from this moment, on a resumed watch too; the time saved in the
  // trial file is not used. A steady clock keeps changes of the system time from shortening or
  // stretching it.
  const auto until = std::chrono::steady_clock::now() + config.trial;
  for (;;) {
    // The disappearance of the trial file is the sign of success. It is checked before the
    // deadline, so a registration during the last sleep still counts.
    if (!present(trial_path)) {
      core::log_line(fmt::format("la {} se ha registrado con el servidor: actualizada", trial->to));
      return {};
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(config.poll);
  }

  const std::string reason =
      fmt::format("no se ha registrado con el servidor en {} s", config.trial.count());
  core::log_line(fmt::format("la {} {}: se vuelve a la {}", trial->to, reason, trial->from));
  // Stopped before the files are swapped, so that the start after the rollback runs the restored
  // program.
  service->stop();

  const fs::path folder = places.program.parent_path();
  const fs::path program = folder / kInstalledProgramName;
  const fs::path failed = folder / kFailedProgram;
  // The previous program is copied beside the failed one first, under a name that the next put
  // clears away: the failed one is set aside only once there is something to take its place, so
  // that the folder never ends without a program.
  const fs::path incoming = folder / fmt::format("{}vuelta", kSetAsidePrefix);
  if (auto aside = set_aside_locked_file(failed); !aside) core::log_line(aside.error());
  remove_quietly(incoming);
  // The places' program is the version to return to. It is copied and not renamed, so it remains
  // available if a later step fails. On failure here the trial version is still in place and is
  // started again.
  if (auto copied = copy_program_file(places.program, incoming, "volver"); !copied) {
    auto started = service->start();
    return std::unexpected(fmt::format("no se puede volver a poner la {}: {}{}", trial->from,
                                       copied.error(),
                                       started ? "" : "; y el servicio no arranca"));
  }
  std::error_code rename_error;
  // Up to 20 attempts, with a pause after each failed one. A program that is no longer there also
  // ends the loop, as there is nothing left to set aside.
  for (int i = 0; i < 20; ++i) {
    rename_error.clear();
    fs::rename(program, failed, rename_error);
    if (!rename_error || !present(program)) break;
    std::this_thread::sleep_for(config.rename_pause);
  }
  // Presence decides, not the rename's error: if the installed name is free, the rollback can go
  // on even when the last rename reported a failure.
  if (present(program)) {
    remove_quietly(incoming);
    // The version on trial stays in place and runs again; its trial file stays, so the next
    // start of the service watches it again.
    (void)service->start();
    return std::unexpected(
        fmt::format("no se puede apartar la versión que falla: {}", rename_error.message()));
  }
  std::error_code ec;
  // Both names are in the same folder, so this is a plain rename and not a second copy. If it
  // fails, the failed version gets its name back and runs again, and the trial file stays.
  fs::rename(incoming, program, ec);
  if (ec) {
    std::error_code back;
    fs::rename(failed, program, back);
    remove_quietly(incoming);
    (void)service->start();
    return std::unexpected(
        fmt::format("no se puede volver a poner la {}: {}", trial->from, ec.message()));
  }

  {
    std::shared_lock files(core::enrolment_files_lock());
    auto failures = read_update_failures(places.data_folder);
    // The version and the reason are added to the failures already recorded, before the trial file
    // goes.
    failures.list.push_back(Failure{trial->to, reason, unix_now_secs(), false});
    (void)write_update_failures(places.data_folder, failures);
  }
  // Removed only once the old version is back in place, and before the service starts, so that the
  // start finds no trial pending.
  remove_quietly(trial_path);
  // The service may have been started again since the stop above; it must be down for the start to
  // load the restored program.
  if (!service->stopped()) service->stop();
  if (auto started = service->start(); !started)
    return std::unexpected(
        fmt::format("vuelta a la {}, pero el servicio no arranca: {}", trial->from, started.error()));
  core::log_line(fmt::format("de vuelta en la {}", trial->from));
  return {};
}

std::expected<void, std::string> run_update_watcher() {
  WatchConfig config;
  config.places = installed_update_places();
  (void)core::open_log_file(config.places.data_folder / kWatcherLog);
  // Only the variable's presence counts: launch_update_watcher sets it for a resumed watch and
  // removes it for a fresh one.
  config.resumed = std::getenv(std::string(kResumedVariable).c_str()) != nullptr;
  if (config.places.program.empty())
    return std::unexpected(std::string("el programa no está en ninguna carpeta"));
  return watch_trial(config, open_service_for_update);
}

UpdateSteps update_steps() {
  UpdateSteps steps;
  // The data folder, and the places used below, are looked up at each call and not when the steps
  // are built.
  steps.watcher_running = [] { return watcher_running(program_data_dir()); };
  steps.launch_watcher = launch_update_watcher;
  steps.put_new_version = [](bool unsigned_ok) {
    return put_new_version(installed_update_places(), unsigned_ok, launch_update_watcher);
  };
  return steps;
}

}  // namespace tarvix::desktop::service
