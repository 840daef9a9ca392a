// Capture-to-decode latency on the product's own path (target at 1080p30: median at most
// 35 ms): the real host thread with the invented desktop, welcomed on the test server, and a
// real viewer session that reaches it over loopback UDP and gets inside. The host paints its
// process clock into every captured picture as the time-code strip; each picture the viewer
// decodes into its state is read back and compared with the clock at that moment. Both sides
// run in one process on the same clock. The figures are the median and the 95th percentile
// of those delays, per scene, with the viewer's own once-a-second picture age beside them.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/host/host.hpp"
#include "core/input_log.hpp"
#include "core/log.hpp"
#include "core/samples.hpp"
#include "core/timecode.hpp"
#include "core/viewer/viewer.hpp"
#include "tests/support/link_server.hpp"
#include "tests/support/viewer2_host.hpp"

namespace {

using namespace std::chrono_literals;
namespace core = tarvix::core;
namespace host = tarvix::core::host;
namespace viewer = tarvix::core::viewer;

constexpr const char* kToken = "testigo-de-la-medida";

// What the repaints of the session measured; filled on the session thread.
struct Delays {
  std::mutex mutex;
  bool measuring = false;
  std::uint64_t serial = 0;
  core::Samples delays;
  std::size_t unread = 0;
  std::size_t scaled = 0;  // pictures sent smaller than the monitor
};

// The strip read back from the top left of an RGBA picture that may have been scaled down
// from a monitor `monitor_width` wide: each cell is sampled in its middle at the picture's
// scale (the cells are black or white, so any weighting of the channels will do).
std::optional<std::uint32_t> strip_of(const viewer::ViewerPicture& picture,
                                      std::uint32_t monitor_width) {
  const double f = static_cast<double>(picture.width) / monitor_width;
  const auto cell = [&](std::size_t i) { return static_cast<std::size_t>(i * 16 * f); };
  if (picture.width < cell(core::timecode_cells) || picture.height < cell(1)) return std::nullopt;
  std::uint64_t bits = 0;
  for (std::size_t c = 0; c < core::timecode_cells; ++c) {
    const std::size_t x0 = cell(c) + (cell(c + 1) - cell(c)) / 4;
    const std::size_t x1 = std::max(x0 + 1, cell(c + 1) - (cell(c + 1) - cell(c)) / 4);
    const std::size_t y0 = cell(1) / 4, y1 = std::max(y0 + 1, cell(1) - cell(1) / 4);
    unsigned sum = 0, n = 0;
    for (std::size_t y = y0; y < y1; ++y)
      for (std::size_t x = x0; x < x1; ++x, ++n) {
        const std::uint8_t* p = &picture.rgba[(y * picture.width + x) * 4];
        sum += (p[0] + 2u * p[1] + p[2]) / 4;
      }
    bits = (bits << 1) | (sum >= 128 * n ? 1 : 0);
  }
  if ((bits >> 40) != 0b1010) return std::nullopt;
  const auto value = static_cast<std::uint32_t>(bits >> 8);
  if (core::timecode_crc(value) != static_cast<std::uint8_t>(bits & 0xFF)) return std::nullopt;
  return value;
}

void capture_to_decode(benchmark::State& bench, std::uint32_t width, std::uint32_t height,
                       core::Scene scene) {
  tarvix::testing::TestServer::Options options;
  options.tokens = {kToken};
  tarvix::testing::TestServer server(options);
  tarvix::testing::HostEvents host_events;
  auto inbox = host::spawn_host_thread(
      tarvix::testing::invented_host_config(server),
      core::invented_capture_platform(width, height, 1, scene, nullptr), host_events.sink());
  auto online = host_events.wait<host::host_event::Online>();
  if (!online) {
    host::send_host_command(inbox, host::host_command::Stop{});
    bench.SkipWithError("the host is not welcomed");
    return;
  }

  auto delays = std::make_shared<Delays>();
  auto state = std::make_shared<viewer::ViewerStatePtr>();
  viewer::ViewerConfig config;
  config.server = server.url();
  config.token = kToken;
  config.target = online->id;
  config.relays = core::RelayPolicy::none();
  config.fps = 30;
  auto session_state = std::make_shared<std::mutex>();
  // The repaint runs on the session thread just after a new picture went into the state.
  auto handle = viewer::start_viewer_session(config, [delays, state, session_state, width] {
    viewer::ViewerStatePtr s;
    {
      std::lock_guard lock(*session_state);
      s = *state;
    }
    if (!s) return;
    std::optional<std::uint32_t> strip;
    {
      std::lock_guard lock(s->mutex);
      const auto& st = s->state;
      std::lock_guard d(delays->mutex);
      if (!delays->measuring || !st.picture || st.picture_serial == delays->serial) return;
      delays->serial = st.picture_serial;
      if (st.picture->width < width) ++delays->scaled;
      strip = strip_of(*st.picture, width);
    }
    const auto now_ms = static_cast<std::uint32_t>(core::clock_us() / 1000);
    std::lock_guard d(delays->mutex);
    if (!strip) {
      ++delays->unread;
      return;
    }
    core::samples_push(delays->delays,
                       static_cast<double>(static_cast<std::int32_t>(now_ms - *strip)));
  });
  {
    std::lock_guard lock(*session_state);
    *state = handle.state;
  }
  auto finish = [&] {
    viewer::leave_session(handle);
    host::send_host_command(inbox, host::host_command::Stop{});
    (void)viewer::wait_session_thread(handle, 10s);
    (void)host_events.hosts_gone(10s);
  };
  auto inside = [&] {
    std::lock_guard lock(handle.state->mutex);
    return std::holds_alternative<viewer::phase::Inside>(handle.state->state.phase);
  };
  auto prompt = host_events.wait<host::host_event::Prompt>();
  if (prompt) host::send_host_command(inbox, host::host_command::Answer{prompt->guest.leg, true});
  if (!prompt || !tarvix::testing::wait_until(inside, 15s)) {
    finish();
    bench.SkipWithError("the technician does not get in");
    return;
  }
  viewer::send_to_host(handle, tarvix::proto::to_host::Strip{.on = true});
  std::this_thread::sleep_for(3s);  // the first key frame and the start of the bitrate
  {
    std::lock_guard d(delays->mutex);
    delays->measuring = true;
  }
  // The viewer's own picture age (its clock estimate of the host against the frame's capture
  // time), one median a second; also where the picture is too small for the strip.
  core::Samples ages;
  for (auto _ : bench) {
    std::this_thread::sleep_for(1s);
    std::lock_guard lock(handle.state->mutex);
    if (auto age = handle.state->state.stats.age_ms) core::samples_push(ages, *age);
  }
  finish();
  bench.counters["age_ms"] = core::samples_percentile(ages, 50);
  std::lock_guard d(delays->mutex);
  bench.counters["median_ms"] = core::samples_percentile(delays->delays, 50);
  bench.counters["p95_ms"] = core::samples_percentile(delays->delays, 95);
  bench.counters["pictures"] = static_cast<double>(delays->delays.values.size());
  bench.counters["unreadable"] = static_cast<double>(delays->unread);
  bench.counters["scaled"] = static_cast<double>(delays->scaled);
}

void BM_CaptureToDecode1080p30Typing(benchmark::State& state) {
  capture_to_decode(state, 1920, 1080, core::Scene::Typing);
}
void BM_CaptureToDecode1080p30Scrolling(benchmark::State& state) {
  capture_to_decode(state, 1920, 1080, core::Scene::Scrolling);
}

// Too narrow for the strip: the picture age only.
void BM_PictureAge360p30Typing(benchmark::State& state) {
  capture_to_decode(state, 640, 360, core::Scene::Typing);
}

BENCHMARK(BM_CaptureToDecode1080p30Typing)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureToDecode1080p30Scrolling)
    ->Iterations(10)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PictureAge360p30Typing)->Iterations(10)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
