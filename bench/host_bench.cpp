// The host's processor time per second of wall time with one technician watching the
// invented desktop at 1080p: a still page with a still pointer (target: at most 1 % of one
// core) and a page that scrolls without pause, under the invented pointer's circles. The
// host's own loop runs pass by pass as on the host thread (it sleeps until the loop's real
// next deadline): capture, encoding, packetising, SRTP, the pointer and clipboard polls. The
// technician's viewer runs on the loop's thread between the host's steps and neither decodes
// nor renders; its share is measured apart and left out of the host's figure
// (`viewer_cpu_percent` gives it).
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/log.hpp"
#include "core/media/input_log.hpp"
#include "tests/support/host2_media.hpp"

namespace {

using namespace std::chrono_literals;
using tarvix::core::Scene;

// On a still screen the pointer is still too: the invented desktop's pointer circles, which
// would have the host send the technician a pointer message on every 33 ms poll. It stays
// where it was first read.
class StillPointer final : public tarvix::core::InputInjector {
 public:
  explicit StillPointer(std::unique_ptr<tarvix::core::InputInjector> log) : log_(std::move(log)) {}
  void inject(const tarvix::proto::ToHost& message,
              const std::optional<tarvix::core::Monitor>& monitor) override {
    log_->inject(message, monitor);
  }
  std::optional<tarvix::core::PointerState> pointer() override {
    if (!first_) return first_ = log_->pointer();
    auto same = *first_;
    same.shape.reset();  // sent once
    return same;
  }
  std::expected<void, std::string> send_sas() override { return log_->send_sas(); }
  void desktop_changed() override { log_->desktop_changed(); }

 private:
  std::unique_ptr<tarvix::core::InputInjector> log_;
  std::optional<tarvix::core::PointerState> first_;
};

void host_cpu(benchmark::State& state, Scene scene) {
  auto platform = tarvix::core::invented_capture_platform(1920, 1080, 1, scene, nullptr);
  if (scene == Scene::Still)
    platform.injector = std::make_unique<StillPointer>(std::move(platform.injector));
  tarvix::testing::MediaBench bench(std::move(platform));
  bench.decode = false;
  bench.host_loop = true;
  bench.add_technician(5, 42, "Ana");
  if (!bench.open_all()) {
    state.SkipWithError("the technician does not get in");
    return;
  }
  bench.run_for(6s);  // the encoder's start, first key frame and its refinement
  double cpu = 0, viewer = 0, wall = 0;
  std::size_t frames = 0;
  for (auto _ : state) {
    const double cpu0 = tarvix::core::process_cpu_seconds();
    const double viewer0 = bench.viewers_cpu_seconds;
    const auto t0 = std::chrono::steady_clock::now();
    const std::size_t f0 = bench.viewers[0].frames;
    bench.run_for(1s);
    cpu += tarvix::core::process_cpu_seconds() - cpu0;
    viewer += bench.viewers_cpu_seconds - viewer0;
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    frames += bench.viewers[0].frames - f0;
  }
  state.counters["cpu_percent_of_a_core"] = wall > 0 ? 100.0 * (cpu - viewer) / wall : 0;
  state.counters["viewer_cpu_percent"] = wall > 0 ? 100.0 * viewer / wall : 0;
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
