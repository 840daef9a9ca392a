// What the service and the agent do with new versions of the program. The agent's updater
// (behind `AgentUpdater`) asks the server through the host, judges the signed manifest,
// downloads and verifies the program into the staging folder "nueva" and, once nobody is inside,
// asks the service to put it. The service (through `UpdateSteps`) sets the running program aside
// as "tarvix.anterior.exe", puts the new one and starts the watcher from the previous program;
// the watcher restarts the service with the new version and rolls it back unless its agent
// registers within the trial. The old version, back and registered, reports the failure once.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/net/api.hpp"
#include "core/host/host.hpp"
#include "desktop/json_forms.hpp"
#include "proto/release.hpp"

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

// The updater of the installed program, and its ticker "actualizaciones" (a tick every 5 s
// until the sink says the loop has ended).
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
// The installed program's steps.
UpdateSteps update_steps();

// "actualizando.json", "actualizacion-fallida.json" and the previous program's name.
inline constexpr std::string_view kTrialFile = "actualizando.json";
inline constexpr std::string_view kFailuresFile = "actualizacion-fallida.json";
inline constexpr std::string_view kPreviousProgram = "tarvix.anterior.exe";
inline constexpr std::string_view kFailedProgram = "tarvix.fallida.exe";
inline constexpr std::string_view kNotPutFile = "puesta-fallida.json";
inline constexpr std::string_view kStagingFolder = "nueva";
inline constexpr std::string_view kStagedProgram = "tarvix.exe";
inline constexpr std::string_view kPartialDownload = "tarvix.exe.parte";
inline constexpr std::string_view kStagedManifest = "manifiesto.txt";
inline constexpr std::string_view kWatcherLog = "actualizacion.log";
// Held by the running watcher for as long as it runs: the watcher is known by this lock, never
// by a process name that any program could carry.
inline constexpr std::string_view kWatcherLock = "vigilante.lock";
inline constexpr std::string_view kResumedVariable = "TARVIX_VIGILANCIA_REANUDADA";
// The release channel is this build's own platform and architecture: a release made for
// another is never put in place.
#if defined(_WIN32)
inline constexpr std::string_view kUpdatePlatform = "windows";
#else
inline constexpr std::string_view kUpdatePlatform = "linux";
#endif
// Each platform's own name for it.
#if defined(_M_ARM64)
inline constexpr std::string_view kUpdateArch = "arm64";
#elif defined(_M_X64)
inline constexpr std::string_view kUpdateArch = "x64";
#elif defined(__aarch64__)
inline constexpr std::string_view kUpdateArch = "aarch64";
#elif defined(__x86_64__)
inline constexpr std::string_view kUpdateArch = "x86_64";
#else
#error "no release channel for this architecture"
#endif
inline constexpr std::uint64_t kMaxDownload = 209'715'200;
inline constexpr std::uint64_t kNotPutPause = 21'600;

// Where an update happens and what it trusts.
struct UpdatePlaces {
  std::filesystem::path data_folder;  // the service's data folder
  std::filesystem::path program;      // the running program, "tarvix.exe" of the program folder
  std::vector<proto::TrustedKey> release_keys;
  std::string own_version{core::program_version};
  std::filesystem::path staging() const { return data_folder / kStagingFolder; }
};
// A release key of the build's own beside the built-in one (base64url; empty when none) and its
// number. They live in a source of their own (release_key.cpp), so that a test build of the
// program can be linked with a test key from the same objects.
extern const std::string_view kExtraReleaseKey;
extern const std::uint32_t kExtraReleaseKid;
// The release keys of this build: the built-in one and the build's extra key, when set.
std::vector<proto::TrustedKey> update_release_keys();
// The installed program's places (the running program may be unknown: an empty path).
UpdatePlaces installed_update_places();

// The manifest text checked against the keys and found to apply to this program.
std::expected<proto::Manifest, std::string> judge_manifest(std::string_view text,
                                                           const UpdatePlaces& places);
