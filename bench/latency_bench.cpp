// Capture-to-picture latency on the product's own path (target at 1080p30: median at most
// 25 ms, 95th percentile at most 40 ms): the real host thread with the invented desktop,
// welcomed on the test server, and a real viewer session that reaches it over loopback UDP
// and gets inside. The host paints its process clock into every captured picture as the
// time-code strip; each picture the viewer decodes into its state is read back and compared
// with the clock at that moment. Both sides run in one process on the same clock. The figures
// are the median and the 95th percentile of those delays, per scene and size, with the
// viewer's own once-a-second picture age beside them.
//
// Beside them, where the time goes: every frame's road is marked (core/media/frame_trace),
// and the medians of its stretches are printed in one line per run: the grab (the strip's
// drawing to the end of the copy into the newest-frame slot), the wait in the slot, the
// conversion, the encode, the host (inbox and session), the network (the session's packets
// to the viewer's last one, through the token bucket and loopback UDP) and the decode (the
// viewer's decoding and RGBA until the picture is in its state). Pictures narrower than the
// strip (360p) are measured from the end of the copy by those marks alone.
//
// Each run is one start: the phase of the capture and encoder threads differs per start, so
// run several (--benchmark_repetitions=5).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/host/host.hpp"
#include "core/log.hpp"
#include "core/media/frame_trace.hpp"
#include "core/media/input_log.hpp"
#include "core/media/samples.hpp"
#include "core/media/timecode.hpp"
#include "core/viewer/viewer.hpp"
#include "tests/support/link_server.hpp"
#include "tests/support/viewer2_host.hpp"

