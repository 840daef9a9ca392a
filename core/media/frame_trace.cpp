/*
 * Computes frame timestamps and forwards frame marks to a callback that can be swapped at run
 * time.
 */
#include "core/media/frame_trace.hpp"

#include <atomic>

namespace tarvix::core {
namespace {

std::atomic<FrameRecorder> recorder{nullptr};

}  // namespace

std::uint32_t frame_ticks(std::uint64_t capture_us) {
  // Multiplying before dividing keeps precision: 16667 us gives 150003 / 100 = 1500 ticks.
  return static_cast<std::uint32_t>(capture_us * 9 / 100);
}

void set_frame_recorder(FrameRecorder r) {
  recorder.store(r);
}

void mark_frame(std::uint32_t ticks, FrameMark mark, Instant at) {
  // One load serves both the test and the call, so a concurrent switch to nullptr cannot fall
  // between them.
  if (FrameRecorder r = recorder.load(std::memory_order_relaxed)) r(ticks, mark, at);
}

}  // namespace tarvix::core
