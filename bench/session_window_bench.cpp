// The whole cost of a session window showing a 1080p30 picture (target: every decoded picture
// shown in at most 16 ms at the 95th percentile, and the process under the cores a plain video
// player takes for the same frames on the same software OpenGL). A session window as the main
// window opens it, on an Xvfb of its own, over an invented session inside a computer: a thread
// of its own hands it a new 1920×1080 picture every 33 ms in planes, as the decoder does, and
// asks for a repaint. The figures are each frame's time (from the toolkit's measure of it) and
// the CPU the GUI thread spent per frame, median and 95th percentile; over the wall time in
// cores, the whole process's CPU, the software rasteriser's threads' share of it, the GUI
// thread's and the feeding thread's; and the pictures the window never took because the next
// one came first. Beside it, as the reference, a plain video player (ffplay on SDL's OpenGL
// renderer) shows the same pictures at the same size and rate on an Xvfb of its own; the two
// run interleaved, three times each.
#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/support/interleaved.hpp"
#include "core/media/samples.hpp"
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

double process_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The user and system CPU in a /proc stat file (fields 14 and 15, in ticks); a process's own
// file counts all its threads.
double stat_cpu_seconds(const std::filesystem::path& stat_file) {
  std::ifstream in(stat_file);
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double utime = 0;
  for (int n = 3; fields >> field; ++n) {
    if (n == 14) utime = std::stod(field);
    if (n == 15) return (utime + std::stod(field)) / static_cast<double>(sysconf(_SC_CLK_TCK));
  }
  return 0;
}

// The CPU of a process's threads whose name starts so (the software rasteriser's workers are
// "llvmpipe-N"), from the kernel's per-thread counts.
double threads_cpu_seconds(std::string_view prefix, const std::string& pid = "self") {
  double total = 0;
  std::error_code ec;
  for (const auto& task :
       std::filesystem::directory_iterator(std::filesystem::path("/proc") / pid / "task", ec)) {
    std::string comm;
    std::getline(std::ifstream(task.path() / "comm"), comm);
    if (comm.starts_with(prefix)) total += stat_cpu_seconds(task.path() / "stat");
  }
  return total;
}

// Two pictures in planes (Y, then U and V at half size both ways) that differ everywhere, so
// that every upload is a whole new picture.
std::vector<std::vector<std::uint8_t>> invented_pictures() {
  constexpr std::size_t luma = std::size_t{kWidth} * kHeight, chroma = luma / 4;
  std::vector<std::vector<std::uint8_t>> out(2, std::vector<std::uint8_t>(luma + 2 * chroma));
  for (std::size_t n = 0; n < out.size(); ++n) {
    std::uint8_t* y = out[n].data();
    std::uint8_t* u = y + luma;
    std::uint8_t* v = u + chroma;
    for (std::uint32_t r = 0; r < kHeight; ++r)
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        y[std::size_t{r} * kWidth + x] =
            static_cast<std::uint8_t>(16 + (x * 219 / kWidth + n * 90) % 220);
        if (r % 2 == 0 && x % 2 == 0) {
          std::size_t c = std::size_t{r / 2} * (kWidth / 2) + x / 2;
          u[c] = static_cast<std::uint8_t>(((r / 60 + n) % 2) ? 160 : 90);
          v[c] = static_cast<std::uint8_t>(16 + r * 224 / kHeight);
        }
      }
  }
  return out;
}

// The invented session: its state, and the thread that plays the decoder.
struct Decoder {
  std::shared_ptr<cv::SharedViewerState> state = std::make_shared<cv::SharedViewerState>();
  std::optional<core::Receiver<cv::ViewerEvent>> events;
  std::atomic<std::uint64_t> handed{0};
  std::atomic<std::uint64_t> overtaken{0};  // replaced before the window took it
  std::atomic<double> feeder_cpu{0};        // this thread's CPU so far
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
          p.planes = std::move(s.picture_spare);
          p.planes.assign(pictures[n % 2].begin(), pictures[n % 2].end());
          s.picture = std::move(p);
          ++s.picture_serial;
        }
        handed.fetch_add(1);
        feeder_cpu.store(thread_cpu_seconds());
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
  double process_seconds = 0;
  double rasteriser_seconds = 0;
  double feeder_seconds = 0;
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
    session_ = ui::open_session_window(context, config, "Banco", nullptr, data, texts_,
                                       [this](cv::ViewerConfig, cv::Repaint repaint) {
                                         return decoder_.launch(std::move(repaint));
                                       });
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
      process_start_ = process_cpu_seconds();
      rasteriser_start_ = threads_cpu_seconds("llvmpipe");
      feeder_start_ = decoder_.feeder_cpu.load();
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
        figures_.process_seconds = process_cpu_seconds() - process_start_;
        figures_.rasteriser_seconds = threads_cpu_seconds("llvmpipe") - rasteriser_start_;
        figures_.feeder_seconds = decoder_.feeder_cpu.load() - feeder_start_;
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
  double process_start_ = 0;
  double rasteriser_start_ = 0;
  double feeder_start_ = 0;
  double last_cpu_ = 0;
  std::uint64_t handed_start_ = 0;
  std::uint64_t overtaken_start_ = 0;
};

