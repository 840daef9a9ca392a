// The GUI thread's cost of a session window showing a 1080p30 picture (target: every decoded
// picture shown, the GUI thread under half a core). A session window as the main window opens
// it, on an Xvfb of its own, over an invented session inside a computer: a thread of its own
// hands it a new 1920×1080 picture every 33 ms, as the decoder does, and asks for a repaint.
// The figures are each frame's time (from the toolkit's measure of it) and the CPU the GUI
// thread spent per frame, median and 95th percentile, the GUI thread's CPU over the wall time
// in cores, and the pictures the window never took because the next one came first.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/samples.hpp"
#include "core/viewer/viewer.hpp"
#include "desktop/gui/context.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/session/session_window.hpp"
#include "tests/support/capture_xvfb.hpp"
#include "tests/support/child.hpp"

namespace {

using namespace std::chrono_literals;
namespace core = tarvix::core;
namespace cv = tarvix::core::viewer;
namespace gui = tarvix::desktop::gui;
namespace ui = tarvix::desktop::ui;

constexpr std::uint32_t kWidth = 1920;
constexpr std::uint32_t kHeight = 1080;
constexpr auto kPicturePeriod = std::chrono::microseconds(33'333);
constexpr auto kWarmUp = 2s;
constexpr auto kMeasured = 10s;

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Two pictures that differ everywhere, so that every upload is a whole new picture.
std::vector<std::vector<std::uint8_t>> invented_pictures() {
  std::vector<std::vector<std::uint8_t>> out(2, std::vector<std::uint8_t>(kWidth * kHeight * 4));
  for (std::size_t n = 0; n < out.size(); ++n)
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        std::uint8_t* px = &out[n][(static_cast<std::size_t>(y) * kWidth + x) * 4];
        px[0] = static_cast<std::uint8_t>(x * 255 / kWidth + n * 90);
        px[1] = static_cast<std::uint8_t>(((y / 60 + n) % 2) ? 160 : 70);
        px[2] = static_cast<std::uint8_t>(y * 255 / kHeight);
        px[3] = 255;
      }
  return out;
}

// The invented session: its state, and the thread that plays the decoder.
struct Decoder {
  std::shared_ptr<cv::SharedViewerState> state = std::make_shared<cv::SharedViewerState>();
  std::optional<core::Receiver<cv::ViewerEvent>> events;
  std::atomic<std::uint64_t> handed{0};
  std::atomic<std::uint64_t> overtaken{0};  // replaced before the window took it
  std::jthread thread;

  cv::ViewerHandle launch(cv::Repaint repaint) {
    auto [sender, receiver] = core::make_channel<cv::ViewerEvent>();
    events.emplace(std::move(receiver));
    {
      std::lock_guard lock(state->mutex);
      cv::ViewerState& s = state->state;
      s.device_name = "Banco";
      s.device_key = "clave-inventada";
      s.monitors = {{"DP-1", 0, 0, static_cast<int>(kWidth), static_cast<int>(kHeight), true, 0}};
      tarvix::proto::HostStatus status;
      status.width = status.sent_width = kWidth;
      status.height = status.sent_height = kHeight;
      s.host_status = status;
      s.stats.fps = 30;
      s.phase = cv::phase::Inside{};
    }
    thread = std::jthread([this, repaint = std::move(repaint)](std::stop_token stop) {
      const auto pictures = invented_pictures();
      auto next = std::chrono::steady_clock::now();
      for (std::size_t n = 0; !stop.stop_requested(); ++n) {
        {
          std::lock_guard lock(state->mutex);
          cv::ViewerState& s = state->state;
          if (s.picture) overtaken.fetch_add(1);
          cv::ViewerPicture p;
          p.width = kWidth;
          p.height = kHeight;
          p.rgba = std::move(s.picture_spare);
          p.rgba.assign(pictures[n % 2].begin(), pictures[n % 2].end());
          s.picture = std::move(p);
          ++s.picture_serial;
        }
        handed.fetch_add(1);
        repaint();
        next += kPicturePeriod;
        std::this_thread::sleep_until(next);
      }
    });
    return cv::ViewerHandle{sender, state};
  }
};

struct Figures {
  core::Samples frame_ms;
  core::Samples cpu_ms;
  double cpu_seconds = 0;
  double wall_seconds = 0;
  std::uint64_t handed = 0;
  std::uint64_t overtaken = 0;
};

class Bench : public gui::App {
 public:
  Bench(gui::Context& context, const std::filesystem::path& data, Figures& figures)
      : figures_(figures) {
    ui::setup_fonts(context);
    cv::ViewerConfig config;
    config.target = 123456789;
    session_ = ui::open_session_window(
        context, config, "Banco", nullptr, data, texts_,
        [this](cv::ViewerConfig, cv::Repaint repaint) { return decoder_.launch(std::move(repaint)); });
    sessions_.push_back(session_);
    start_ = std::chrono::steady_clock::now();
  }

