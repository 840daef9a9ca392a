// What the service and the agent do with new versions of the program. The updater itself (the
// checks, the downloads, putting a version in place and its watcher) is not in this build: it
// sits behind `AgentUpdater` and `UpdateSteps`, whose stand-ins check nothing and put nothing,
// so that the service and the agent run as they will once it is here. What needs no updater is
// done now: a trial of this version is confirmed once its host is online, and rolled-back
// versions are reported to the server.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/host/host.hpp"
#include "desktop/json_forms.hpp"

namespace tarvix::desktop::service {

// Work for the agent's updater, posted to the agent's loop.
namespace update_work {
// Every 5 s, from the thread "actualizaciones".
struct Tick {};
// A download has ended: the version, and why it failed when it did.
struct DownloadFinished {
  std::string version;
  std::optional<std::string> failure;
};
}  // namespace update_work
using UpdateWork = std::variant<update_work::Tick, update_work::DownloadFinished>;

// Delivers work to the agent's loop; false once the loop has ended.
using UpdateSink = std::function<bool(UpdateWork)>;

// The agent's updater; every call runs on the agent's loop.
class AgentUpdater {
 public:
  virtual ~AgentUpdater() = default;
  struct TickAnswer {
    bool check_due = false;
    std::optional<UpdateNews> news;
  };
  virtual TickAnswer tick(bool nobody_inside) = 0;
  // A check now (the periodic one, or one a window asked for), through the host when online.
  virtual std::optional<UpdateNews> check_now(const core::host::HostSender& host, bool online,
                                              bool asked_by_window) = 0;
  virtual std::optional<UpdateNews> on_download_finished(
      const update_work::DownloadFinished& done) = 0;
  // The server's answer to a check.
  virtual std::optional<UpdateNews> on_release_news(const core::host::host_event::Update& news) = 0;
};

// The updater of this build, and its ticker "actualizaciones" (a tick every 5 s until the sink
// says the loop has ended). The stand-in has no news and never finds a check due.
std::unique_ptr<AgentUpdater> new_updater(const std::string& server_url, bool unsigned_ok,
                                          UpdateSink sink);

// The service's steps of an update, which belong to the updater.
struct UpdateSteps {
  // Whether the watcher of a trial runs.
  std::function<std::expected<bool, std::string>()> watcher_running;
  // Starts the watcher from the previous program; `resumed` after a restart of the computer.
  std::function<std::expected<void, std::string>(const std::filesystem::path& previous,
                                                 bool resumed)>
      launch_watcher;
  // Puts the downloaded version in place (the service's --sin-firma flag); the version put.
  std::function<std::expected<std::string, std::string>(bool unsigned_ok)> put_new_version;
};
// This build's steps: each fails with a sentence that says the updater is not here yet.
UpdateSteps update_steps();

// "actualizando.json", "actualizacion-fallida.json" and the previous program's name.
inline constexpr std::string_view kTrialFile = "actualizando.json";
inline constexpr std::string_view kFailuresFile = "actualizacion-fallida.json";
inline constexpr std::string_view kPreviousProgram = "tarvix.anterior.exe";

// In the service at its start: a trial of this version whose watcher is gone (the computer
// restarted meanwhile) is watched again, or accepted when there is nothing to go back to.
void resume_pending_trial(const std::filesystem::path& data_folder,
                          const std::filesystem::path& program_folder, const UpdateSteps& steps);

// In the agent after each registration: a trial of this version is over (its file goes), and
// each rolled-back version not yet reported is reported through the host, once.
void confirm_update_trial(const std::filesystem::path& data_folder,
                          const std::function<void(core::host::HostCommand)>& to_host);

}  // namespace tarvix::desktop::service
