// The pixel operations and real-time VP9 encoding at 1920 × 1080 and 3840 × 2160, with
// libyuv's nearest operations in the same binary as the speed reference (libyuv rounds
// differently, so only its speed is compared).
//
// Figures on the 15-thread Xeon (2.0 GHz, AVX2 paths) of the build machine, shared with
// other builds (load average 20-42 during the runs): milliseconds per frame, medians of
// 3-5 runs, the old and new binaries alternated; a range is the spread over separate
// runs, the libyuv column comes from the same runs as "after". Under that load the helper
// threads are often run late, so the 1080p figures of the cheap operations swing most.
//
//   operation        size        before        after         libyuv
//   BGRA to I420     1920×1080   1.31-1.48     1.16-1.79     1.31-1.96   ARGBToI420
//                    3840×2160   6.15-7.29     5.18          7.46
//   BGRA to I444     1920×1080   2.08-2.96     1.33-3.03     3.94-4.01   ARGBToI444
//                    3840×2160   9.19-11.3     5.58         17.5
//   scale 3/4        1920×1080   4.32-7.21     3.21-5.44     5.48-6.42   ARGBScale box
//                    3840×2160  15.1-19.9     14.4          21.1         (bilinear)
//   scale 2/3        1920×1080   3.20-5.14     3.24-4.60     5.12-5.32
//                    3840×2160  14.1-18.1     11.5          16.7
//   scale 1/2        1920×1080   0.77-0.90     0.88-1.43     0.79-0.92
//                    3840×2160   4.96-5.75     5.42          6.16
//   scale 1/3        1920×1080   2.34-2.97     2.40-2.90     0.31-0.38   (point sampling)
//                    3840×2160   8.49-11.3     8.75          2.61
//   I420 to RGBA     1920×1080   1.62-2.01     1.98-2.56     1.70-2.11   I420ToABGR
//                    3840×2160   6.59-9.32     6.34          9.39
//   I444 to RGBA     1920×1080   1.64-2.05     1.55-1.82     1.92-2.07   I444ToABGR
//                    3840×2160   7.54-8.79     5.33          9.37
//
// In a quieter run (load 24-28, same code with one row part per thread) "after" was at
// 1080p: I420 0.81, I444 1.56, 3/4 3.21, 2/3 2.89, 1/2 0.62, 1/3 1.93, I420 to RGBA 1.19,
// I444 to RGBA 1.35, against libyuv 1.55, 3.22, 3.53, 3.29, 0.77, 0.28, 1.44, 1.85.
//
// At 1/3 libyuv does not filter (odd integer factors fall back to point sampling), so it
// reads one source pixel in nine where the area average reads all nine.
//
// VP9, invented desktop, speed 7, screen content, 4000 kbit/s, 60 frames: mean ms per
// frame (conversion included) over several alternated runs, which swing by up to 2× with
// the machine's load; cpu = ms of processor time of all threads per frame:
//
//   scene       size        threads   before      after       cpu
//   scrolling   1920×1080   4          52-111      51-115     157-240
//   scrolling   1920×1080   1         174         186-233     173-233
//   typing      1920×1080   4          18-39       23-40       44-53
//   scrolling   3840×2160   4         175-194     181-298     530-600
//
// Scrolling at 1080p is not real time at speed 7 on this machine: a frame needs 157 ms of
// processor time or more, so even a perfect split over the 4 threads the encoder may use
// stays above 39 ms, against 33 ms at 30 frames per second; the best run took 51 ms. The
// same frames at speed 9 took 36-57 ms. The conversion is about 1 ms of a frame.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "bench/support/interleaved.hpp"
#include "core/log.hpp"
#include "core/media/picture.hpp"
#include "core/media/synthetic_desktop.hpp"
#include "core/media/video_codec.hpp"
#include "core/media/video_pipeline.hpp"

#if TARVIX_HAVE_LIBYUV
#include <libyuv.h>
#endif

namespace {

using namespace tarvix::core;

std::vector<std::uint8_t> desktop_frame(std::size_t w, std::size_t h) {
  std::vector<std::uint8_t> px(w * h * 4);
  std::uint8_t white[3] = {255, 255, 255};
  draw_page(px, w, h, 0, white);
  return px;
}

const std::size_t sizes[2][2] = {{1920, 1080}, {3840, 2160}};

void frame_args(benchmark::internal::Benchmark* b) {
  b->Args({480, 270});
  for (auto& s : sizes) b->Args({static_cast<long>(s[0]), static_cast<long>(s[1])});
}
void scale_args(benchmark::internal::Benchmark* b) {
  for (auto& s : sizes)
    for (long step = 1; step <= 4; ++step)
      b->Args({static_cast<long>(s[0]), static_cast<long>(s[1]), step});
}

void set_pixels(benchmark::State& state, std::size_t pixels) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * pixels));
}

