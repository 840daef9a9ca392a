// The host's processor time per second of wall time with one technician watching the
// invented desktop at 1080p: a still page (target: at most 1 % of one core) and a page that
// scrolls without pause. The technician's viewer runs in the same process but neither
// decodes nor renders, so nearly all of the time measured is the host's: capture, encoding,
// packetising, SRTP and its own loop, which the bench runs pass by pass as the host thread
// does (it sleeps until the loop's real next deadline).
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/log.hpp"
#include "core/media/input_log.hpp"
#include "tests/support/host2_media.hpp"

namespace {

using namespace std::chrono_literals;
using tarvix::core::Scene;

void host_cpu(benchmark::State& state, Scene scene) {
  tarvix::testing::MediaBench bench(
      tarvix::core::invented_capture_platform(1920, 1080, 1, scene, nullptr));
  bench.decode = false;
  bench.host_loop = true;
  bench.add_technician(5, 42, "Ana");
  if (!bench.open_all()) {
    state.SkipWithError("the technician does not get in");
    return;
  }
  bench.run_for(6s);  // the encoder's start, first key frame and its refinement
  double cpu = 0, wall = 0;
  std::size_t frames = 0;
  for (auto _ : state) {
    const double cpu0 = tarvix::core::process_cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t f0 = bench.viewers[0].frames;
    bench.run_for(1s);
    cpu += tarvix::core::process_cpu_seconds() - cpu0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    frames += bench.viewers[0].frames - f0;
  }
  state.counters["cpu_percent_of_a_core"] = wall > 0 ? 100.0 * cpu / wall : 0;
  state.counters["frames_per_second"] = wall > 0 ? static_cast<double>(frames) / wall : 0;
}

void BM_HostStillScreenOneTechnician(benchmark::State& state) {
  host_cpu(state, Scene::Still);
}
void BM_HostScrolling1080pOneTechnician(benchmark::State& state) {
  host_cpu(state, Scene::Scrolling);
}

BENCHMARK(BM_HostStillScreenOneTechnician)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HostScrolling1080pOneTechnician)
    ->Iterations(5)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
