// The viewer's recording slot and sound player (placeholder until the recording and sound
// work lands: the records and the operations the session calls, without media).
#pragma once

#include <filesystem>
#include <optional>

#include "core/viewer/viewer.hpp"

namespace tarvix::core::viewer {

struct ViewerRecording {
  struct Active {
    std::filesystem::path path;
    bool waits_key = true;
  };
  std::optional<Active> active;
  bool recording() const { return active.has_value(); }
};

struct SoundPlayer {
  bool on = false;
};

void slot_wait_for_key(ViewerRecording& slot);
void update_recording(ViewerRecording& slot, std::optional<std::filesystem::path> path,
                      const ViewerStatePtr& state);
void announce_recording(ViewerLeg& leg);
void switch_sound(SoundPlayer& player, bool on, bool play_sound, const ViewerStatePtr& state);
void save_sound(SoundPlayer& player, const std::optional<std::filesystem::path>& path);

}  // namespace tarvix::core::viewer
