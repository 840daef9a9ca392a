/*
 * Carries a new version from the server's answer to a verified program in the staging folder, and
 * closes the trial that follows once it is installed. `Updater` holds the agent's state: ticks and
 * server answers arrive on the agent's loop, a detached thread downloads, and its result comes
 * back through the sink as `DownloadFinished`. The free functions below it judge manifests, verify
 * files and fill the staging folder, where the manifest is written last. The last two functions
 * work on the trial file at service start and after registration. State files and staging are
 * mostly touched under `enrolment_files_lock`.
 */
#include "desktop/service/updates.hpp"

#include <chrono>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/data/enrolment.hpp"
#include "core/net/api.hpp"
#include "core/log.hpp"
#include "desktop/service/objects.hpp"
#include "desktop/service/trust.hpp"
#include "desktop/store.hpp"
#include "desktop/windows_helpers.hpp"
#include "os/named.hpp"
#include "os/program_file.hpp"
#include "os/thread_priority.hpp"

namespace tarvix::desktop::service {
namespace fs = std::filesystem;
namespace {

using namespace std::chrono_literals;

// The first check falls due one minute after construction, later ones six hours (21,600 s) after
// the last call to `check_now`. The answer wait is only looked at on ticks, so a silent server is
// noticed at the first tick past 30 s.
constexpr auto kFirstCheck = 60s;
constexpr auto kCheckEvery = 21'600s;
constexpr auto kAnswerWait = 30s;

std::string error_text(const std::error_code& ec) { return ec.message(); }

// Sleeps before it sends, so the first tick comes after 5 s and the thread can outlive the loop by
// up to one sleep. It holds nothing but its own copy of the sink.
void run_ticker(UpdateSink sink) {
  os::name_current_thread("actualizaciones");
  do {
    std::this_thread::sleep_for(std::chrono::seconds(5));
  } while (sink(update_work::Tick{}));
}

// Binary mode keeps the bytes as they are on disk, which matters for a manifest whose text is
// checked against a signature. An empty file gives an empty string, not an error.
std::expected<std::string, std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string("no se puede abrir"));
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::unexpected(std::string("no se puede leer"));
  return out.str();
}

// State machine without a mutex of its own: its members are touched only on the agent's loop. A
// version moves from `pending_` (question sent) to `downloading_` and then `staged_`, and `tick`
// acts on the last.
class Updater final : public AgentUpdater {
 public:
  // `next_check_` is computed through `c_.now`, so `c_` has to stay declared before it: members
  // are initialised in order of declaration.
  explicit Updater(UpdaterConfig config)
      : c_(std::move(config)), next_check_(c_.now() + kFirstCheck) {}

  TickAnswer tick(bool nobody_inside) override {
    TickAnswer answer;
    const auto now = c_.now();
    // Strictly more than 30 s: a question sent at second 0 is still waiting at second 30 and is
    // dropped at a tick at second 35. `window_asked` is read before the reset destroys it, and a
    // periodic check that gets no answer ends in silence.
    if (pending_ && now - pending_->sent > kAnswerWait) {
      bool asked = pending_->window_asked;
      pending_.reset();
      if (asked) answer.news = publish(update_news::Failed{"El servidor de Tarvix no ha contestado."});
    }
    // Only a verified version with nobody inside gets this far. `service_asked_` is set after
    // either outcome and nothing clears it, so there is one request per `Updater` and the log line
    // is not repeated every tick.
    if (staged_ && !service_asked_ && nobody_inside) {
      if (auto asked = c_.signal_ready(); asked)
        core::log_line(fmt::format(
            "no hay nadie dentro: se pide al servicio que ponga la versión {}", *staged_));
      else
        core::log_line(fmt::format(
            "no se puede pedir al servicio que ponga la versión nueva: {}", asked.error()));
      service_asked_ = true;
    }
    // Only reports that a check is due. It stays true on each tick until `check_now` moves
    // `next_check_`.
    answer.check_due = now >= next_check_;
    return answer;
  }

