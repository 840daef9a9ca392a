// Session recordings: VP9 frames and Opus packets written unchanged into a WebM file by an
// EBML writer of our own whose layout is fixed byte by byte.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/buffered_file.hpp"
#include "os/clock.hpp"

namespace tarvix::core {

inline constexpr std::string_view kWebmApp = "Tarvix 0.1.14";
inline constexpr std::size_t kWebmWriteBuffer = 1048576;
inline constexpr std::size_t kWebmReserved = 96;  // reserved for the SeekHead

struct WebmCue {
  std::uint64_t time_ms = 0;
  std::uint64_t position = 0;  // relative to the Segment's data
};

struct WebmWriter {
  std::optional<std::uint64_t> last_sound_block_ms;
  BufferedFile file;
  std::vector<WebmCue> cues;
  std::optional<std::vector<std::uint8_t>> cluster;
  std::uint64_t cluster_start_ms = 0;
  bool cluster_cued = false;
  std::uint64_t segment_data_start = 0;
  std::uint64_t segment_size_at = 0;
  std::uint64_t seek_head_at = 0;
  std::uint64_t info_at = 0;
  std::uint64_t tracks_at = 0;
  std::uint64_t duration_at = 0;
  std::optional<std::uint64_t> last_video_block_ms;
  bool has_sound = false;
};

// The header bytes for a new file: EBML header, Segment of unknown size, the reserved Void,
// Info and Tracks. `unix_seconds` is the creation time for DateUTC.
struct WebmHeader {
  std::vector<std::uint8_t> bytes;
  std::uint64_t segment_size_at, segment_data_start, info_at, tracks_at, duration_at;
};
WebmHeader webm_header_bytes(std::uint32_t width, std::uint32_t height, std::string_view app,
                             std::int64_t unix_seconds, bool has_sound);
// Writes the header into the file and returns the writer.
std::expected<WebmWriter, std::string> webm_start(BufferedFile file, std::uint32_t width,
                                                  std::uint32_t height, std::string_view app,
                                                  std::int64_t unix_seconds, bool has_sound);
// Adds one SimpleBlock, opening a new cluster where needed; returns the block's time as used.
std::expected<std::uint64_t, std::string> webm_add_block(WebmWriter& w, std::uint8_t track,
                                                         std::span<const std::uint8_t> data,
                                                         std::uint64_t time_ms, bool key, bool cue);
// Writes the open cluster out (and its cue point when it has one).
std::expected<void, std::string> webm_flush_cluster(WebmWriter& w);

// Whether a VP9 frame is a key frame (from its first byte).
bool vp9_is_key_frame(std::span<const std::uint8_t> frame);

struct Recorder {
  bool sound_synced = false;
  std::uint64_t sound_base_us = 0;
  std::uint64_t sound_base_ms = 0;
  std::optional<WebmWriter> writer;
  std::filesystem::path path;
  struct QueuedSound {
    std::uint64_t time_ms;
    std::vector<std::uint8_t> data;
  };
  std::deque<QueuedSound> sound_queue;
  Instant started;
  std::optional<Instant> last_video_at;
  std::uint64_t last_video_media_ms = 0;
  std::uint64_t last_video_ms = 0;
  bool waiting_for_key = true;
  bool record_sound = false;
};

Recorder new_recorder(std::filesystem::path path, bool record_sound);
// Every received video frame, undecoded; width and height of the decoded picture.
std::expected<void, std::string> recording_add_video(Recorder& r,
                                                     std::span<const std::uint8_t> frame,
                                                     std::uint64_t media_us, Instant arrival,
                                                     std::uint32_t width, std::uint32_t height);
// Every received sound packet while recording.
std::expected<void, std::string> recording_add_sound(Recorder& r,
                                                     std::span<const std::uint8_t> packet,
                                                     std::uint64_t media_us, Instant arrival);
// Finishes the file: the path, nothing when no file was created, or the error.
std::expected<std::optional<std::filesystem::path>, std::string> finish_recording(Recorder&& r);

}  // namespace tarvix::core
