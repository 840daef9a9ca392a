// The viewer's recording slot and sound player: records that live as long as the session,
// across its legs, owned by the thread body and by `run_viewer` and lent to every leg. The
// recording writes the received VP9 frames and Opus packets unchanged into a WebM file; the
// player decodes the sound for the speakers (opened by the short thread "altavoces") and, on
// request, a WAV capture.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/channel.hpp"
#include "core/media/opus.hpp"
#include "core/media/sound.hpp"
#include "core/media/wav.hpp"
#include "core/media/webm.hpp"
#include "core/viewer/viewer.hpp"

namespace tarvix::core::viewer {

// The recording slot: idle, or recording.
struct ViewerRecording {
  struct Active {
    std::optional<Recorder> recorder;  // created at the first key frame; it opens the file
    std::filesystem::path path;
    Instant since;
    bool waits_key = true;
    bool with_sound = false;  // the file gets a sound track
  };
  std::optional<Active> active;
  bool recording() const { return active.has_value(); }
};

// What the thread "altavoces" reports: the opened speakers or the error text.
using SoundStart = std::expected<std::unique_ptr<SoundOutput>, std::string>;

// Sound playback and capture of one session. Whoever drops it finishes a running WAV capture
// first (save_sound with no path).
struct SoundPlayer {
  bool on = false;
  std::optional<Receiver<SoundStart>> starting;
  std::unique_ptr<SoundOutput> sink;
  std::optional<OpusDecoder> decoder;
  struct WavCapture {
    std::filesystem::path path;
    WavWriter writer;
  };
  std::optional<WavCapture> wav;
  // The level accumulator: sum of squares and samples since the last published level.
  double level_sum = 0;
  std::uint64_t level_count = 0;
};

// Stops the running recording, if any (its outcome into the state's recording_status), then
// starts one into `path` when given; the state mirrors the slot.
void update_recording(ViewerRecording& slot, std::optional<std::filesystem::path> path,
                      const ViewerStatePtr& state);
// Tells the host (on "control") and the server (a started recording only) whether the session
// records now.
void announce_recording(ViewerLeg& leg);
// The technician's sound switch; the speakers open only with `play_sound`. Never repaints.
void switch_sound(SoundPlayer& player, bool on, bool play_sound, const ViewerStatePtr& state);
// Finishes a running WAV capture, then starts one into `path` when given.
void save_sound(SoundPlayer& player, std::optional<std::filesystem::path> path);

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