  // Answers from what is already known before asking the server: a staged version first, then a
  // running download. Only when there is neither, and the host is online, does a question go out,
  // and its answer comes later through `on_release_news`.
  std::optional<UpdateNews> check_now(const core::host::HostSender& host, bool online,
                                      bool asked_by_window) override {
    const auto now = c_.now();
    // Moved before any outcome is known, so an offline check also puts the next periodic one six
    // hours away.
    next_check_ = now + kCheckEvery;
    if (staged_) return publish(update_news::Ready{*staged_});
    if (downloading_) return publish(update_news::Downloading{*downloading_});
    if (online) {
      core::host::send_host_command(host,
                                    core::host::host_command::CheckUpdate{std::string(kUpdateArch)});
      // A periodic check sent while a window is still waiting must not lose that window: the flag
      // carries over to the new question, whose 30 s start again.
      bool asked = asked_by_window || (pending_ && pending_->window_asked);
      pending_ = Pending{now, asked};
      if (asked_by_window) return publish(update_news::Checking{});
      return std::nullopt;
    }
    if (asked_by_window) return publish(update_news::Failed{"Sin conexión con el servidor de Tarvix."});
    return std::nullopt;
  }

  // Takes an offer through its refusals in order: no version, manifest not accepted, version that
  // failed here before, version the service could not put recently. What passes is either already
  // staged or gets downloaded.
  std::optional<UpdateNews> on_release_news(const core::host::host_event::Update& news) override {
    const bool window_waiting = pending_ && pending_->window_asked;
    pending_.reset();
    // Both the manifest and the path are needed, so an answer lacking either counts as no new
    // version. The news is published even if no window asked; only the log line depends on that.
    if (!news.manifest || !news.path) {
      if (window_waiting)
        core::log_line(
            fmt::format("no hay versión nueva: esta es la última del canal {}", news.channel));
      return publish(update_news::UpToDate{c_.places.own_version, news.channel});
    }
    auto manifest = judge_manifest(*news.manifest, c_.places);
    if (!manifest) {
      core::log_line(
          fmt::format("el servidor ofrece una versión que no se toma: {}", manifest.error()));
      return publish(update_news::Failed{manifest.error()});
    }
    const std::string& version = manifest->version;
    // The reference to `list` keeps the temporary `Failures` alive for the whole loop, while the
    // lock was already released when `locked_failures` returned. A listed version is refused for
    // as long as it stays in the file.
    for (const auto& failure : locked_failures().list) {
      if (failure.version != version) continue;
      core::log_line(
          fmt::format("el servidor ofrece la {}, que ya falló aquí: no se vuelve a poner", version));
      return publish(update_news::Failed{fmt::format(
          "La versión {} no arrancó en este equipo ({}); se espera a una más nueva.", version,
          failure.reason)});
    }
    // The pause applies to that same version only. With `at` = 1,000,000 it is refused up to
    // second 1,021,599 and goes on from 1,021,600.
    if (auto not_put = locked_not_put();
        not_put && not_put->version == version && unix_now_secs() < not_put->at + kNotPutPause) {
      core::log_line(fmt::format(
          "el servicio no pudo poner la {} hace poco ({}): se vuelve a probar dentro de unas horas",
          version, not_put->why));
      return publish(update_news::Failed{not_put->why});
    }
    // After a restart of the agent `staged_` is empty although the folder may hold a finished
    // download. It is judged and hashed again before it counts, and only if it is the version now
    // offered. The lock is taken here because `check_staged_version` takes none.
    if (!staged_) {
      std::shared_lock lock(core::enrolment_files_lock());
      if (auto staged = check_staged_version(c_.places, c_.unsigned_ok);
          staged && staged->version == version) {
        core::log_line(fmt::format("la versión {} ya estaba descargada y comprobada", version));
        staged_ = version;
      }
    }
    if (staged_ == version) return publish(update_news::Ready{version});
    // One download at a time, since each one empties the same staging folder. While one runs, the
    // last published news is returned again.
    if (!downloading_) {
      core::log_line(
          fmt::format("hay versión nueva, la {} (canal {}): se descarga", version, news.channel));
      downloading_ = version;
      // Everything is captured by value: the thread is detached and may outlive both `news` and
      // this object, so it must never capture `this`. If the loop has ended the result is lost,
      // but the staged files remain and can be found again by the disk check above.
      std::thread(
          [client = c_.client, path = *news.path, m = *manifest, text = *news.manifest,
           unsigned_ok = c_.unsigned_ok, places = c_.places, sink = c_.sink] {
            os::name_current_thread("descarga");
            auto got = download_new_version(client, path, m, text, unsigned_ok, places);
            update_work::DownloadFinished done{m.version, std::nullopt};
            if (!got) done.failure = got.error();
            (void)sink(std::move(done));
          })
          .detach();
      return publish(update_news::Downloading{version});
    }
    return latest_;
  }

