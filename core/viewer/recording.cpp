// Placeholder of the recording and sound operations: they keep the flags the session reads.
#include "core/viewer/recording.hpp"

namespace tarvix::core::viewer {

void slot_wait_for_key(ViewerRecording& slot) {
  if (slot.active) slot.active->waits_key = true;
}

void update_recording(ViewerRecording& slot, std::optional<std::filesystem::path> path,
                      const ViewerStatePtr& state) {
  slot.active.reset();
  if (path) slot.active = ViewerRecording::Active{*path, true};
  std::lock_guard lock(state->mutex);
  state->state.recording_file = path;
}

void announce_recording(ViewerLeg& leg) {
  if (leg.control_channel) send_control(leg, proto::to_host::Recording{leg.recorder->recording()});
}

void switch_sound(SoundPlayer& player, bool on, bool, const ViewerStatePtr& state) {
  player.on = on;
  std::lock_guard lock(state->mutex);
  state->state.sound_on = on;
  if (!on) state->state.host_sound_on = false;
}

void save_sound(SoundPlayer&, const std::optional<std::filesystem::path>&) {}

}  // namespace tarvix::core::viewer
