// The host's video pipelines: which screen captures and encoders run, and which technician
// receives which encoder's frames. Technicians who watch the same monitor with the same
// chroma and keep up share one encoder; one whose network falls clearly behind the group gets
// its own. The choice is a pure function over the technicians' wishes (`wanted_pipelines`);
// `host_update_peers` applies it to the running threads through their control records.
#pragma once

#include <chrono>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "core/host/host.hpp"
#include "core/video_pipeline.hpp"
#include "os/clock.hpp"

namespace tarvix::core::host {

struct HostState;

enum class PipelineKind : std::uint8_t { Shared, Own };

struct PipelineKey {
  PipelineKind kind = PipelineKind::Shared;
  std::uint64_t owner = 0;  // the technician's leg for Own; 0 for Shared
  std::size_t monitor = 0;
  bool i444 = false;
  auto operator<=>(const PipelineKey&) const = default;
};

inline PipelineKey shared_pipeline(std::size_t monitor, bool i444) {
  return {PipelineKind::Shared, 0, monitor, i444};
}
inline PipelineKey own_pipeline(std::uint64_t leg, std::size_t monitor, bool i444) {
  return {PipelineKind::Own, leg, monitor, i444};
}

// What the choice needs to know of one technician, in `viewers` order.
struct PipelineWish {
  bool watching = false;  // inside, with a video media line
  std::size_t monitor = 0;
  bool i444 = false;
  std::uint32_t max_kbps = 4000;
  std::uint32_t target_kbps = 0;  // its rate controller's target, whole kbit/s
  std::uint64_t leg = 0;
  bool on_shared = false;  // it receives its group's Shared pipeline now
};

// The pipeline each technician should receive (none when it does not watch).
std::vector<std::optional<PipelineKey>> wanted_pipelines(const std::vector<PipelineWish>& wishes);

// --- Running pipelines -----------------------------------------------------------------------

struct Pipeline {
  std::uint32_t id = 0;
  std::shared_ptr<EncoderControl> control;
  std::optional<EncoderStats> stats;
};

struct ScaleMemory {
  std::uint32_t kbps = 0;
  Instant since;
};

inline constexpr std::uint32_t kPipelineStartKbps = 4000;
inline constexpr auto kScaleGrowDelay = std::chrono::seconds(12);

// The remembered rate the picture may grow for: a lower target is taken at once, a higher one
// only once the remembered rate is more than 12 s old.
void remember_scale_rate(std::map<std::uint32_t, ScaleMemory>& memory, std::uint32_t id,
                         std::uint32_t target, Instant now);

// The video side of the host's state, kept by `host_update_peers`.
struct VideoState {
  std::shared_ptr<VideoSink> sink;  // the host's inbox, for the capture and encoder threads
  std::map<PipelineKey, Pipeline> pipelines;
  std::map<std::size_t, std::shared_ptr<FrameSlot>> captures;  // by monitor index
  std::uint32_t next_pipeline_id = 1;
  std::map<std::uint32_t, ScaleMemory> scale_memory;  // by pipeline id
};

// Stops every encoder and capture (shutdown).
void stop_all_pipelines(VideoState& video);
Pipeline* pipeline_by_id(VideoState& video, std::uint32_t id);

// --- On the host's state ---------------------------------------------------------------------

// Brings captures, encoders and their settings in line with what the technicians watch.
void host_update_peers(HostState& state, Instant now);
// The participant list to every technician inside and Guests to the owner; stops the sound
// sender when nobody inside listens any more.
void announce_participants(HostState& state);
// The technician's queued file-transfer messages, in order.
void send_file_messages(HostState& state, std::size_t index);
// A key frame from the pipeline the technician watches, if any.
void request_key_frame(HostState& state, std::size_t index);

// The inbox messages of the capture, encoder, file and sound threads.
void dispatch_media_message(HostState& state, HostInbox& message, Instant now);
// Pointer (every 33 ms) and clipboard (every 300 ms) while somebody is inside; when the next
// poll is due.
std::optional<Instant> poll_desktop(HostState& state, Instant now);
// The status to every technician inside that watches a pipeline.
void send_status(HostState& state, Instant now);

}  // namespace tarvix::core::host