  std::optional<UpdateNews> on_download_finished(
      const update_work::DownloadFinished& done) override {
    // Cleared on both outcomes, so that after a failure a later offer can start the download
    // again.
    downloading_.reset();
    if (done.failure) {
      core::log_line(fmt::format("la versión nueva no se ha podido descargar: {}", *done.failure));
      return publish(update_news::Failed{*done.failure});
    }
    core::log_line(fmt::format(
        "versión {} descargada y comprobada: se pondrá en cuanto no haya nadie dentro",
        done.version));
    // This arms `tick`, which asks the service once nobody is inside.
    staged_ = done.version;
    return publish(update_news::Ready{done.version});
  }

 private:
  // A question sent to the server and not yet answered; `window_asked` decides whether a timeout
  // is told to anyone.
  struct Pending {
    Instant sent;
    bool window_asked = false;
  };

  // News goes out through here so that `latest_` matches what was last told.
  UpdateNews publish(UpdateNews news) {
    latest_ = news;
    return news;
  }
  Failures locked_failures() const {
    std::shared_lock lock(core::enrolment_files_lock());
    return read_update_failures(c_.places.data_folder);
  }
  // A missing file and an unreadable one both come back as nothing, which means no pause.
  std::optional<NotPut> locked_not_put() const {
    std::shared_lock lock(core::enrolment_files_lock());
    auto read = read_not_put(c_.places.data_folder);
    if (!read) return std::nullopt;
    return *read;
  }

  UpdaterConfig c_;
  Instant next_check_;
  std::optional<Pending> pending_;
  // The version being downloaded, and the version verified on disk. Empty means none.
  std::optional<std::string> downloading_, staged_;
  std::optional<UpdateNews> latest_;
  bool service_asked_ = false;
};

}  // namespace

// An extra key that does not parse is left out without an error, and the built-in keys still
// apply.
std::vector<proto::TrustedKey> update_release_keys() {
  auto keys = proto::release_keys();
  if (!kExtraReleaseKey.empty())
    if (auto key = proto::parse_public_key(kExtraReleaseKey))
      keys.push_back({kExtraReleaseKid, *key});
  return keys;
}

// `own_version` is not set here because `UpdatePlaces` already starts it with this program's
// version.
UpdatePlaces installed_update_places() {
  UpdatePlaces places;
  places.data_folder = program_data_dir();
  if (auto program = os::running_program()) places.program = *program;
  places.release_keys = update_release_keys();
  return places;
}

// The signature comes first, so platform, architecture and version are only read from a manifest
// the keys accept. `check_manifest_applies` works the other way round from the rest: a value is
// the reason for refusal.
std::expected<proto::Manifest, std::string> judge_manifest(std::string_view text,
                                                           const UpdatePlaces& places) {
  auto manifest = proto::check_manifest(text, places.release_keys);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto why = proto::check_manifest_applies(*manifest, kUpdatePlatform, kUpdateArch,
                                               places.own_version))
    return std::unexpected(*why);
  return manifest;
}

