// The host's video pipeline against libvpx alone, in one run, on the invented desktop
// scrolling at 1920 × 1080 (target: the pipeline at 0.9 × libvpx's frame rate or better).
//
// First the real pipeline: the capture thread, the newest-frame slot, the encoder thread's
// conversion and encoding, the host's RTP and SRTP and a technician's session, with one
// technician watching (the viewer neither decodes nor renders). Then libvpx alone on the
// pages that the pipeline sent, in the same order (the page's offset of each frame is found
// from the frame's capture time on the desktop's tick clock), with the pipeline's settings (its
// bitrate, picture size, thread count, speed 7, screen content); its conversion is timed apart from
// its encode, and its frame rate is that of the encode alone, capped at the frame rate the pipeline
// is asked for (which the pipeline cannot exceed either).
//
// Counters: both frame rates and their ratio; the share of the time the pipeline's encoder
// thread was busy converting and encoding; per frame, the pipeline's grab time (the
// capturer's drawing and the copy into the slot, the wait for the desktop's tick included),
// its conversion and its encode, and libvpx's encode and conversion alone; the bitrate used;
// the frames the pipeline's leaky bucket held back. The machine's load moves the figures of
// the two halves apart: compare several runs.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "core/log.hpp"
#include "core/media/input_log.hpp"
#include "core/media/picture.hpp"
#include "core/media/samples.hpp"
#include "core/media/synthetic_desktop.hpp"
#include "core/media/video_codec.hpp"
#include "core/media/video_pipeline.hpp"
#include "tests/support/host2_media.hpp"
#include "tests/support/media_fake_clock.hpp"

