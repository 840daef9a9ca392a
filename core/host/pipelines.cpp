#include "core/host/pipelines.hpp"

#include <limits>
#include <utility>

namespace tarvix::core::host {

namespace {

using Group = std::pair<std::size_t, bool>;  // monitor, 4:4:4

struct GroupWish {
  std::uint32_t ceiling = 0;
  std::size_t members = 0;
};

constexpr std::uint64_t kTopScore = std::numeric_limits<std::uint32_t>::max();

// Falls clearly behind what its group wishes for.
bool is_slow(const PipelineWish& w, const GroupWish& g) {
  return 0.9 * static_cast<double>(g.ceiling) > static_cast<double>(w.target_kbps);
}

}  // namespace

std::vector<std::optional<PipelineKey>> wanted_pipelines(const std::vector<PipelineWish>& wishes) {
  std::map<Group, GroupWish> groups;
  for (const PipelineWish& w : wishes) {
    if (!w.watching) continue;
    GroupWish& g = groups[{w.monitor, w.i444}];
    g.ceiling = std::max(g.ceiling, w.max_kbps);
    ++g.members;
  }

  // The leader of each group: the highest score, the first in order on a tie. The incumbent
  // on the shared encoder gets a 10 % bias so that two close rates do not swap every time.
  std::map<Group, std::pair<std::uint64_t, std::size_t>> leaders;
  for (std::size_t i = 0; i < wishes.size(); ++i) {
    const PipelineWish& w = wishes[i];
    if (!w.watching) continue;
    const Group group{w.monitor, w.i444};
    const GroupWish& g = groups[group];
    std::uint64_t score = kTopScore;
    if (g.members >= 2 && is_slow(w, g)) {
      score = w.target_kbps;
      if (w.on_shared) score += w.target_kbps / 10 + 1;
    }
    auto [it, fresh] = leaders.try_emplace(group, score, i);
    if (!fresh && score > it->second.first) it->second = {score, i};
  }

  std::vector<std::optional<PipelineKey>> wanted(wishes.size());
  for (std::size_t i = 0; i < wishes.size(); ++i) {
    const PipelineWish& w = wishes[i];
    if (!w.watching) continue;
    const Group group{w.monitor, w.i444};
    const GroupWish& g = groups[group];
    const bool leads = leaders[group].second == i;
    if (g.members < 2 || leads || !is_slow(w, g))
      wanted[i] = shared_pipeline(w.monitor, w.i444);
    else
      wanted[i] = own_pipeline(w.leg, w.monitor, w.i444);
  }
  return wanted;
}

void remember_scale_rate(std::map<std::uint32_t, ScaleMemory>& memory, std::uint32_t id,
                         std::uint32_t target, std::chrono::steady_clock::time_point now) {
  auto [it, fresh] = memory.try_emplace(id, ScaleMemory{target, now});
  if (fresh) return;
  ScaleMemory& m = it->second;
  if (target > m.kbps && now - m.since <= kScaleGrowDelay) return;
  m = {target, now};
}

void stop_all_pipelines(VideoState& video) {
  for (auto& [key, pipeline] : video.pipelines) pipeline.control->stop = true;
  video.pipelines.clear();
  for (auto& [monitor, slot] : video.captures) {
    slot->stop = true;
    slot->arrived.notify_all();
  }
  video.captures.clear();
  video.scale_memory.clear();
}

}  // namespace tarvix::core::host