  void logic(gui::Context& context) override {
    ui::session_list_pass(sessions_, context, [](std::uint32_t, const ui::SessionNotice&) {});
    auto now = std::chrono::steady_clock::now();
    double cpu = thread_cpu_seconds();
    if (!measuring_ && now - start_ >= kWarmUp) {
      measuring_ = true;
      measure_start_ = now;
      cpu_start_ = cpu;
      handed_start_ = decoder_.handed.load();
      overtaken_start_ = decoder_.overtaken.load();
    } else if (measuring_) {
      // The frame just before this pass: its time as the toolkit measured it, and the CPU
      // this thread spent from the pass before to this one.
      core::samples_push(figures_.frame_ms, context.last_frame_seconds() * 1000.0);
      core::samples_push(figures_.cpu_ms, (cpu - last_cpu_) * 1000.0);
      if (now - measure_start_ >= kMeasured && !done_) {
        done_ = true;
        figures_.cpu_seconds = cpu - cpu_start_;
        figures_.wall_seconds = std::chrono::duration<double>(now - measure_start_).count();
        figures_.handed = decoder_.handed.load() - handed_start_;
        figures_.overtaken = decoder_.overtaken.load() - overtaken_start_;
        context.send_command(context.root_viewport(), gui::ViewportCommand::close());
      }
    }
    last_cpu_ = cpu;
  }

  void ui(gui::Context& context, gui::Ui&) override {
    for (const ui::SessionHandle& s : sessions_) ui::show_session_viewport(s, context, texts_);
  }

  void on_exit(gui::Context&) override {
    {
      std::lock_guard lock(session_->mutex);
      ui::disconnect_session(session_->window);
    }
    decoder_.thread = {};
  }

 private:
  Figures& figures_;
  ui::TextTable texts_{ui::Language::Spanish};
  Decoder decoder_;
  ui::SessionHandle session_;
  std::vector<ui::SessionHandle> sessions_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point measure_start_;
  bool measuring_ = false;
  bool done_ = false;
  double cpu_start_ = 0;
  double last_cpu_ = 0;
  std::uint64_t handed_start_ = 0;
  std::uint64_t overtaken_start_ = 0;
};

void BM_SessionWindow1080p30(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<tarvix::testing::XvfbDisplay> display;
    try {
      display.emplace(2560, 1600);
    } catch (const std::exception& e) {
      state.SkipWithError(e.what());
      return;
    }
    tarvix::testing::TempDir data;
    Figures figures;
    gui::RootViewport root;
    root.title = "Tarvix";
    root.app_id = "tarvix";
    root.inner_size = {200, 100};
    root.visible = false;
    auto ran = gui::run_native("Tarvix", root, [&](gui::Context& context) {
      return std::make_unique<Bench>(context, data.path(), figures);
    });
    if (!ran) {
      state.SkipWithError(ran.error().message.c_str());
      return;
    }
    state.counters["frames"] = static_cast<double>(figures.frame_ms.values.size());
    state.counters["frame_ms_p50"] = core::samples_percentile(figures.frame_ms, 50);
    state.counters["frame_ms_p95"] = core::samples_percentile(figures.frame_ms, 95);
    state.counters["cpu_ms_p50"] = core::samples_percentile(figures.cpu_ms, 50);
    state.counters["cpu_ms_p95"] = core::samples_percentile(figures.cpu_ms, 95);
    state.counters["gui_cores"] =
        figures.wall_seconds > 0 ? figures.cpu_seconds / figures.wall_seconds : 0;
    state.counters["pictures"] = static_cast<double>(figures.handed);
    state.counters["not_shown"] = static_cast<double>(figures.overtaken);
  }
}
BENCHMARK(BM_SessionWindow1080p30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
