// Capture costs: the pointer picture from its two renderings, and one grab of a monitor's
// image (run with DISPLAY pointing at a display, e.g. an Xvfb of 1920x1080).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "capture/pointer.hpp"
#include "os/screen.hpp"

namespace {

void BM_PointerShape64(benchmark::State& state) {
  std::vector<std::uint8_t> black(64 * 64 * 4), white(64 * 64 * 4);
  for (std::size_t i = 0; i < black.size(); ++i) {
    black[i] = static_cast<std::uint8_t>(i * 7);
    white[i] = static_cast<std::uint8_t>(std::min<unsigned>(255, black[i] + (i % 3) * 60));
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(tarvix::capture::shape_from_renderings(black, white, 64, 64));
  }
}
BENCHMARK(BM_PointerShape64);

void BM_GrabMonitor(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("sin DISPLAY");
    return;
  }
  auto screens = tarvix::os::x11_screen_system();
  auto outputs = screens->enumerate_outputs();
  if (!outputs || outputs->empty()) {
    state.SkipWithError("sin pantallas");
    return;
  }
  auto dup = screens->duplicate_output(outputs->front().device_name);
  if (!dup) {
    state.SkipWithError(dup.error().c_str());
    return;
  }
  for (auto _ : state) {
    auto image = (*dup)->copy_and_map();
    benchmark::DoNotOptimize(image);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>((*dup)->width() * (*dup)->height() * 4));
}
BENCHMARK(BM_GrabMonitor)->Unit(benchmark::kMillisecond);

}  // namespace
