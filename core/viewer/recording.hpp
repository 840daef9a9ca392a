// The viewer's recording slot and sound player: both live as long as the session, across its
// legs. The recording writes received VP9 frames and Opus packets unchanged into a WebM file;
// the player decodes the sound, feeds the speakers (opened by the short thread "altavoces")
// and, on request, a WAV capture.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "core/opus.hpp"
#include "core/sound.hpp"
#include "core/sound_devices.hpp"
#include "core/wav.hpp"
#include "core/webm.hpp"

namespace tarvix::core::viewer {

// --- recording -----------------------------------------------------------------------------

// A recording in progress. The recorder keeps the path asked for, whether pictures wait for a
// key frame and whether the file gets a sound track; it creates its file at the first key frame.
struct ActiveRecording {
  Recorder recorder;
  std::chrono::steady_clock::time_point since;
};

// The session's recording slot: idle, or recording.
struct ViewerRecording {
  std::optional<ActiveRecording> active;

  bool recording() const { return active.has_value(); }
  // The WebM file exists (a key frame has come since the recording started).
  bool file_open() const { return active && active->recorder.writer.has_value(); }
  bool waits_key() const { return active && active->recorder.waiting_for_key; }
  const std::filesystem::path* path() const { return active ? &active->recorder.path : nullptr; }
};

// How a finished recording ended.
struct RecordingNoFile {};  // no key frame came: nothing was written
struct RecordingSaved {
  std::filesystem::path path;
};
struct RecordingFailed {
  std::string text;
};
using RecordingEnd = std::variant<RecordingNoFile, RecordingSaved, RecordingFailed>;

// Takes the running recording out of the slot (leaving it idle) and finishes its file, with its
// log line: "grabación guardada en {}" or "la grabación {} no se ha podido cerrar: {}". An idle
// slot gives nothing.
std::optional<RecordingEnd> finish_slot(ViewerRecording& slot);
// Starts recording into `path` ("se graba en {}"); the slot must be idle.
void begin_slot(ViewerRecording& slot, std::filesystem::path path, bool with_sound,
                std::chrono::steady_clock::time_point now);
// From now on pictures wait for a key frame again (a lost frame, a decoding error, a new leg).
void slot_wait_for_key(ViewerRecording& slot);
// While the file is not yet created, whether it will get a sound track.
void slot_set_sound_track(ViewerRecording& slot, bool with_sound);

// One received VP9 frame (undecoded) with its media time and the decoded picture's size;
// nothing to do while idle.
std::expected<void, std::string> slot_add_video(ViewerRecording& slot,
                                                std::span<const std::uint8_t> frame,
                                                std::uint64_t media_us,
                                                std::chrono::steady_clock::time_point arrival,
                                                std::uint32_t width, std::uint32_t height);
// One received Opus packet; nothing to do while idle.
std::expected<void, std::string> slot_add_sound(ViewerRecording& slot,
                                                std::span<const std::uint8_t> packet,
                                                std::uint64_t media_us,
                                                std::chrono::steady_clock::time_point arrival);

// --- sound ---------------------------------------------------------------------------------

// The one-shot report of the thread "altavoces": the opened output or the error text.
class SpeakerStart {
 public:
  // From the thread: false when nobody waits any more (the caller then drops the output).
  bool deliver(SoundOutputResult result);
  // From the thread, after delivering or failing to.
  void sender_gone();
  // From the session: drop the report, now or when it comes.
  void abandon();

  struct Pending {};
  struct Gone {};  // the thread ended without a report
  using Poll = std::variant<Pending, Gone, SoundOutputResult>;
  // Without waiting.
  Poll poll();

 private:
  std::mutex mutex_;
  std::optional<SoundOutputResult> result_;
  bool sender_gone_ = false;
  bool abandoned_ = false;
};

// The running sum of squares from which the sound level is published every 100 ms.
struct SoundLevel {
  double sum = 0;
  std::uint64_t count = 0;
};
inline constexpr std::uint64_t kSoundLevelSamples = 9600;

struct WavCapture {
  std::filesystem::path path;
  WavWriter writer;
};

// Sound playback and capture of one session. Dropping it finishes a running WAV capture (as
// save_sound with no path) and stops the speakers.
struct SoundPlayer {
  SoundPlayer() = default;
  explicit SoundPlayer(SoundDeviceOptions options) : output_options(std::move(options)) {}
  SoundPlayer(const SoundPlayer&) = delete;
  SoundPlayer& operator=(const SoundPlayer&) = delete;
  ~SoundPlayer();

  bool on = false;
  std::shared_ptr<SpeakerStart> starting;
  std::unique_ptr<SoundOutput> sink;
  std::optional<OpusDecoder> decoder;
  std::optional<WavCapture> wav;
  SoundLevel level;
  // How "altavoces" opens the speakers (the system's default output unless a test says).
  SoundDeviceOptions output_options;
};

// The part of switching the sound that needs no session state: `on`, and the speakers opened
// (when `play_sound`) or closed with the decoder freed.
void switch_speakers(SoundPlayer& player, bool on, bool play_sound);

// Finishes a running WAV capture ("sonido guardado en {}" or "{}: {}"), then starts one into
// `path` when given ("{}: {}" and no capture when the file or its header cannot be written).
void save_sound(SoundPlayer& player, const std::optional<std::filesystem::path>& path);

// What one Opus packet did, for the session state.
struct SoundPacketResult {
  bool decoded = false;                // false: the packet was dropped
  std::uint64_t frames = 0;            // whole 20 ms stereo frames decoded
  std::optional<float> level;          // a new root-mean-square level
  std::optional<std::string> problem;  // the speakers failed to open
};
// Decodes one packet (first rebuilding a lost one from its redundancy when it is not
// contiguous) into the speakers and the WAV capture, with the level. The player must be on.
SoundPacketResult play_sound_packet(SoundPlayer& player, std::span<const std::uint8_t> packet,
                                    bool contiguous);

}  // namespace tarvix::core::viewer
