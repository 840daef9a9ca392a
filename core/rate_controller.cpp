/*
 * Turns each feedback report into one step of a video rate target in kbit/s. A step estimates
 * queueing delay against the smallest recent wait, lowers the target on delay, loss or missing
 * measurements, and otherwise may raise it. A decrease starts a hold that blocks further
 * decreases, and increases stay out for two seconds after it. The whole state is in the
 * RateController passed in, so calls on one controller must not overlap and their instants must
 * not run backwards.
 */
#include "core/rate_controller.hpp"

#include <algorithm>
#include <cmath>

#include "proto/num.hpp"

namespace tarvix::core {
namespace {

using std::chrono::duration;

float clampf(float v, float lo, float hi) {
  return std::min(std::max(v, lo), hi);
}

}  // namespace

RateController new_rate_controller(std::uint32_t wish_kbps) {
  RateController c;
  c.max_kbps = std::max(static_cast<float>(wish_kbps), 150.0f);
  c.target_kbps = std::min(c.max_kbps, 1500.0f);
  return c;
}

RateOutcome rate_controller_step(RateController& c, Instant now, const FeedbackInput& report,
                                 float measured_kbps, bool held_back) {
  const std::uint32_t g = c.had_sample ? 4 : 6;
  const bool has_wait = report.wait_ms >= 0.0f;
  const bool has_trip = report.trip_ms >= 0.0f;
  const bool has_kbps = report.kbps >= 0.0f;
  const auto loss_test = [&] {
    float frames = static_cast<float>(report.frames), gaps = static_cast<float>(report.gaps);
    // With 100 frames, 6 gaps count as loss and 5 do not; with no frames at all, a single gap
    // does.
    return gaps > 0.05f * std::max(frames, gaps);
  };
  const bool holding = c.hold_until && now < *c.hold_until;
  float q = 0.0f;
  bool valid = false;
  bool loss = false;
  if (has_wait) {
    const bool had = c.had_sample;
    c.had_sample = true;
    c.missing_count = 0;
    // Old samples leave at the front, then those not below the new one leave at the back. Delays
    // thus rise from front to back and the front is the minimum: 30, 50, 70 and a new 45 leave 30,
    // 45.
    while (!c.window.empty() && now - c.window.front().at > std::chrono::seconds(60))
      c.window.pop_front();
    while (!c.window.empty() && c.window.back().delay_ms >= report.wait_ms) c.window.pop_back();
    c.window.push_back({now, report.wait_ms});
    float base = c.window.front().delay_ms;
    // Keeps the base between the trip time and 40 ms above it, so a lasting queue cannot become
    // the norm. Trip 20 and window minimum 90 give base 60, and a wait of 130 gives q = 70.
    if (has_trip) base = std::min(report.trip_ms + 40.0f, std::max(report.trip_ms, base));
    q = report.wait_ms - base;
    valid = true;
    if (had) loss = loss_test();
  } else if (report.gaps != 0 && c.had_sample) {
    loss = loss_test();
  } else {
    if (measured_kbps > 20.0f && !holding) {
      c.missing_count += 1;
      if (c.missing_count < g) return {};
      q = 1500.0f;
      valid = true;
    } else {
      c.missing_count = 0;
      return {};
    }
  }
  c.high_delay_streak = valid && q > 60.0f ? c.high_delay_streak + 1 : 0;
  const bool decrease = c.high_delay_streak >= 2 || loss || c.missing_count >= g;
  if (decrease) {
    // The streak survives this return, so the first step after the hold can decrease at once.
    if (holding) return {};
    if (!valid) q = 0.0f;
    float v = held_back ? c.target_kbps : measured_kbps;
    // Target 2000 and measured 1000 give 1340 here; without a reported rate and with q = 100, the
    // new target is 1005.
    v = clampf(v, 0.67f * c.target_kbps, c.target_kbps);
    if (has_kbps && (held_back || measured_kbps >= 0.6f * c.target_kbps)) {
      v = clampf(0.85f * report.kbps, 0.3f * v, 0.9f * v);
    } else {
      v = q <= 400.0f ? v * 0.75f : v * 0.5f;
    }
    c.target_kbps = std::max(v, 150.0f);
    c.best_kbps = c.target_kbps;
    c.fast_start = false;
    c.high_delay_streak = 0;
    c.missing_count = 0;
    const float hold = q > 60.0f ? std::min(q, 1500.0f) : 0.0f;
    c.last_decrease = now;
    c.hold_until = now + std::chrono::seconds(1) +
                   std::chrono::duration_cast<Instant::duration>(duration<float, std::milli>(hold));
    return {RateOutcome::Kind::Decreased, proto::saturating_cast<std::uint32_t>(hold)};
  }
  if (!valid || q > 25.0f) return {};
  if (c.last_decrease && now - *c.last_decrease < std::chrono::seconds(2)) return {};
  const float delivered = has_kbps ? report.kbps : measured_kbps;
  c.best_kbps = std::max(c.best_kbps, delivered);
  // Growth stops at 1.2 times the best delivered rate, though never below 1500 unless the maximum
  // is lower.
  const float ceiling = std::min(c.max_kbps, std::max(1.2f * c.best_kbps, 1500.0f));
  if (c.target_kbps >= ceiling) return {};
  float next;
  if (!held_back && measured_kbps < 0.6f * c.target_kbps)
    next = c.target_kbps * 1.01f;
  else if (c.fast_start)
    next = c.target_kbps * 1.3f;
  else
    next = c.target_kbps * 1.05f + 10.0f;
  c.target_kbps = std::min(next, ceiling);
  return {RateOutcome::Kind::Increased, 0};
}

void rate_set_max(RateController& c, std::uint32_t wish_kbps) {
  const float m = std::max(static_cast<float>(wish_kbps), 150.0f);
  if (m > c.max_kbps && c.target_kbps >= c.max_kbps && !c.fast_start)
    c.target_kbps = std::min(m, std::max(1.2f * c.best_kbps, 1500.0f));
  c.max_kbps = m;
  c.target_kbps = std::min(c.target_kbps, m);
}

std::uint32_t rate_target_whole_kbps(const RateController& c) {
  return proto::saturating_cast<std::uint32_t>(std::round(c.target_kbps));
}

}  // namespace tarvix::core
