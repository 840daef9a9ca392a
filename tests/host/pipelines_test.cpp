/*
 * Feeds hand-made wishes to wanted_pipelines and compares the keys it returns, position by
 * position, with a table, then steps one remembered rate through invented times. Rates and times
 * are passed in as arguments, so no encoder runs and nothing waits. The numbers sit close to the
 * limits being checked, so changing a threshold in the code means recalculating them here.
 */
#include "core/host/pipelines.hpp"

#include <gtest/gtest.h>

namespace tarvix::core::host {
namespace {

using namespace std::chrono_literals;

// The default ceiling of 4000 puts the limit for keeping up at 3600; on_shared marks the wish as
// the present user of the shared encoder.
PipelineWish watcher(std::uint64_t leg, std::uint32_t target, std::size_t monitor = 0,
                     bool i444 = false, bool on_shared = false, std::uint32_t max_kbps = 4000) {
  PipelineWish w;
  w.watching = true;
  w.leg = leg;
  w.target_kbps = target;
  w.monitor = monitor;
  w.i444 = i444;
  w.on_shared = on_shared;
  w.max_kbps = max_kbps;
  return w;
}

TEST(PipelineAssignment, Table) {
  const auto S = [](std::size_t m, bool i444 = false) { return shared_pipeline(m, i444); };
  const auto O = [](std::uint64_t leg, std::size_t m, bool i444 = false) {
    return own_pipeline(leg, m, i444);
  };
  struct Case {
    const char* what;
    std::vector<PipelineWish> wishes;
    std::vector<std::optional<PipelineKey>> wanted;
  };
  PipelineWish idle;  // not watching
  idle.leg = 9;
  // The limit follows the group's ceiling: 0.9 of 1500 is 1350, so two wishes at 1400 share there,
  // though against 4000 both would be slow.
  const std::vector<Case> cases = {
      {"one technician, slow or not, is alone on its group's encoder", {watcher(1, 100)}, {S(0)}},
      {"two keeping up share one encoder", {watcher(1, 3800), watcher(2, 3700)}, {S(0), S(0)}},
      {"a slow one gets its own encoder", {watcher(1, 3800), watcher(2, 700)}, {S(0), O(2, 0)}},
      {"both slow: the faster leads on the shared encoder",
       {watcher(1, 700), watcher(2, 900)},
       {O(1, 0), S(0)}},
      {"incumbent keeps the lead with its 10 % bias (1000 + 101 > 1100)",
       {watcher(1, 1000, 0, false, true), watcher(2, 1100)},
       {S(0), O(2, 0)}},
      {"equal scores: the first in order stays leader",
       {watcher(1, 1000, 0, false, true), watcher(2, 1101)},
       {S(0), O(2, 0)}},
      {"a clearly better rate takes the lead",
       {watcher(1, 1000, 0, false, true), watcher(2, 1102)},
       {O(1, 0), S(0)}},
      {"other monitor and 4:4:4 are groups of their own",
       {watcher(1, 700), watcher(2, 3900, 1), watcher(3, 800, 0, true)},
       {S(0), S(1), S(0, true)}},
      {"not watching: no pipeline, and not counted in the group",
       {idle, watcher(2, 700)},
       {std::nullopt, S(0)}},
      {"the group's ceiling is the largest wish",
       {watcher(1, 1400, 0, false, false, 1500), watcher(2, 1400, 0, false, false, 1500)},
       {S(0), S(0)}},
      {"exactly 0.9 of the ceiling keeps up", {watcher(1, 3600), watcher(2, 3600)}, {S(0), S(0)}},
  };
  for (const Case& c : cases) EXPECT_EQ(wanted_pipelines(c.wishes), c.wanted) << c.what;
}

TEST(ScaleMemory, LowerRateAtOnceHigherOnlyAfterTwelveSeconds) {
  std::map<std::uint32_t, ScaleMemory> memory;
  const auto t0 = std::chrono::steady_clock::now();
  remember_scale_rate(memory, 1, 3000, t0);
  EXPECT_EQ(memory[1].kbps, 3000u);
  // The drop also restarts the wait, so the 12 s run from t0 + 1s and not from the first rate.
  remember_scale_rate(memory, 1, 800, t0 + 1s);
  EXPECT_EQ(memory[1].kbps, 800u);
  remember_scale_rate(memory, 1, 3000, t0 + 5s);
  EXPECT_EQ(memory[1].kbps, 800u);
  remember_scale_rate(memory, 1, 3000, t0 + 13s);  // exactly 12 s after 800 was set
  EXPECT_EQ(memory[1].kbps, 800u);
  remember_scale_rate(memory, 1, 3000, t0 + 13s + 1ms);
  EXPECT_EQ(memory[1].kbps, 3000u);
  // The accepted rise stamps its own time, from which the next rise is measured.
  EXPECT_EQ(memory[1].since, t0 + 13s + 1ms);
}

}  // namespace
}  // namespace tarvix::core::host