namespace {

using namespace std::chrono_literals;
namespace core = tarvix::core;
namespace host = tarvix::core::host;
namespace viewer = tarvix::core::viewer;
using core::FrameMark;
using tarvix::Instant;

constexpr const char* kToken = "testigo-de-la-medida";

// The marks of the frames on their road, from the process's frame recorder.
struct Road {
  std::array<std::optional<Instant>, 7> at;
  std::optional<Instant>& operator[](FrameMark m) { return at[static_cast<std::size_t>(m)]; }
};
struct Roads {
  std::mutex mutex;
  std::unordered_map<std::uint32_t, Road> frames;
  std::optional<std::uint32_t> last_decoded;  // the picture the viewer puts in its state next
};
Roads& roads() {
  static Roads r;
  return r;
}
void record_mark(std::uint32_t ticks, FrameMark mark, Instant at) {
  Roads& r = roads();
  std::lock_guard lock(r.mutex);
  if (r.frames.size() > 4096) r.frames.clear();  // frames that never reached the viewer
  r.frames[ticks][mark] = at;
  if (mark == FrameMark::decoded) r.last_decoded = ticks;
}
// The road of the picture just decoded, taken out of the record.
std::optional<Road> take_decoded_road() {
  Roads& r = roads();
  std::lock_guard lock(r.mutex);
  if (!r.last_decoded) return std::nullopt;
  auto found = r.frames.find(*r.last_decoded);
  r.last_decoded.reset();
  if (found == r.frames.end()) return std::nullopt;
  Road road = found->second;
  r.frames.erase(found);
  return road;
}

double ms(Instant from, Instant to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// The stretches of the road, in the order the frame goes; grab is only known with the strip.
enum Stretch { grab, slot, convert, encode, hosted, network, decode, stretches };
constexpr const char* kStretchNames[stretches] = {"grab", "slot", "convert", "encode",
                                                  "host", "net",  "decode"};

// What the repaints of the session measured; filled on the session thread.
struct Delays {
  std::mutex mutex;
  bool measuring = false;
  std::uint64_t serial = 0;
  core::Samples delays;
  std::array<core::Samples, stretches> split;
  std::size_t unread = 0;
  std::size_t repeats = 0;  // re-encodes of a picture already shown (refinements, key frames)
  std::size_t scaled = 0;   // pictures sent smaller than the monitor
};

// The strip read back from the top left of a picture that may have been scaled down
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
        if (!picture.planes.empty()) {
          sum += picture.planes[y * picture.width + x];  // the luma plane comes first
          continue;
        }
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

// One picture put into the viewer's state at `shown`: its delay and its road's stretches.
void measure_picture(Delays& d, const Road& road, std::optional<std::uint32_t> strip,
                     bool has_strip, Instant shown) {
  if (!road.at[static_cast<std::size_t>(FrameMark::captured)]) {
    ++d.repeats;
    return;
  }
  Road r = road;
  const Instant captured = *r[FrameMark::captured];
  if (has_strip) {
    if (!strip) {
      ++d.unread;
      return;
    }
    // The strip holds whole ms of the process clock at the end of the drawing.
    const auto now_ms = static_cast<std::uint32_t>(core::instant_to_us(shown) / 1000);
    core::samples_push(d.delays, static_cast<double>(static_cast<std::int32_t>(now_ms - *strip)));
    const double captured_ms = static_cast<double>(core::instant_to_us(captured)) / 1000.0;
    core::samples_push(d.split[grab], captured_ms - static_cast<double>(*strip));
  } else {
    core::samples_push(d.delays, ms(captured, shown));
  }
  const FrameMark order[] = {FrameMark::captured, FrameMark::taken,   FrameMark::converted,
                             FrameMark::encoded,  FrameMark::written, FrameMark::arrived};
  for (int s = slot; s < decode; ++s) {
    const auto from = r[order[s - slot]], to = r[order[s - slot + 1]];
    if (from && to) core::samples_push(d.split[s], ms(*from, *to));
  }
  if (auto arrived = r[FrameMark::arrived])
    core::samples_push(d.split[decode], ms(*arrived, shown));
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

void capture_to_picture(benchmark::State& bench, const char* name, std::uint32_t width,
                        std::uint32_t height, core::Scene scene) {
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

  const bool has_strip = width >= core::timecode_width;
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
  auto handle = viewer::start_viewer_session(config, [=] {
    const Instant shown = tarvix::Clock::now();
    const auto road = take_decoded_road();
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
      if (has_strip) strip = strip_of(*st.picture, width);
    }
    std::lock_guard d(delays->mutex);
    measure_picture(*delays, road.value_or(Road{}), strip, has_strip, shown);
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
  if (has_strip) viewer::send_to_host(handle, tarvix::proto::to_host::Strip{.on = true});
  std::this_thread::sleep_for(3s);  // the first key frame and the start of the bitrate
  {
    std::lock_guard d(delays->mutex);
    delays->measuring = true;
  }
  const std::string load_before = load_average();
  // The viewer's own picture age (its clock estimate of the host against the frame's capture
  // time), one median a second.
  core::Samples ages;
  for (auto _ : bench) {
    std::this_thread::sleep_for(1s);
    std::lock_guard lock(handle.state->mutex);
    if (auto age = handle.state->state.stats.age_ms) core::samples_push(ages, *age);
  }
  const std::string load_after = load_average();
  finish();
  std::lock_guard d(delays->mutex);
  const double median = core::samples_percentile(delays->delays, 50);
  const double p95 = core::samples_percentile(delays->delays, 95);
  bench.counters["age_ms"] = core::samples_percentile(ages, 50);
  bench.counters["median_ms"] = median;
  bench.counters["p95_ms"] = p95;
  bench.counters["pictures"] = static_cast<double>(delays->delays.values.size());
  bench.counters["unreadable"] = static_cast<double>(delays->unread);
  bench.counters["repeats"] = static_cast<double>(delays->repeats);
  bench.counters["scaled"] = static_cast<double>(delays->scaled);
  std::string split;
  for (int s = 0; s < stretches; ++s) {
    const core::Samples& v = delays->split[s];
    if (v.values.empty()) continue;
    const double m = core::samples_percentile(v, 50);
    bench.counters[std::string(kStretchNames[s]) + "_ms"] = m;
    char part[64];
    std::snprintf(part, sizeof part, " %s %.1f", kStretchNames[s], m);
    split += part;
  }
  const double slot95 = core::samples_percentile(delays->split[slot], 95);
  std::printf("%s: median %.1f p95 %.1f pictures %zu | medians:%s | slot p95 %.1f | load %s, %s\n",
              name, median, p95, delays->delays.values.size(), split.c_str(), slot95,
              load_before.c_str(), load_after.c_str());
  std::fflush(stdout);
}

void BM_CaptureToPicture(benchmark::State& state, const char* name, std::uint32_t width,
                         std::uint32_t height, core::Scene scene) {
  core::set_frame_recorder(record_mark);
  capture_to_picture(state, name, width, height, scene);
  core::set_frame_recorder(nullptr);
}

#define LATENCY_CASE(name, w, h, scene)                                         \
  BENCHMARK_CAPTURE(BM_CaptureToPicture, name, #name, w, h, core::Scene::scene) \
      ->Iterations(10)                                                          \
      ->UseRealTime()                                                           \
      ->Unit(benchmark::kMillisecond)

LATENCY_CASE(1080p30Typing, 1920, 1080, Typing);
LATENCY_CASE(1080p30Scrolling, 1920, 1080, Scrolling);
LATENCY_CASE(540p30Typing, 960, 540, Typing);
LATENCY_CASE(540p30Scrolling, 960, 540, Scrolling);
// Narrower than the strip: measured from the end of the copy by the road's marks.
LATENCY_CASE(360p30Typing, 640, 360, Typing);

}  // namespace