// Length and SHA-256 as the manifest says, and the publisher's signature (unless unsigned_ok).
std::expected<void, std::string> verify_downloaded_program(const std::filesystem::path& file,
                                                           const proto::Manifest& manifest,
                                                           bool unsigned_ok);
// The staged program and its manifest, checked again.
std::expected<proto::Manifest, std::string> check_staged_version(const UpdatePlaces& places,
                                                                 bool unsigned_ok);
// Downloads the server path into the staging folder; the version once it is staged. Only over
// https, and only from the client's own server names.
std::expected<std::string, std::string> download_new_version(const core::ApiClient& client,
                                                             std::string_view path,
                                                             const proto::Manifest& manifest,
                                                             std::string_view manifest_text,
                                                             bool unsigned_ok,
                                                             const UpdatePlaces& places);
Failures read_update_failures(const std::filesystem::path& data_folder);
std::expected<void, std::string> write_update_failures(const std::filesystem::path& data_folder,
                                                       const Failures& failures);
std::expected<NotPut, std::string> read_not_put(const std::filesystem::path& data_folder);
// Sets "Global\TarvixActualizar".
std::expected<void, std::string> signal_update_ready();

// The updater with its parts given (tests give their own clock, places and signal).
struct UpdaterConfig {
  UpdatePlaces places;
  bool unsigned_ok = false;
  core::ApiClient client;
  UpdateSink sink;
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
  std::function<std::expected<void, std::string>()> signal_ready = signal_update_ready;
};
std::unique_ptr<AgentUpdater> make_updater(UpdaterConfig config);

// --- Putting, watching, rolling back -------------------------------------------------------

using WatcherLauncher =
    std::function<std::expected<void, std::string>(const std::filesystem::path&, bool resumed)>;
// In the service, with no agent running: the staged version put in place and its watcher
// started; the version, or why not (the old program is then in place again).
std::expected<std::string, std::string> put_new_version(const UpdatePlaces& places,
                                                        bool unsigned_ok,
                                                        const WatcherLauncher& launch);
// Starts the watcher from that program, detached from the service.
std::expected<void, std::string> launch_update_watcher(const std::filesystem::path& program,
                                                       bool resumed);
// Whether a watcher holds its lock in the data folder.
std::expected<bool, std::string> watcher_running(const std::filesystem::path& data_folder);

// The service as the watcher drives it.
struct WatchedService {
  std::function<bool(std::chrono::seconds)> wait_stopped;
  std::function<bool()> stopped;
  std::function<void()> stop;  // asks, waits, and ends its process when it will not stop
  std::function<std::expected<void, std::string>()> start;
};
using ServiceOpener = std::function<std::expected<WatchedService, std::string>()>;
// The service "Tarvix" through the machine's service manager.
std::expected<WatchedService, std::string> open_service_for_update();

struct WatchConfig {
  UpdatePlaces places;  // `program` is the watcher's own, "tarvix.anterior.exe"
  bool resumed = false;
  std::chrono::seconds trial{120};
  std::chrono::milliseconds poll{1000};
  std::chrono::milliseconds rename_pause{500};
};
// The watch of one trial, start to end.
std::expected<void, std::string> watch_trial(const WatchConfig& config, const ServiceOpener& open);
// The mode --vigilar-actualizacion.
std::expected<void, std::string> run_update_watcher();


// In the service at its start: a trial of this version whose watcher is gone (the computer
// restarted meanwhile) is watched again, or accepted when there is nothing to go back to.
void resume_pending_trial(const std::filesystem::path& data_folder,
                          const std::filesystem::path& program_folder, const UpdateSteps& steps);

// In the agent after each registration: a trial of this version is over (its file goes), and
// each rolled-back version not yet reported is reported through the host, once.
void confirm_update_trial(const std::filesystem::path& data_folder,
                          const std::function<void(core::host::HostCommand)>& to_host);

}  // namespace tarvix::desktop::service
