// The viewer's recording slot and sound player (records of viewer.hpp that live as long as
// the session): the parts that the session event handling calls as packets arrive. The
// operations on the technician's request (update_recording, announce_recording, switch_sound,
// save_sound) are declared in viewer.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "core/viewer/viewer.hpp"

namespace tarvix::core::viewer {

// The WebM file exists (a key frame has come since the recording started).
bool slot_file_open(const ViewerRecording& slot);
// From now on pictures wait for a key frame again (a lost frame, a decoding error, a new leg).
void slot_wait_for_key(ViewerRecording& slot);
// While the file is not yet created, whether it will get a sound track.
void slot_set_sound_track(ViewerRecording& slot, bool with_sound);

// One received VP9 frame (undecoded) with its media time and the decoded picture's size:
// skipped while the slot waits for a key frame; the first key frame creates the recorder,
// which opens the file. Nothing to do while idle.
std::expected<void, std::string> slot_add_video(ViewerRecording& slot,
                                                std::span<const std::uint8_t> frame,
                                                std::uint64_t media_us, Instant arrival,
                                                std::uint32_t width, std::uint32_t height);
// One received Opus packet; nothing to do while idle or before the file exists.
std::expected<void, std::string> slot_add_sound(ViewerRecording& slot,
                                                std::span<const std::uint8_t> packet,
                                                std::uint64_t media_us, Instant arrival);

// What one Opus packet did, for the session state.
struct SoundPacketResult {
  bool decoded = false;                // false: the packet was dropped
  std::uint64_t frames = 0;            // whole 20 ms stereo frames decoded
  std::optional<float> level;          // a new root-mean-square level (every 9600 samples)
  std::optional<std::string> problem;  // the speakers failed to open
};
inline constexpr std::uint64_t kSoundLevelSamples = 9600;

// Decodes one packet (first rebuilding a lost one from its redundancy when it is not
// contiguous) into the speakers and the WAV capture, and keeps the level; takes the speakers'
// report when it has come. Call it only while the player is on.
SoundPacketResult play_sound_packet(SoundPlayer& player, std::span<const std::uint8_t> packet,
                                    bool contiguous);

}  // namespace tarvix::core::viewer
