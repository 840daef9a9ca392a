// Instants along one frame's road from the host's capture to the viewer's picture, for the
// latency benchmark: nothing is recorded unless a recorder is installed (a mark then costs
// one atomic load). A frame is known all along by its RTP timestamp, its capture time in
// 90 kHz ticks cut to 32 bits, which the host computes from the capture instant and the
// viewer reads from the packets.
#pragma once

#include <cstdint>

#include "os/clock.hpp"

namespace tarvix::core {

enum class FrameMark : std::uint8_t {
  captured,   // the capture thread's copy ended (the frame's captured_at)
  taken,      // the encoder thread took it from the newest-frame slot
  converted,  // scaled and converted to YUV
  encoded,    // VP9 packet ready, posted to the host
  written,    // the host handed it to the technician's session
  arrived,    // the viewer's session had its last packet
  decoded,    // the viewer decoded and converted it to RGBA
};

using FrameRecorder = void (*)(std::uint32_t ticks, FrameMark mark, Instant at);

// The RTP timestamp of a frame captured at `capture_us` on the process clock.
std::uint32_t frame_ticks(std::uint64_t capture_us);
// Installs the process's one recorder, or none (nullptr).
void set_frame_recorder(FrameRecorder recorder);
void mark_frame(std::uint32_t ticks, FrameMark mark, Instant at);

}  // namespace tarvix::core