// Ties the file to the manifest, so it proves something only if the manifest has passed
// `judge_manifest`. `unsigned_ok` relaxes the publisher's signature alone; a wrong size or hash is
// refused regardless.
std::expected<void, std::string> verify_downloaded_program(const fs::path& file,
                                                           const proto::Manifest& manifest,
                                                           bool unsigned_ok) {
  auto digest = proto::file_sha256_hex(file);
  if (!digest)
    return std::unexpected(
        fmt::format("no se puede leer {}: {}", file.string(), error_text(digest.error())));
  if (digest->size != manifest.size || digest->sha256 != manifest.sha256)
    return std::unexpected(fmt::format("lo descargado no es la versión {} que firma el manifiesto",
                                       manifest.version));
  if (auto signed_ok = check_publisher(file); !signed_ok) {
    if (!unsigned_ok)
      return std::unexpected(fmt::format("la versión {} no lleva la firma de la empresa: {}",
                                         manifest.version, signed_ok.error()));
    core::log_line(fmt::format("la versión {} sin comprobar la firma de código, como se instaló ({})",
                               manifest.version, signed_ok.error()));
  }
  return {};
}

// Takes no lock, so the caller must hold it. The manifest is judged afresh, because the running
// version or its keys may have changed since the download.
std::expected<proto::Manifest, std::string> check_staged_version(const UpdatePlaces& places,
                                                                 bool unsigned_ok) {
  auto text = read_text(places.staging() / kStagedManifest);
  if (!text)
    return std::unexpected(fmt::format("no hay manifiesto de la versión nueva: {}", text.error()));
  auto manifest = judge_manifest(*text, places);
  if (!manifest) return std::unexpected(manifest.error());
  if (auto ok = verify_downloaded_program(places.staging() / kStagedProgram, *manifest, unsigned_ok);
      !ok)
    return std::unexpected(ok.error());
  return manifest;
}

std::expected<std::string, std::string> download_new_version(const core::ApiClient& client,
                                                             std::string_view path,
                                                             const proto::Manifest& manifest,
                                                             std::string_view manifest_text,
                                                             bool unsigned_ok,
                                                             const UpdatePlaces& places) {
  // Program code comes over TLS from our own server's names only: a plain address, or a path
  // that could name another server, is never opened.
  if (!client.base_url.starts_with("https://"))
    return std::unexpected(
        fmt::format("la versión nueva solo se descarga por https, no de {}", client.base_url));
  // A path such as "//otro/a.exe" would name another host when read as a URL, many parsers treat a
  // backslash as a slash, and a line break would split an HTTP request. "/v2/a.exe" passes.
  if (!path.starts_with('/') || path.starts_with("//") ||
      path.find_first_of("\\@\r\n\t ") != std::string_view::npos)
    return std::unexpected(fmt::format("ruta de descarga que no puede ser: {}", path));
  const fs::path folder = places.staging();
  const fs::path partial = folder / kPartialDownload;
  {
    // Held only while the folder is prepared, so the slow transfer does not block whoever needs
    // the lock exclusively. `create_directories` overwrites `ec`, so its result alone decides.
    std::shared_lock lock(core::enrolment_files_lock());
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::create_directories(folder, ec);
    if (ec)
      return std::unexpected(fmt::format("no se puede crear {}: {}", folder.string(), ec.message()));
  }
  // One byte beyond the stated size leaves room for an overlong file to show itself, since it then
  // fails the size comparison. A size of 1,000 gives 1,001, and one above the maximum gives
  // 209,715,201. Adding after the `min` keeps a huge size from overflowing.
  const std::uint64_t limit = std::min<std::uint64_t>(manifest.size, kMaxDownload) + 1;
  if (auto got = core::download_to_file(client, path, partial, limit); !got)
    return std::unexpected(got.error());
  // Verified under its partial name, so the final name is given only to a program that passed.
  if (auto ok = verify_downloaded_program(partial, manifest, unsigned_ok); !ok)
    return std::unexpected(ok.error());
  std::shared_lock lock(core::enrolment_files_lock());
  std::error_code ec;
  // Program first, manifest last: if the process dies in between, `check_staged_version` finds no
  // manifest and the version does not count as staged. The rename stays inside one folder, so
  // nothing is copied.
  fs::rename(partial, folder / kStagedProgram, ec);
  if (ec) return std::unexpected(ec.message());
  if (auto saved = save_state_file(folder / kStagedManifest, manifest_text); !saved)
    return std::unexpected(saved.error());
  return manifest.version;
}

// When the list cannot be loaded it counts as empty, so no version is refused on its account.
Failures read_update_failures(const fs::path& data_folder) {
  return load_state_file<Failures>(data_folder / kFailuresFile).value_or(Failures{});
}