void BM_BgraToI420(benchmark::State& state) {
  const std::size_t w = state.range(0), h = state.range(1);
  auto px = desktop_frame(w, h);
  Picture p = new_picture(w, h, false);
  for (auto _ : state) {
    convert_pixels(px, w * 4, p);
    benchmark::DoNotOptimize(p.y.data());
  }
  set_pixels(state, w * h);
}
BENCHMARK(BM_BgraToI420)->Apply(frame_args)->Unit(benchmark::kMillisecond);

void BM_BgraToI444(benchmark::State& state) {
  const std::size_t w = state.range(0), h = state.range(1);
  auto px = desktop_frame(w, h);
  Picture p = new_picture(w, h, true);
  for (auto _ : state) {
    convert_pixels(px, w * 4, p);
    benchmark::DoNotOptimize(p.y.data());
  }
  set_pixels(state, w * h);
}
BENCHMARK(BM_BgraToI444)->Apply(frame_args)->Unit(benchmark::kMillisecond);

void BM_ScaleStep(benchmark::State& state) {
  const std::size_t w = state.range(0), h = state.range(1);
  const auto step = static_cast<std::uint32_t>(state.range(2));
  auto px = desktop_frame(w, h);
  Scaler scaler;
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    scaler.scale(px, w * 4, w, h, scaled_side(w, step), scaled_side(h, step), out);
    benchmark::DoNotOptimize(out.data());
  }
  set_pixels(state, w * h);
}
BENCHMARK(BM_ScaleStep)->Apply(scale_args)->Unit(benchmark::kMillisecond);

void BM_YuvToRgba(benchmark::State& state) {
  const std::size_t w = state.range(0), h = state.range(1);
  const bool i444 = state.range(2) != 0;
  Picture p = new_picture(w, h, i444);
  convert_pixels(desktop_frame(w, h), w * 4, p);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    yuv_to_rgba(p.y, w, p.u, p.chroma_width(), p.v, p.chroma_width(), w, h, i444, out);
    benchmark::DoNotOptimize(out.data());
  }
  set_pixels(state, w * h);
}
BENCHMARK(BM_YuvToRgba)
    ->Args({480, 270, 0})
    ->Args({1920, 1080, 0})
    ->Args({3840, 2160, 0})
    ->Args({1920, 1080, 1})
    ->Args({3840, 2160, 1})
    ->Unit(benchmark::kMillisecond);

// Real time: the invented desktop's scrolling and typing scenes through conversion and VP9
// at the encoder thread's settings (speed 7, screen content, the thread count as the
// third argument); at 30 frames per second a frame must take well under 33 ms. Besides
// the mean: the slowest frame after the key frame, and the CPU time of the whole process
// per frame (libvpx's threads included), which shows what an idle machine would need.
void BM_Vp9InventedDesktop(benchmark::State& state) {
  const std::size_t w = state.range(0), h = state.range(1);
  const auto scene = static_cast<Scene>(state.range(2));
  const auto threads = static_cast<std::uint32_t>(state.range(3));
  auto clock = system_media_clock();
  SyntheticDesktop desk(w, h, 1, scene, clock);
  auto cap = std::move(*desk.open(0));
  auto enc = create_video_encoder(true, w, h, 4000, threads, 7, false, true);
  Picture p = new_picture(w, h, false);
  std::int64_t pts = 0;
  std::uint64_t bytes = 0;
  double slowest_ms = 0, cpu_s = 0, encode_s = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto frame = cap->next_frame(std::chrono::milliseconds(17));  // waits for the 60 Hz tick
    auto view = cap->frame();
    state.ResumeTiming();
    (void)frame;
    const auto start = std::chrono::steady_clock::now();
    const double cpu_start = process_cpu_seconds();
    convert_pixels(view->bytes, view->stride, p);
    const auto converted = std::chrono::steady_clock::now();
    pts += 33;
    auto packet = encode_picture(*enc, p, pts, 33, pts == 33);
    if (packet && *packet) bytes += (*packet)->data.size();
    const auto end = std::chrono::steady_clock::now();
    cpu_s += process_cpu_seconds() - cpu_start;
    encode_s += std::chrono::duration<double>(end - converted).count();
    if (pts > 33)
      slowest_ms =
          std::max(slowest_ms, std::chrono::duration<double, std::milli>(end - start).count());
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["kbit_per_frame"] = benchmark::Counter(static_cast<double>(bytes) * 8 / 1000 / n);
  state.counters["encode_ms"] = benchmark::Counter(encode_s * 1000 / n);
  state.counters["slowest_ms"] = benchmark::Counter(slowest_ms);
  state.counters["cpu_ms"] = benchmark::Counter(cpu_s * 1000 / n);
}
BENCHMARK(BM_Vp9InventedDesktop)
    ->Args({1920, 1080, static_cast<long>(Scene::Scrolling), 4})
    ->Args({1920, 1080, static_cast<long>(Scene::Scrolling), 1})
    ->Args({1920, 1080, static_cast<long>(Scene::Typing), 4})
    ->Args({3840, 2160, static_cast<long>(Scene::Scrolling), 4})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(60);