namespace {

using namespace std::chrono_literals;
namespace core = tarvix::core;

constexpr std::size_t kWidth = 1920, kHeight = 1080;
constexpr double kTicksPerSecond = 60.0;  // the invented desktop's clock
constexpr std::uint64_t kRowsPerTick = 6;

struct PipelineRun {
  double fps = 0, grab_ms = 0, convert_ms = 0, encode_ms = 0, target_fps = 30;
  std::uint32_t kbps = 0, skipped = 0;
  std::size_t width = kWidth, height = kHeight;
  // The desktop's tick of each frame sent while measuring, counted from the first: frames
  // lie on the desktop's 60 Hz ticks, so the gap between two capture times, rounded to
  // ticks, says how far the page moved between them.
  std::vector<std::uint64_t> ticks;
};

PipelineRun run_pipeline(benchmark::State& state) {
  tarvix::testing::MediaBench bench(
      core::invented_capture_platform(kWidth, kHeight, 1, core::Scene::Scrolling, nullptr));
  bench.decode = false;
  bench.add_technician(5, 42, "Ana");
  PipelineRun run;
  if (!bench.open_all()) {
    state.SkipWithError("the technician does not get in");
    return run;
  }
  bench.run_for(6s);  // the encoder's start, the first key frame and the rate's climb
  core::Samples grab, convert, encode, kbps, target_fps, width, height;
  std::uint32_t skipped0 = 0, skipped1 = 0;
  auto& video = bench.state.video;
  if (!video.pipelines.empty()) skipped0 = video.pipelines.begin()->second.control->skipped;
  std::vector<std::int64_t> media_times;  // 90 kHz
  bench.on_video_frame = [&](const tarvix::rtc::MediaFrame& f) {
    media_times.push_back(f.media_time);
  };
  const auto t0 = std::chrono::steady_clock::now();
  const std::size_t f0 = bench.viewers[0].frames;
  for (auto _ : state) {
    bench.run_for(1s);
    if (video.pipelines.empty() || video.captures.empty()) continue;
    const auto& pipeline = video.pipelines.begin()->second;
    if (auto s = pipeline.stats) {
      core::samples_push(convert, s->convert_ms);
      core::samples_push(encode, s->encode_ms);
      core::samples_push(kbps, s->target_kbps);
      core::samples_push(target_fps, s->target_fps);
      core::samples_push(width, s->sent_width);
      core::samples_push(height, s->sent_height);
    }
    core::samples_push(grab, video.captures.begin()->second->grab_us / 1000.0);
    skipped1 = pipeline.control->skipped;
  }
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  bench.on_video_frame = nullptr;
  for (std::size_t i = 0; i < media_times.size(); ++i) {
    if (i == 0) {
      run.ticks.push_back(0);
      continue;
    }
    const double gap = static_cast<double>(media_times[i] - media_times[i - 1]) / 90000.0;
    const auto moved =
        static_cast<std::uint64_t>(std::max(std::llround(gap * kTicksPerSecond), 0LL));
    run.ticks.push_back(run.ticks.back() + moved);
  }
  run.fps = wall > 0 ? static_cast<double>(bench.viewers[0].frames - f0) / wall : 0;
  run.grab_ms = core::samples_percentile(grab, 50);
  run.convert_ms = core::samples_percentile(convert, 50);
  run.encode_ms = core::samples_percentile(encode, 50);
  run.kbps = static_cast<std::uint32_t>(core::samples_percentile(kbps, 50));
  run.target_fps = std::max(core::samples_percentile(target_fps, 50), 1.0);
  run.width = static_cast<std::size_t>(core::samples_percentile(width, 50));
  run.height = static_cast<std::size_t>(core::samples_percentile(height, 50));
  run.skipped = skipped1 - skipped0;
  return run;
}

struct AloneRun {
  double fps = 0, encode_ms = 0, convert_ms = 0;
};

// libvpx on the pages the pipeline sent, in their order, at the pipeline's bitrate and size.
AloneRun run_alone(const PipelineRun& pipeline) {
  AloneRun run;
  if (pipeline.ticks.size() < 8 || pipeline.kbps == 0 || pipeline.width == 0 ||
      pipeline.height == 0)
    return run;
  const std::uint32_t threads = std::min(core::processor_count(), 4u);
  auto encoder = core::create_video_encoder(true, pipeline.width, pipeline.height, pipeline.kbps,
                                            threads, 7, false, true);
  if (!encoder) return run;
  std::vector<std::uint8_t> page(kWidth * kHeight * 4), scaled;
  core::Scaler scaler;
  core::Picture picture = core::new_picture(pipeline.width, pipeline.height, false);
  const std::uint8_t white[3] = {255, 255, 255};
  const auto duration_ms = static_cast<std::uint32_t>(std::max(1000.0 / pipeline.target_fps, 1.0));
  double encode_s = 0, convert_s = 0;
  std::int64_t pts = 0;
  std::size_t timed = 0;
  // The first quarter warms the encoder up (its key frame and the rate's first adjustments),
  // as the pipeline's warm-up did.
  const std::size_t warm = pipeline.ticks.size() / 4;
  for (std::size_t i = 0; i < pipeline.ticks.size(); ++i) {
    core::draw_page(page, kWidth, kHeight, kRowsPerTick * pipeline.ticks[i], white);
    const auto c0 = std::chrono::steady_clock::now();
    if (pipeline.width == kWidth && pipeline.height == kHeight) {
      core::convert_pixels(page, kWidth * 4, picture);
    } else {
      scaler.scale(page, kWidth * 4, kWidth, kHeight, pipeline.width, pipeline.height, scaled);
      core::convert_pixels(scaled, pipeline.width * 4, picture);
    }
    const auto e0 = std::chrono::steady_clock::now();
    pts += duration_ms;
    auto packet = core::encode_picture(*encoder, picture, pts, duration_ms, i == 0);
    const auto e1 = std::chrono::steady_clock::now();
    if (!packet) return run;
    if (i < warm) continue;
    convert_s += std::chrono::duration<double>(e0 - c0).count();
    encode_s += std::chrono::duration<double>(e1 - e0).count();
    ++timed;
  }
  const double n = static_cast<double>(timed);
  run.encode_ms = encode_s * 1000 / n;
  run.convert_ms = convert_s * 1000 / n;
  run.fps = std::min(n / encode_s, pipeline.target_fps);
  return run;
}

void BM_Scrolling1080pPipelineAgainstLibvpx(benchmark::State& state) {
  const PipelineRun pipeline = run_pipeline(state);
  if (pipeline.fps <= 0) return;
  const AloneRun alone = run_alone(pipeline);
  state.counters["pipeline_fps"] = pipeline.fps;
  state.counters["libvpx_fps"] = alone.fps;
  state.counters["ratio"] = alone.fps > 0 ? pipeline.fps / alone.fps : 0;
  state.counters["pipeline_grab_ms"] = pipeline.grab_ms;
  state.counters["pipeline_convert_ms"] = pipeline.convert_ms;
  state.counters["pipeline_encode_ms"] = pipeline.encode_ms;
  state.counters["libvpx_encode_ms"] = alone.encode_ms;
  state.counters["libvpx_convert_ms"] = alone.convert_ms;
  state.counters["kbps"] = pipeline.kbps;
  state.counters["held_back"] = pipeline.skipped;
  // The share of the pipeline's time its encoder thread spent converting and encoding: 1
  // when it never waits for a frame, for the host or for its own pacing.
  state.counters["encoder_busy"] =
      pipeline.fps * (pipeline.convert_ms + pipeline.encode_ms) / 1000.0;
  state.counters["width"] = static_cast<double>(pipeline.width);
  // How far the page moved between two frames, in ticks of the desktop (6 rows each): the
  // encoder's cost depends on it.
  state.counters["ticks_per_frame"] = pipeline.ticks.size() > 1
                                          ? static_cast<double>(pipeline.ticks.back()) /
                                                static_cast<double>(pipeline.ticks.size() - 1)
                                          : 0;
}
BENCHMARK(BM_Scrolling1080pPipelineAgainstLibvpx)
    ->Iterations(8)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The invented desktop's own cost of one scrolling frame at 30 frames per second (the page
// moves by two ticks, 12 rows): what the pipeline's capture thread spends drawing before it
// copies the frame into the slot. The clock only moves between frames, so no wait is timed.
void BM_InventedDesktopScrollFrame1080p(benchmark::State& state) {
  auto clock = std::make_shared<tarvix::testing::FakeMediaClock>();
  core::SyntheticDesktop desktop(kWidth, kHeight, 1, core::Scene::Scrolling, clock);
  auto capturer = std::move(*desktop.open(0));
  for (auto _ : state) {
    clock->advance(33'333'333ns);
    auto frame = capturer->next_frame(33ms);
    benchmark::DoNotOptimize(frame);
  }
}
BENCHMARK(BM_InventedDesktopScrollFrame1080p)->Unit(benchmark::kMillisecond);

}  // namespace
