#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "core/files/pacer.hpp"

namespace tarvix::core::files {
namespace {

using namespace std::chrono_literals;
const Instant t0 = Instant{} + std::chrono::hours(1);

TEST(FilePacer, FreshPacerWaitsFortyMillisecondsForItsFirstChunk) {
  FilePacer p(t0);
  EXPECT_FLOAT_EQ(p.send_rate(), 32768);
  EXPECT_EQ(p.chunk_size(), 1310u);
  EXPECT_NEAR(p.buffer_cap(1310), 6553.6, 1e-6);
  auto later = p.poll_send(t0, 0, 1310);
  ASSERT_TRUE(later);
  EXPECT_NEAR(std::chrono::duration<double>(*later - t0).count(), 1310.0 / 32768, 1e-6);

  FilePacer q(t0);
  EXPECT_FALSE(q.poll_send(t0 + 40ms, 0, 1310));
  EXPECT_NEAR(q.tokens(), 1310.72, 1e-3);
}

TEST(FilePacer, ChunkSizeAndCeiling) {
  FilePacer p(t0);
  p.set_ceiling(16777216);
  // Slow start: ten good samples of one second each take the rate up to its ceiling.
  for (int i = 1; i <= 10; ++i) {
    p.note_sent(static_cast<std::uint64_t>(p.rate()));
    p.add_rtt_sample(t0 + std::chrono::seconds(i), 10, true, false);
  }
  EXPECT_FLOAT_EQ(p.rate(), 16777216);
  EXPECT_EQ(p.chunk_size(), 16384u);  // 671088 capped
  p.set_ceiling(1048576);
  EXPECT_FLOAT_EQ(p.rate(), 1048576);
  FilePacer low(t0);
  low.set_floor(4096);
  // 10000 B/s gives 400, raised to 1024: reach it through a deep decrease.
  low.add_rtt_sample(t0 + 1s, 10, true, false);
  low.add_rtt_sample(t0 + 2s, 1000, true, false);  // q far above 250, delivered 0: halve
  EXPECT_FLOAT_EQ(low.rate(), 8192);
  EXPECT_EQ(low.chunk_size(), 1024u);
}

TEST(FilePacer, IdleJitterIsTheNinetiethPercentileSpread) {
  FilePacer p(t0);
  for (float r : {10.f, 12.f, 50.f, 11.f}) p.add_rtt_sample(t0, r, false, true);
  EXPECT_FLOAT_EQ(p.idle_jitter(), 0);
  p.add_rtt_sample(t0, 13, false, true);
  EXPECT_FLOAT_EQ(p.idle_jitter(), 3);
  FilePacer wide(t0);
  for (float r : {1.f, 2.f, 3.f, 900.f, 900.f}) wide.add_rtt_sample(t0, r, false, true);
  EXPECT_FLOAT_EQ(wide.idle_jitter(), 200);
  FilePacer many(t0);
  for (int i = 0; i < 130; ++i) many.add_rtt_sample(t0, i < 10 ? 500.f : 5.f, false, true);
  EXPECT_FLOAT_EQ(many.idle_jitter(), 0);  // the ten old samples of 500 ms have left the ring
}

// A pacer at rate 1200000 B/s (1200000 / rate = 1 ms) with min_rtt 10 ms, after slow start
// has ended: q = sample - 10 - 1.
FilePacer at_known_rate() {
  FilePacer p(t0);
  p.add_rtt_sample(t0 + 1s, 10, false, false);
  Instant t = t0 + 1s;
  while (p.rate() < 3000000) {
    t += 1s;
    p.note_sent(static_cast<std::uint64_t>(p.rate()));
    p.add_rtt_sample(t, 10, true, false);
  }
  t += 1s;
  p.note_sent(100'000'000);               // delivered well above the rate
  p.add_rtt_sample(t, 300, true, false);  // q > 250: halve, no longer slow start
  EXPECT_FALSE(p.slow_start());
  p.set_ceiling(1200000);
  p.set_ceiling(16777216);
  return p;
}

TEST(FilePacer, DecreaseAndIncreaseThresholds) {
  FilePacer base = at_known_rate();
  ASSERT_FLOAT_EQ(base.rate(), 1200000);
  const float r = base.rate();
  const Instant t = t0 + 100s;
  struct Case {
    double q;
    double delivered_share;  // of the rate
    double expected_factor;
  };
  for (const Case c : {Case{40.0, 1.0, 1.0}, Case{40.1, 1.0, 0.7}, Case{15.0, 1.0, 1.0},
                       Case{14.9, 1.0, std::pow(1.2, 1.0)}, Case{14.9, 0.69, 1.0},
                       Case{300, 1.0, 0.5}, Case{100, 0.25, 0.35}, Case{20, 1.0, 1.0}}) {
    FilePacer p = base;
    // A second of sending, so secs is 1.
    p.add_rtt_sample(t - 1s, 10, false, false);
    p.note_sent(static_cast<std::uint64_t>(c.delivered_share * r));
    p.add_rtt_sample(t, static_cast<float>(11 + c.q), true, false);
    EXPECT_NEAR(p.rate(), r * c.expected_factor, r * 1e-4) << "q " << c.q;
  }
}

TEST(FilePacer, DecreasesAreHeldForTwoSmallestRoundTripsAtLeastHalfASecond) {
  for (auto [min_rtt, gap, second_applies] :
       {std::tuple{100.f, 400ms, false}, std::tuple{100.f, 501ms, true},
        std::tuple{400.f, 700ms, false}, std::tuple{400.f, 801ms, true}}) {
    FilePacer p(t0);
    p.add_rtt_sample(t0 + 1s, min_rtt, false, false);
    p.add_rtt_sample(t0 + 2s, min_rtt + 1000, true, false);
    const float after_first = p.rate();
    p.add_rtt_sample(t0 + 2s + gap, min_rtt + 1000, true, false);
    EXPECT_EQ(p.rate() < after_first, second_applies) << min_rtt << " " << gap.count();
  }
}

TEST(FilePacer, SlowStartGrowthPerElapsedTime) {
  struct Case {
    std::chrono::milliseconds gap;
    double factor;
  };
  for (const Case c :
       {Case{500ms, std::sqrt(3.0)}, Case{3000ms, 3.0}, Case{10ms, std::pow(3.0, 0.05)}}) {
    FilePacer p(t0);
    p.add_rtt_sample(t0 + 1s, 10, false, false);
    const double secs = std::clamp(std::chrono::duration<double>(c.gap).count(), 0.05, 1.0);
    p.note_sent(static_cast<std::uint64_t>(32768 * secs) + 1);
    p.add_rtt_sample(t0 + 1s + c.gap, 10, true, false);
    EXPECT_NEAR(p.rate(), 32768 * c.factor, 0.05) << c.gap.count();
  }
  FilePacer after = at_known_rate();
  const float r = after.rate();
  after.add_rtt_sample(t0 + 100s, 10, false, false);
  after.note_sent(static_cast<std::uint64_t>(r));
  after.add_rtt_sample(t0 + 100s + 500ms, 10, true, false);
  EXPECT_NEAR(after.rate(), r * std::sqrt(1.2), 1);
}

TEST(FilePacer, TokenBucketWaitsAndSendsAtTheBoundary) {
  FilePacer p(t0);
  ASSERT_FALSE(p.poll_send(t0 + 40ms, 0, 1310));
  p.note_sent(1310);
  EXPECT_NEAR(p.tokens(), 0.72, 1e-3);
  // next_len = tokens + 1 goes at once.
  FilePacer q(t0);
  q.poll_send(t0 + 10ms, 0, 100);  // 327.68 tokens, sent
  q.note_sent(100);                // 227.68 left
  EXPECT_FALSE(q.poll_send(t0 + 10ms, 0, 228));
  // A wait computed below 0.5 ms is raised to it.
  FilePacer w(t0);
  w.poll_send(t0 + 10ms, 0, 1);
  w.note_sent(1);  // 326.68 tokens
  auto later = w.poll_send(t0 + 10ms, 0, 328);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later - (t0 + 10ms), std::chrono::microseconds(500));
}

TEST(FilePacer, BufferCapHoldsChunksBackAndMarksTheInterval) {
  FilePacer p(t0);
  const Instant t = t0 + 50ms;
  // Cap 6553.6: 5244 + 1310 = 6554 is just above it.
  auto later = p.poll_send(t, 5244, 1310);
  ASSERT_TRUE(later);
  EXPECT_EQ(*later, t + 5ms);
  EXPECT_TRUE(p.cap_limited());
  EXPECT_FALSE(p.poll_send(t, 5243, 1310));
}

TEST(FilePacer, DeliverySamplesPausesAndCollapse) {
  FilePacer p(t0);
  p.set_ceiling(16777216);
  // Raise the rate so that samples above 256 KiB/s can be measured.
  for (int i = 1; i <= 4; ++i) {
    p.note_sent(static_cast<std::uint64_t>(p.rate()));
    p.add_rtt_sample(t0 + std::chrono::seconds(i), 200, true, false);
  }
  const float rate = p.rate();
  ASSERT_GT(rate, 262144 * 2);
  Instant t = t0 + 5s;
  p.poll_send(t, 0, 0);  // a pause of more than 1 s: fresh interval
  // Three intervals of min_rtt (200 ms) delivering 120 kB each (600 kB/s).
  for (int i = 0; i < 3; ++i) {
    p.note_sent(120000);
    t += 200ms;
    p.poll_send(t, 0, 0);
  }
  ASSERT_EQ(p.delivery().size(), 3u);
  EXPECT_NEAR(p.delivery().back().rate, 600000, 1);
  EXPECT_NEAR(p.send_rate(), std::max(4096.f, std::min(rate, 1.3f * 600000)), 1);
  // A cap-limited interval that delivers less than 70 % of the previous one: rate * 0.7.
  p.poll_send(t + 1ms, 1048576, 1000);
  EXPECT_TRUE(p.cap_limited());
  p.note_sent(60000);
  t += 200ms;
  p.poll_send(t, 0, 0);
  EXPECT_NEAR(p.rate(), rate * 0.7f, 1);
  EXPECT_FALSE(p.slow_start());
  EXPECT_TRUE(p.delivery().back().cap_limited);
  EXPECT_NEAR(p.delivery_estimate(), 300000, 1);
  // Exactly 1 s between polls keeps the samples; a nanosecond more discards them.
  p.poll_send(t + 1s, 0, 0);
  EXPECT_FALSE(p.delivery().empty());
  const Instant last = t + 1s;
  p.poll_send(last + 1s + std::chrono::nanoseconds(1), 0, 0);
  EXPECT_TRUE(p.delivery().empty());
}

TEST(FilePacer, SmallestRoundTripOfTheLastTwoMinutes) {
  // Each sample in turn, and the smallest of the last 120 s right after it (an entry exactly
  // 120 s old still counts).
  struct Case {
    std::chrono::microseconds at;
    float rtt;
    float least;
  };
  const Case cases[] = {
      {0s, 10, 10},           {1s, 30, 10},         {60s, 20, 10},      {100s, 25, 10},
      {120s, 40, 10},         {120s + 1ms, 50, 20}, {181s, 45, 25},     {230s, 100, 40},
      {240s + 500us, 60, 45}, {301s + 1ms, 70, 60}, {301s + 2ms, 5, 5},
  };
  FilePacer p(t0);
  for (const auto& c : cases) {
    p.add_rtt_sample(t0 + c.at, c.rtt, false, false);
    EXPECT_FLOAT_EQ(p.min_rtt(), c.least) << "after the sample at " << c.at.count() << " us";
  }
}

TEST(FilePacer, IgnoresBadSamples) {
  FilePacer p(t0);
  for (float bad : {0.f, -3.f, std::nanf("")}) p.add_rtt_sample(t0 + 1s, bad, true, true);
  EXPECT_FLOAT_EQ(p.min_rtt(), 0);
  EXPECT_FLOAT_EQ(p.idle_jitter(), 0);
  EXPECT_FLOAT_EQ(p.rate(), 32768);
}

}  // namespace
}  // namespace tarvix::core::files
