// The pixel operations and real-time VP9 encoding at 1920 × 1080 and 3840 × 2160, with
// libyuv's nearest operations in the same binary as the speed reference (libyuv rounds
// differently, so only its speed is compared).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "core/picture.hpp"
#include "core/synthetic_desktop.hpp"
#include "core/video_codec.hpp"
#include "core/video_pipeline.hpp"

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

// Real time: the invented desktop's scrolling and typing scenes through scale, convert and
// VP9 at the encoder thread's settings; a frame must take well under 33 ms.
void BM_Vp9InventedDesktop(benchmark::State& state) {
  const std::size_t w = state.range(0), h = state.range(1);
  const auto scene = static_cast<Scene>(state.range(2));
  auto clock = system_media_clock();
  SyntheticDesktop desk(w, h, 1, scene, clock);
  auto cap = std::move(*desk.open(0));
  auto enc = create_video_encoder(true, w, h, 4000, 4, 7, false, true);
  Picture p = new_picture(w, h, false);
  std::int64_t pts = 0;
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto frame = cap->next_frame(std::chrono::milliseconds(17));  // waits for the 60 Hz tick
    auto view = cap->frame();
    state.ResumeTiming();
    (void)frame;
    convert_pixels(view->bytes, view->stride, p);
    pts += 33;
    auto packet = encode_picture(*enc, p, pts, 33, pts == 33);
    if (packet && *packet) bytes += (*packet)->data.size();
  }
  state.counters["kbit_per_frame"] = benchmark::Counter(static_cast<double>(bytes) * 8 / 1000 /
                                                        static_cast<double>(state.iterations()));
}
BENCHMARK(BM_Vp9InventedDesktop)
    ->Args({1920, 1080, static_cast<long>(Scene::Scrolling)})
    ->Args({1920, 1080, static_cast<long>(Scene::Typing)})
    ->Args({3840, 2160, static_cast<long>(Scene::Scrolling)})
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