std::expected<void, std::string> write_update_failures(const fs::path& data_folder,
                                                       const Failures& failures) {
  return save_state_file(data_folder / kFailuresFile, to_pretty_json(failures));
}

// Keeps the reason and the path in the error, unlike `read_update_failures`, and leaves it to the
// caller to treat a missing file as normal.
std::expected<NotPut, std::string> read_not_put(const fs::path& data_folder) {
  const auto path = data_folder / kNotPutFile;
  auto text = read_text(path);
  if (!text) return std::unexpected(fmt::format("{}: {}", path.string(), text.error()));
  auto parsed = from_json<NotPut>(*text);
  if (!parsed) return std::unexpected(fmt::format("{}: {}", path.string(), parsed.error()));
  return *parsed;
}

// Opens an event that must already exist and does not create one; an error means it could not be
// opened.
std::expected<void, std::string> signal_update_ready() {
  auto event = os::NamedEvent::open(kUpdateEvent);
  if (!event) return std::unexpected(event.error());
  (void)event->set();
  return {};
}

// Starts no ticker, so whoever calls this has to drive `tick`.
std::unique_ptr<AgentUpdater> make_updater(UpdaterConfig config) {
  return std::make_unique<Updater>(std::move(config));
}

// The sink is needed twice, for download results and for ticks: it is copied into the config first
// and only then moved into the thread. Ticks go to the sink, not to the updater, so the thread may
// start before the updater exists.
std::unique_ptr<AgentUpdater> new_updater(const std::string& server_url, bool unsigned_ok,
                                          UpdateSink sink) {
  UpdaterConfig config;
  config.places = installed_update_places();
  config.unsigned_ok = unsigned_ok;
  config.client = core::new_api_client(server_url);
  config.sink = sink;
  // Detached: it ends by itself once the agent stops taking its ticks; the agent never waits.
  std::thread(run_ticker, std::move(sink)).detach();
  return make_updater(std::move(config));
}

void resume_pending_trial(const std::filesystem::path& data_folder,
                          const std::filesystem::path& program_folder, const UpdateSteps& steps) {
  const auto trial_path = data_folder / kTrialFile;
  auto trial = load_state_file<Trial>(trial_path);
  // A trial file naming another version is not about the running program, as after a rollback, and
  // is left alone.
  if (!trial || trial->to != core::program_version) return;
  auto running = steps.watcher_running();
  // Not knowing is kept apart from not running: a second watcher or an early acceptance could do
  // harm, so the trial stays as it is.
  if (!running) {
    core::log_line(fmt::format("la {} está a prueba y no se sabe si su vigilante sigue: {}",
                               trial->to, running.error()));
    return;
  }
  if (*running) return;
  std::error_code ec;
  const auto previous = program_folder / kPreviousProgram;
  if (std::filesystem::exists(previous, ec)) {
    // The new time is saved before the launch, so the watcher finds it there when it starts. If
    // the launch fails the trial file remains, and the next service start tries again.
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
  // Removing the file is what accepts the version: with no trial on disk, later starts return at
  // the top.
  std::filesystem::remove(trial_path, ec);
}

// The lock is held to the end, also while `to_host` runs, so that callback must not take the same
// lock.
void confirm_update_trial(const std::filesystem::path& data_folder,
                          const std::function<void(core::host::HostCommand)>& to_host) {
  std::shared_lock lock(core::enrolment_files_lock());
  const auto trial_path = data_folder / kTrialFile;
  // Only the version on trial may end it. Once back after a rollback, the old version skips this
  // part and goes on to report the failure.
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
  // Entries are marked, not erased, because `on_release_news` still needs them to refuse those
  // versions. With one told and one untold entry, one `RolledBack` is sent and the file is saved
  // once; with none untold it is not written.
  for (auto& failure : failures->list) {
    if (failure.told) continue;
    to_host(core::host::host_command::RolledBack{failure.version, failure.reason});
    failure.told = true;
    told = true;
  }
  if (told) (void)save_state_file(failures_path, to_pretty_json(*failures));
}

}  // namespace tarvix::desktop::service
