// The per-technician video rate controller: delay based, over the viewer's "feedback"
// reports. A pure state machine on instants the caller gives; no thread, lock or I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

#include "os/clock.hpp"

namespace tarvix::core {

struct DelaySample {
  Instant at;
  float delay_ms = 0;
};

// What the controller reads of one report; negative floats mean "none".
struct FeedbackInput {
  float wait_ms = -1;
  float trip_ms = -1;
  float kbps = -1;
  std::uint32_t frames = 0;
  std::uint32_t gaps = 0;
};

struct RateOutcome {
  enum class Kind { Unchanged, Decreased, Increased };
  Kind kind = Kind::Unchanged;
  std::uint32_t hold_ms = 0;  // with Decreased
  friend bool operator==(const RateOutcome&, const RateOutcome&) = default;
};

struct RateController {
  std::deque<DelaySample> window;  // sliding minimum of the last 60 s
  std::optional<Instant> hold_until;
  std::optional<Instant> last_decrease;
  float target_kbps = 0;
  float max_kbps = 0;
  std::uint32_t high_delay_streak = 0;
  std::uint32_t missing_count = 0;
  float best_kbps = 0;
  bool fast_start = true;
  bool had_sample = false;
};

RateController new_rate_controller(std::uint32_t wish_kbps);
RateOutcome rate_controller_step(RateController& controller, Instant now,
                                 const FeedbackInput& report, float measured_kbps, bool held_back);
void rate_set_max(RateController& controller, std::uint32_t wish_kbps);
// The target as the encoders take it: nearest whole kbit/s, halves away from zero,
// saturated to the unsigned 32-bit range.
std::uint32_t rate_target_whole_kbps(const RateController& controller);

}  // namespace tarvix::core