// The Xvfb each run shows its window on, big enough for the picture at its own size.
bool screen(benchmark::State& state, std::optional<tarvix::testing::XvfbDisplay>& display) {
  try {
    display.emplace(2560, 1600);
    return true;
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return false;
  }
}

void BM_SessionWindow1080p30(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<tarvix::testing::XvfbDisplay> display;
    if (!screen(state, display)) return;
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
    auto cores = [&](double seconds) {
      return figures.wall_seconds > 0 ? seconds / figures.wall_seconds : 0;
    };
    state.counters["gui_cores"] = cores(figures.cpu_seconds);
    state.counters["process_cores"] = cores(figures.process_seconds);
    state.counters["llvmpipe_cores"] = cores(figures.rasteriser_seconds);
    state.counters["feeder_cores"] = cores(figures.feeder_seconds);
    state.counters["pictures"] = static_cast<double>(figures.handed);
    state.counters["not_shown"] = static_cast<double>(figures.overtaken);
  }
}
BENCHMARK(BM_SessionWindow1080p30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// The reference: the same two pictures, alternated in a raw file the player loops over, shown
// at their own size, 30 a second, through SDL's OpenGL renderer (its planes as textures and a
// shader, as ours) on the same software OpenGL. Its process's CPU is measured from outside
// over the same warm-up and span.
void BM_PlainPlayer1080p30(benchmark::State& state) {
  for (auto _ : state) {
    std::optional<tarvix::testing::XvfbDisplay> display;
    if (!screen(state, display)) return;
    tarvix::testing::TempDir dir;
    const auto pictures = invented_pictures();
    const auto clip = dir / "cuadros.yuv";
    {
      std::ofstream out(clip, std::ios::binary);
      for (int n = 0; n < 30; ++n)
        out.write(reinterpret_cast<const char*>(pictures[n % 2].data()),
                  static_cast<std::streamsize>(pictures[n % 2].size()));
    }
    tarvix::testing::Child::Options options;
    options.env["SDL_RENDER_DRIVER"] = "opengl";
    options.stderr_file = dir / "ffplay.txt";
    tarvix::testing::Child player(
        {"ffplay", "-loglevel", "error", "-f", "rawvideo", "-pixel_format", "yuv420p",
         "-video_size", fmt::format("{}x{}", kWidth, kHeight), "-framerate", "30", "-loop", "0",
         "-an", "-sn", clip.string()},
        options);
    std::this_thread::sleep_for(kWarmUp);
    if (!player.running()) {
      state.SkipWithError("ffplay no está o no arranca (scripts/deps.sh lo instala)");
      return;
    }
    const std::string pid = std::to_string(player.pid());
    const auto stat = std::filesystem::path("/proc") / pid / "stat";
    const auto start = std::chrono::steady_clock::now();
    const double process_start = stat_cpu_seconds(stat);
    const double rasteriser_start = threads_cpu_seconds("llvmpipe", pid);
    std::this_thread::sleep_for(kMeasured);
    const double process = stat_cpu_seconds(stat) - process_start;
    const double rasteriser = threads_cpu_seconds("llvmpipe", pid) - rasteriser_start;
    if (!player.running()) {
      state.SkipWithError(
          ("ffplay terminó antes de tiempo: " + (dir / "ffplay.txt").string()).c_str());
      return;
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.counters["process_cores"] = process / wall;
    state.counters["llvmpipe_cores"] = rasteriser / wall;
  }
}
BENCHMARK(BM_PlainPlayer1080p30)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return tarvix::bench::run_interleaved(argc, argv, {"--benchmark_repetitions=3"});
}
