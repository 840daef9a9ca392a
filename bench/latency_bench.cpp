// Capture-to-decode latency at 1080p30 (target: median at most 35 ms), read from the time-code
// strip that the host paints into every captured picture: the invented desktop's typing page
// is captured, converted, encoded, packetised, protected with SRTP, carried to a viewer on our
// rtc layer, reassembled and decoded; the strip's milliseconds are compared with the clock at
// the moment the picture is decoded. Both sides run in one process on the same clock, with
// no network in between.
#include <benchmark/benchmark.h>

#include <chrono>

#include "core/input_log.hpp"
#include "core/log.hpp"
#include "core/samples.hpp"
#include "core/timecode.hpp"
#include "tests/support/host2_media.hpp"

namespace {

using namespace std::chrono_literals;

void BM_CaptureToDecode1080p30(benchmark::State& state) {
  tarvix::testing::MediaBench bench(
      tarvix::core::invented_capture_platform(1920, 1080, 1, tarvix::core::Scene::Typing, nullptr));
  bench.add_technician(5, 42, "Ana");
  if (!bench.open_all()) {
    state.SkipWithError("the technician does not get in");
    return;
  }
  bench.send(0, tarvix::proto::to_host::Strip{.on = true});
  bench.run_for(3s);  // the first key frame and the start of the bitrate
  tarvix::core::Samples delays;
  std::size_t unread = 0;
  bench.on_picture = [&](const tarvix::core::DecodedPicture& p) {
    const auto value = tarvix::core::read_timecode(p.y, p.y_stride, p.width, p.height);
    if (!value) {
      ++unread;
      return;
    }
    const auto now_ms = static_cast<std::uint32_t>(tarvix::core::clock_us() / 1000);
    tarvix::core::samples_push(delays, static_cast<double>(now_ms - *value));
  };
  for (auto _ : state) bench.run_for(1s);
  state.counters["median_ms"] = tarvix::core::samples_percentile(delays, 50);
  state.counters["p95_ms"] = tarvix::core::samples_percentile(delays, 95);
  state.counters["pictures"] = static_cast<double>(delays.values.size());
  state.counters["unreadable"] = static_cast<double>(unread);
}

BENCHMARK(BM_CaptureToDecode1080p30)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
