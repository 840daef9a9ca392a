#include "desktop/service/updates.hpp"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "core/api.hpp"
#include "core/enrolment.hpp"
#include "core/log.hpp"
#include "desktop/store.hpp"
#include "os/thread_priority.hpp"

namespace tarvix::desktop::service {
namespace {

constexpr std::string_view kNoUpdaterYet = "esta versión de Tarvix aún no trae el actualizador";

class NoUpdater final : public AgentUpdater {
 public:
  TickAnswer tick(bool) override { return {}; }
  std::optional<UpdateNews> check_now(const core::host::HostSender&, bool, bool) override {
    return std::nullopt;
  }
  std::optional<UpdateNews> on_download_finished(const update_work::DownloadFinished&) override {
    return std::nullopt;
  }
  std::optional<UpdateNews> on_release_news(const core::host::host_event::Update&) override {
    return std::nullopt;
  }
};

void run_ticker(UpdateSink sink) {
  os::name_current_thread("actualizaciones");
  do {
    std::this_thread::sleep_for(std::chrono::seconds(5));
  } while (sink(update_work::Tick{}));
}

}  // namespace

std::unique_ptr<AgentUpdater> new_updater(const std::string&, bool, UpdateSink sink) {
  std::thread(run_ticker, std::move(sink)).detach();
  return std::make_unique<NoUpdater>();
}

UpdateSteps update_steps() {
  UpdateSteps steps;
  steps.watcher_running = []() -> std::expected<bool, std::string> {
    return std::unexpected(std::string(kNoUpdaterYet));
  };
  steps.launch_watcher = [](const std::filesystem::path&,
                            bool) -> std::expected<void, std::string> {
    return std::unexpected(std::string(kNoUpdaterYet));
  };
  steps.put_new_version = [](bool) -> std::expected<std::string, std::string> {
    return std::unexpected(std::string(kNoUpdaterYet));
  };
  return steps;
}

void resume_pending_trial(const std::filesystem::path& data_folder,
                          const std::filesystem::path& program_folder, const UpdateSteps& steps) {
  const auto trial_path = data_folder / kTrialFile;
  auto trial = load_state_file<Trial>(trial_path);
  if (!trial || trial->to != core::program_version) return;
  auto running = steps.watcher_running();
  if (!running) {
    core::log_line(fmt::format("la {} está a prueba y no se sabe si su vigilante sigue: {}",
                               trial->to, running.error()));
    return;
  }
  if (*running) return;
  std::error_code ec;
  const auto previous = program_folder / kPreviousProgram;
  if (std::filesystem::exists(previous, ec)) {
    trial->at = unix_now_secs();
    (void)save_state_file(trial_path, to_compact_json(*trial));
    if (auto launched = steps.launch_watcher(previous, true); launched)
      core::log_line(fmt::format(
          "la {} estaba a prueba y su vigilante ya no está (el equipo se ha reiniciado): la "
          "vuelve a vigilar la {}",
          trial->to, trial->from));
    else
      core::log_line(
          fmt::format("la {}: está a prueba sin vigilante, y no se puede lanzar otro: {}",
                      trial->to, launched.error()));
    return;
  }
  core::log_line(fmt::format(
      "la {} estaba a prueba sin vigilante ni programa anterior al que volver: se da por buena",
      trial->to));
  std::filesystem::remove(trial_path, ec);
}

void confirm_update_trial(const std::filesystem::path& data_folder,
                          const std::function<void(core::host::HostCommand)>& to_host) {
  std::shared_lock lock(core::enrolment_files_lock());
  const auto trial_path = data_folder / kTrialFile;
  if (auto trial = load_state_file<Trial>(trial_path);
      trial && trial->to == core::program_version) {
    std::error_code ec;
    std::filesystem::remove(trial_path, ec);
    if (!ec)
      core::log_line(
          fmt::format("actualizado de la {} a la {}, y registrado", trial->from, trial->to));
    else
      core::log_line(
          fmt::format("no se puede borrar {}: {}; el vigilante volverá a la versión "
                      "anterior",
                      trial_path.string(), ec.message()));
  }
  const auto failures_path = data_folder / kFailuresFile;
  auto failures = load_state_file<Failures>(failures_path);
  if (!failures) return;
  bool told = false;
  for (auto& failure : failures->list) {
    if (failure.told) continue;
    to_host(core::host::host_command::RolledBack{failure.version, failure.reason});
    failure.told = true;
    told = true;
  }
  if (told) (void)save_state_file(failures_path, to_pretty_json(*failures));
}

}  // namespace tarvix::desktop::service