#if TARVIX_HAVE_LIBYUV
void BM_LibyuvArgbToI420(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto px = desktop_frame(w, h);
  Picture p = new_picture(w, h, false);
  const int cw = static_cast<int>(p.chroma_width());
  for (auto _ : state) {
    libyuv::ARGBToI420(px.data(), w * 4, p.y.data(), w, p.u.data(), cw, p.v.data(), cw, w, h);
    benchmark::DoNotOptimize(p.y.data());
  }
  set_pixels(state, static_cast<std::size_t>(w) * h);
}
BENCHMARK(BM_LibyuvArgbToI420)->Apply(frame_args)->Unit(benchmark::kMillisecond);

void BM_LibyuvArgbToI444(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  auto px = desktop_frame(w, h);
  Picture p = new_picture(w, h, true);
  for (auto _ : state) {
    libyuv::ARGBToI444(px.data(), w * 4, p.y.data(), w, p.u.data(), w, p.v.data(), w, w, h);
    benchmark::DoNotOptimize(p.y.data());
  }
  set_pixels(state, static_cast<std::size_t>(w) * h);
}
BENCHMARK(BM_LibyuvArgbToI444)->Apply(frame_args)->Unit(benchmark::kMillisecond);

void BM_LibyuvArgbScaleBox(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const auto step = static_cast<std::uint32_t>(state.range(2));
  const int tw = static_cast<int>(scaled_side(w, step)),
            th = static_cast<int>(scaled_side(h, step));
  auto px = desktop_frame(w, h);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(tw) * th * 4);
  for (auto _ : state) {
    libyuv::ARGBScale(px.data(), w * 4, w, h, out.data(), tw * 4, tw, th, libyuv::kFilterBox);
    benchmark::DoNotOptimize(out.data());
  }
  set_pixels(state, static_cast<std::size_t>(w) * h);
}
BENCHMARK(BM_LibyuvArgbScaleBox)->Apply(scale_args)->Unit(benchmark::kMillisecond);

void BM_LibyuvToAbgr(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const bool i444 = state.range(2) != 0;
  Picture p = new_picture(w, h, i444);
  convert_pixels(desktop_frame(w, h), w * 4, p);
  const int cw = static_cast<int>(p.chroma_width());
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
  for (auto _ : state) {
    if (i444)
      libyuv::I444ToABGR(p.y.data(), w, p.u.data(), cw, p.v.data(), cw, out.data(), w * 4, w, h);
    else
      libyuv::I420ToABGR(p.y.data(), w, p.u.data(), cw, p.v.data(), cw, out.data(), w * 4, w, h);
    benchmark::DoNotOptimize(out.data());
  }
  set_pixels(state, static_cast<std::size_t>(w) * h);
}
BENCHMARK(BM_LibyuvToAbgr)
    ->Args({480, 270, 0})
    ->Args({1920, 1080, 0})
    ->Args({3840, 2160, 0})
    ->Args({1920, 1080, 1})
    ->Args({3840, 2160, 1})
    ->Unit(benchmark::kMillisecond);
#endif

}  // namespace

// Ours and libyuv's runs are interleaved, three times each.
int main(int argc, char** argv) {
  return tarvix::bench::run_interleaved(argc, argv,
                                        {"--benchmark_repetitions=3", "--benchmark_min_time=0.2"});
}
