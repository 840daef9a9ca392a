/*
 * Runs a script against a live viewer session. run_script reads the file and prepares the set-up,
 * then run_script_session starts the session, lets drive_script work through the lines and waits
 * for the session thread. In between, ViewerScriptSession passes commands on through the viewer
 * functions and answers questions from the state behind its handle, holding that state's mutex for
 * each look. Some looks also take what they report out of the state, so a second call does not see
 * it again.
 */
#include "desktop/script_viewer.hpp"

#include <iostream>
#include <mutex>
#include <ostream>

#include <fmt/format.h>

#include "desktop/console_viewer.hpp"
#include "proto/exhaustive.hpp"

namespace tarvix::desktop {
namespace viewer = core::viewer;

// Takes no lock itself, so a caller that passes the shared state must hold its mutex. Figures not
// measured yet leave the defaults of TripLook.
TripLook trips_of(const viewer::ViewerState& s) {
  // Each second's statistics hold the largest round trip measured in that second (none when
  // no answer came in it) and the latest one measured at all, the one known last.
  TripLook look;
  if (s.stats.rtt_max_ms) look.rtt_last_second_ms = *s.stats.rtt_max_ms;
  if (s.stats.rtt_ms) look.rtt_known_ms = *s.stats.rtt_ms;
  look.video_fps = s.stats.fps;
  return look;
}

ScriptPhase script_phase(const viewer::ViewerPhase& phase) {
  if (std::holds_alternative<viewer::phase::Inside>(phase)) {
    return {ScriptPhase::Kind::Inside, {}, {}};
  }
  if (std::holds_alternative<viewer::phase::HostRestarting>(phase)) {
    return {ScriptPhase::Kind::HostRestarting, {}, {}};
  }
  if (const auto* ended = std::get_if<viewer::phase::Ended>(&phase)) {
    return {ScriptPhase::Kind::Ended, ended->reason, ended->message};
  }
  // Any other viewer phase becomes the default ScriptPhase, so a phase that scripts must tell
  // apart needs its own branch above.
  return {};
}

void ViewerScriptSession::send(proto::ToHost message) {
  viewer::send_to_host(handle_, std::move(message));
}

void ViewerScriptSession::file_command(ScriptFileCommand command) {
  // Each script command is rebuilt as the viewer's own type. The last branch makes a new kind of
  // command a compile error until it is handled here.
  std::visit(
      [this](auto&& c) {
        using C = std::decay_t<decltype(c)>;
        namespace fc = viewer::file_command;
        if constexpr (std::is_same_v<C, file_command::List>) {
          viewer::send_file_command(handle_, fc::List{c.path, c.remote});
        } else if constexpr (std::is_same_v<C, file_command::Offer>) {
          viewer::send_file_command(handle_, fc::Offer{c.path});
        } else if constexpr (std::is_same_v<C, file_command::Get>) {
          viewer::send_file_command(handle_, fc::Get{c.path, c.name, c.size});
        } else if constexpr (std::is_same_v<C, file_command::Cancel>) {
          viewer::send_file_command(handle_, fc::Cancel{c.id});
        } else {
          static_assert(proto::always_false<C>);
        }
      },
      command);
}

void ViewerScriptSession::set_sound(bool on) {
  viewer::set_sound(handle_, on);
}

void ViewerScriptSession::save_sound_to(std::optional<std::filesystem::path> path) {
  viewer::save_sound_to(handle_, std::move(path));
}

void ViewerScriptSession::set_recording(std::optional<std::filesystem::path> path) {
  viewer::set_recording(handle_, std::move(path));
}

void ViewerScriptSession::leave() {
  viewer::leave_session(handle_);
  // Remembered for wait_for_thread, which then allows ten seconds instead of one for the
  // connection to close.
  left_ = true;
}

bool ViewerScriptSession::wait_for_thread() {
  using namespace std::chrono_literals;
  return viewer::wait_session_thread(handle_, left_ ? 10s : 1s);
}

ScriptPhase ViewerScriptSession::phase() {
  std::lock_guard lock(handle_.state->mutex);
  return script_phase(handle_.state->state.phase);
}

std::optional<std::string> ViewerScriptSession::host_key() {
  std::lock_guard lock(handle_.state->mutex);
  const std::string& key = handle_.state->state.device_key;
  // An empty key in the state means that none is there yet, and is reported as no value.
  if (key.empty()) return std::nullopt;
  return key;
}

std::vector<ScriptJoin> ViewerScriptSession::take_join_requests() {
  std::vector<viewer::JoinRequestEntry> taken;
  {
    std::lock_guard lock(handle_.state->mutex);
    // Swapping in an empty list hands out each request once. The conversion below works on the
    // taken list, after the lock is released.
    taken = std::exchange(handle_.state->state.join_requests, {});
  }
  std::vector<ScriptJoin> joins;
  for (auto& j : taken) joins.push_back({j.join, std::move(j.name), std::move(j.org)});
  return joins;
}

ScreenLook ViewerScriptSession::screen() {
  std::lock_guard lock(handle_.state->mutex);
  const viewer::ViewerState& s = handle_.state->state;
  ScreenLook look;
  look.host_name = s.device_name;
  look.monitors = s.monitors;
  look.watched = s.current_monitor;
  // An absent status and an empty desktop name look the same to the script: the field keeps its
  // default.
  if (s.host_status && !s.host_status->desktop.empty()) look.desktop = s.host_status->desktop;
  look.installed = s.host_installed;
  return look;
}

std::optional<std::string> ViewerScriptSession::host_clipboard() {
  std::lock_guard lock(handle_.state->mutex);
  return handle_.state->state.remote_clipboard;
}

TripLook ViewerScriptSession::trips() {
  std::lock_guard lock(handle_.state->mutex);
  return trips_of(handle_.state->state);
}

RestartLook ViewerScriptSession::restart_look() {
  std::lock_guard lock(handle_.state->mutex);
  viewer::ViewerState& s = handle_.state->state;
  // The phase and the refusal are read under one lock, so they belong to the same moment. The
  // refusal is taken: the next call reports none unless a new one arrived.
  return {script_phase(s.phase), std::exchange(s.restart_refused, std::nullopt)};
}

FilesLook ViewerScriptSession::files() {
  std::lock_guard lock(handle_.state->mutex);
  const viewer::ViewerState& s = handle_.state->state;
  // Calls trips_of and not trips(), which would lock the mutex a second time.
  return {s.transfers, trips_of(s)};
}

ListingLook ViewerScriptSession::remote_listing() {
  std::lock_guard lock(handle_.state->mutex);
  const viewer::ViewerState& s = handle_.state->state;
  ListingLook look;
  look.pending = s.remote_listing_pending;
  // The listing is copied and stays in the state, so repeated calls can return the same one; its
  // request number tells listings apart.
  if (const auto& l = s.remote_listing) {
    look.listing = RemoteListing{l->request, l->path, l->entries, l->more, l->error};
  }
  return look;
}

SoundLook ViewerScriptSession::sound(bool take_problem) {
  std::lock_guard lock(handle_.state->mutex);
  viewer::ViewerState& s = handle_.state->state;
  SoundLook look;
  look.track_open = s.host_sound_available;
  look.confirmed_on = s.host_sound_on;
  look.pieces = s.sound_frames;
  look.peak = s.sound_level;
  // The problem is taken only when asked for and while the track is open; otherwise it stays in
  // the state for a later call.
  if (take_problem && look.track_open) look.problem = std::exchange(s.sound_problem, std::nullopt);
  return look;
}

RecordingLook ViewerScriptSession::recording() {
  std::lock_guard lock(handle_.state->mutex);
  viewer::ViewerState& s = handle_.state->state;
  RecordingLook look;
  look.under_way = s.recording_file.has_value();
  // While a file is being recorded, a waiting status is left alone. Once the file is gone, the
  // status is taken and reported as the outcome a single time.
  if (!look.under_way) {
    if (auto status = std::exchange(s.recording_status, std::nullopt)) {
      if (const auto* saved = std::get_if<viewer::recording_status::Saved>(&*status)) {
        look.outcome = recording::Saved{saved->path};
      } else {
        look.outcome = recording::Failed{std::get<viewer::recording_status::Failed>(*status).text};
      }
    }
  }
  return look;
}

// The callback runs with the mutex held, so it should be short and must not call the other looks
// of this session, which lock the same mutex.
void ViewerScriptSession::with_pointer(const std::function<void(const PointerLook&)>& use) {
  std::lock_guard lock(handle_.state->mutex);
  const viewer::ViewerState& s = handle_.state->state;
  PointerLook look;
  if (s.pointer) look.position = PointerLook::Position{s.pointer->x, s.pointer->y, s.pointer->by};
  if (s.pointer_shape) {
    const viewer::ViewerPointerShape& shape = *s.pointer_shape;
    look.shape =
        PointerLook::Shape{shape.width, shape.height, shape.hot_x, shape.hot_y, shape.rgba};
  }
  look.serial = s.pointer_shape_serial;
  use(look);
}

void ViewerScriptSession::with_picture(const std::function<void(const PictureLook*)>& use) {
  std::lock_guard lock(handle_.state->mutex);
  const auto& picture = handle_.state->state.picture;
  if (!picture) return use(nullptr);
  // The pixels live in this local vector and the look on the stack, so the pointer given to the
  // callback is good only during the call. The lock stays held throughout, as in with_pointer.
  const std::vector<std::uint8_t> rgba = core::viewer::picture_rgba(*picture);
  PictureLook look{picture->width, picture->height, rgba};
  use(&look);
}

StepResult run_script_session(const core::viewer::ViewerConfig& config, core::KnownDevices known,
                              std::uint32_t target, bool accept_joins,
                              const std::vector<ScriptLine>& lines, std::ostream& out,
                              bool time_strip) {
  out << fmt::format("conectando con {}\n", target) << std::flush;
  ViewerScriptSession session(core::viewer::start_viewer_session(config, [] {}));
  ScriptClock& clock = real_script_clock();
  ScriptContext context{session, clock, clock.now(), accept_joins, out, time_strip};
  // The outcome is kept rather than returned at once, because the wait for the session thread must
  // come first. Whether that wait succeeds does not change the outcome.
  StepResult outcome = drive_script(context, lines, [&](const std::string& key) {
    // A key that cannot be saved is not reported: the next run simply pins it again.
    core::remember_device_key(known, target, key);
  });
  (void)session.wait_for_thread();
  return outcome;
}

StepResult run_script(const Options& options, std::uint32_t target,
                      const std::filesystem::path& data_folder,
                      const std::filesystem::path& script_path) {
  // The script and the set-up are both checked before any session starts, so an unreadable file
  // fails without connecting.
  auto text = read_text_file(script_path);
  if (!text) return std::unexpected(text.error());
  auto setup = console_viewer_setup(options, target, data_folder);
  if (!setup) return std::unexpected(setup.error());
  return run_script_session(setup->config, std::move(setup->known), target, options.accept_joins,
                            script_lines(*text), std::cout, options.time_strip);
}

}  // namespace tarvix::desktop
