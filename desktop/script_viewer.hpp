// The script session over a real viewer session.
#pragma once

#include <iosfwd>

#include "core/enrolment.hpp"
#include "core/viewer/viewer.hpp"
#include "desktop/script_runner.hpp"
#include "desktop/script_session.hpp"

namespace tarvix::desktop {

class ViewerScriptSession final : public ScriptSession {
 public:
  explicit ViewerScriptSession(core::viewer::ViewerHandle handle) : handle_(std::move(handle)) {}

  void send(proto::ToHost message) override;
  void file_command(ScriptFileCommand command) override;
  void set_sound(bool on) override;
  void save_sound_to(std::optional<std::filesystem::path> path) override;
  void set_recording(std::optional<std::filesystem::path> path) override;
  void leave() override;

  ScriptPhase phase() override;
  std::optional<std::string> host_key() override;
  std::vector<ScriptJoin> take_join_requests() override;
  ScreenLook screen() override;
  std::optional<std::string> host_clipboard() override;
  TripLook trips() override;
  RestartLook restart_look() override;
  FilesLook files() override;
  ListingLook remote_listing() override;
  SoundLook sound(bool take_problem) override;
  RecordingLook recording() override;
  void with_pointer(const std::function<void(const PointerLook&)>& use) override;
  void with_picture(const std::function<void(const PictureLook*)>& use) override;

  // The session thread is detached: the process must not end while it still closes the
  // connection. Waits for it once Leave went out (briefly otherwise); whether it ended.
  bool wait_for_thread();

 private:
  core::viewer::ViewerHandle handle_;
  bool left_ = false;
};

// The round-trip figures of the session's last statistics.
TripLook trips_of(const core::viewer::ViewerState& state);

// The script phase of a viewer phase.
ScriptPhase script_phase(const core::viewer::ViewerPhase& phase);

// Starts the viewer session for the set-up and drives the script's lines on it, with the
// transcript on `out`; the host's key is remembered for `target` in `known`. With
// `time_strip` the computer draws the time-code strip into this technician's picture.
StepResult run_script_session(const core::viewer::ViewerConfig& config, core::KnownDevices known,
                              std::uint32_t target, bool accept_joins,
                              const std::vector<ScriptLine>& lines, std::ostream& out,
                              bool time_strip = false);

}  // namespace tarvix::desktop
