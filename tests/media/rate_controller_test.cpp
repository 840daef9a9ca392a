#include "core/rate_controller.hpp"

#include <gtest/gtest.h>

namespace tarvix::core {
namespace {

using namespace std::chrono_literals;
using Kind = RateOutcome::Kind;

struct Feed {
  RateController c = new_rate_controller(4000);
  Instant now = Instant{} + 1000s;
  RateOutcome step(FeedbackInput in, float measured, bool held = false,
                   std::chrono::milliseconds after = 500ms) {
    now += after;
    return rate_controller_step(c, now, in, measured, held);
  }
};

FeedbackInput wait(float w, float trip = -1, float kbps = -1, std::uint32_t frames = 15,
                   std::uint32_t gaps = 0) {
  return {w, trip, kbps, frames, gaps};
}
FeedbackInput none(std::uint32_t gaps = 0) {
  return {-1, -1, -1, 15, gaps};
}

TEST(RateController, CreationClampsTheWish) {
  RateController a = new_rate_controller(4000);
  EXPECT_EQ(a.target_kbps, 1500.0f);
  EXPECT_EQ(a.max_kbps, 4000.0f);
  RateController b = new_rate_controller(100);
  EXPECT_EQ(b.target_kbps, 150.0f);
  EXPECT_EQ(b.max_kbps, 150.0f);
}

TEST(RateController, TwoHighDelaysInARowDecreaseByAQuarter) {
  Feed f;
  // The first sample is its own base; no loss test on it whatever the gaps.
  EXPECT_EQ(f.step(wait(10, -1, -1, 10, 10), 1400), (RateOutcome{Kind::Increased, 0}));
  EXPECT_EQ(f.c.target_kbps, 1.2f * 1400.0f);  // the probing ceiling 1.2 × best
  float before = f.c.target_kbps;
  EXPECT_EQ(f.step(wait(210), 1800), (RateOutcome{}));  // q = 200 starts the streak
  EXPECT_EQ(f.c.high_delay_streak, 1u);
  RateOutcome r = f.step(wait(210), 1800);
  EXPECT_EQ(r, (RateOutcome{Kind::Decreased, 200}));
  // v = clamp(1800, 0.67·t, t) = t; × 0.75
  EXPECT_EQ(f.c.target_kbps, before * 0.75f);
  EXPECT_EQ(f.c.best_kbps, f.c.target_kbps);
  EXPECT_FALSE(f.c.fast_start);
  // Within the hold (1 s + 200 ms) no decrease; within 2 s no increase.
  EXPECT_EQ(f.step(wait(10), 1000), (RateOutcome{}));
  EXPECT_EQ(f.step(wait(10), 1000, false, 1000ms), (RateOutcome{}));
  float t = f.c.target_kbps;
  EXPECT_EQ(f.step(wait(10), 1000, false, 600ms), (RateOutcome{Kind::Increased, 0}));
  // measured 1000 ≥ 0.6 × t, no fast start: × 1.05 + 10, under the ceiling of 1500
  EXPECT_EQ(f.c.target_kbps, std::min(t * 1.05f + 10.0f, 1500.0f));
}

TEST(RateController, ReceiverRateBoundsTheDecrease) {
  Feed f;
  f.step(wait(0), 1500);
  f.c.target_kbps = 1000;
  f.step(wait(100, -1, 100), 900);
  EXPECT_EQ(f.step(wait(100, -1, 100), 900).kind, Kind::Decreased);
  // v = clamp(900, 670, 1000) = 900; 0.85 × 100 = 85 lies below 0.3 × 900 = 270: 270
  EXPECT_EQ(f.c.target_kbps, 270.0f);
}

TEST(RateController, TripBandsTheBase) {
  Feed f;
  f.step(wait(5), 1500);  // window minimum 5
  f.step(wait(50, 20), 1500);
  // base = clamp(5, 20, 60) = 20: q = 30, above 25: no increase
  EXPECT_EQ(f.c.high_delay_streak, 0u);
  EXPECT_EQ(f.step(wait(50, 20), 1500).kind, Kind::Unchanged);  // q = 30 again: no increase
  Feed g;
  g.step(wait(5), 1500);
  g.step(wait(200, 100), 1500);  // base = min(140, max(100, 5)) = 100: q = 100
  EXPECT_EQ(g.c.high_delay_streak, 1u);
  g.step(wait(300, 200), 1500);          // base = max(200, 5) = 200 → q = 100
  EXPECT_EQ(g.c.high_delay_streak, 0u);  // decreased, streak reset
  EXPECT_FALSE(g.c.fast_start);
}

TEST(RateController, LossIsMoreThanFivePercent) {
  for (auto [gaps, loss] : std::vector<std::pair<std::uint32_t, bool>>{{5, false}, {6, true}}) {
    Feed f;
    f.step(wait(10), 1500);
    RateOutcome r = f.step(wait(10, -1, -1, 100, gaps), 1500, false, 3000ms);
    EXPECT_EQ(r.kind == Kind::Decreased, loss) << gaps;
    if (loss) {
      EXPECT_EQ(r.hold_ms, 0u);
    }
  }
  // Without a sample but with gaps after one: the loss test alone.
  Feed f;
  f.step(wait(10), 1500);
  EXPECT_EQ(f.step(none(10), 1500).kind, Kind::Decreased);
}

TEST(RateController, MissingReportsWhileSendingDecreaseAsDeepCongestion) {
  for (bool had : {true, false}) {
    Feed f;
    if (had) f.step(wait(10), 1500);
    std::uint32_t g = had ? 4 : 6;
    float t = f.c.target_kbps;
    for (std::uint32_t i = 1; i < g; ++i) EXPECT_EQ(f.step(none(), 100).kind, Kind::Unchanged);
    RateOutcome r = f.step(none(), 100);
    EXPECT_EQ(r, (RateOutcome{Kind::Decreased, 1500}));
    // v = clamp(100, 0.67·t, t) = 0.67·t; × 0.5
    EXPECT_EQ(f.c.target_kbps, std::max(0.67f * t * 0.5f, 150.0f));
    // The hold (2.5 s) resets the count instead of counting.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(f.step(none(), 100).kind, Kind::Unchanged);
    EXPECT_EQ(f.c.missing_count, 0u);
  }
  Feed quiet;
  for (int i = 0; i < 10; ++i) EXPECT_EQ(quiet.step(none(), 20).kind, Kind::Unchanged);
  EXPECT_EQ(quiet.c.missing_count, 0u);
}

TEST(RateController, DecreaseNeverGoesBelowTheFloor) {
  Feed f;
  f.c = new_rate_controller(160);
  f.step(wait(0), 100);
  f.step(wait(900), 100);
  EXPECT_EQ(f.step(wait(900), 100).kind, Kind::Decreased);
  EXPECT_EQ(f.c.target_kbps, 150.0f);
}

TEST(RateController, IncreasesStopAtTheCeilings) {
  Feed f;
  f.c = new_rate_controller(1600);
  for (int i = 0; i < 10; ++i) f.step(wait(1), 1600);
  EXPECT_EQ(f.c.target_kbps, 1600.0f);
  // Application limited: × 1.01 only.
  Feed g;
  g.step(wait(1), 100);
  EXPECT_EQ(g.c.target_kbps, 1500.0f * 1.01f > 1500.0f ? 1500.0f : 1500.0f * 1.01f);
  // Best delivered above 1500: ceiling 1.2 × best.
  Feed h;
  h.step(wait(1, -1, 2000), 2000);
  EXPECT_EQ(h.c.target_kbps, 1500.0f * 1.3f);  // fast start, under 2400
  h.step(wait(1, -1, 2000), 2000);
  EXPECT_EQ(h.c.target_kbps, 1.2f * 2000.0f);  // min(2535, 1.2 × 2000)
}

TEST(RateController, NewCeilings) {
  Feed f;
  rate_set_max(f.c, 1000);
  EXPECT_EQ(f.c.target_kbps, 1000.0f);
  EXPECT_EQ(f.c.max_kbps, 1000.0f);
  // Outside fast start at the old ceiling, a higher wish jumps.
  f.c.fast_start = false;
  f.c.best_kbps = 2000;
  rate_set_max(f.c, 5000);
  EXPECT_EQ(f.c.target_kbps, 2400.0f);
  rate_set_max(f.c, 10);
  EXPECT_EQ(f.c.max_kbps, 150.0f);
  EXPECT_EQ(rate_target_whole_kbps(f.c), 150u);
  f.c.target_kbps = 1234.5f;
  EXPECT_EQ(rate_target_whole_kbps(f.c), 1235u);
}

TEST(RateController, WindowKeepsTheMinimumOfSixtySeconds) {
  Feed f;
  f.step(wait(5), 1500);
  f.step(wait(30), 1500, false, 60000ms);  // exactly 60 s after: still kept
  EXPECT_EQ(f.c.window.front().delay_ms, 5.0f);
  f.step(wait(30), 1500, false, 1ms);  // now past 60 s: dropped
  EXPECT_EQ(f.c.window.front().delay_ms, 30.0f);
  EXPECT_EQ(f.c.window.size(), 1u);
}

}  // namespace
}  // namespace tarvix::core
