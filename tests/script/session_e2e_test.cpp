// Whole sessions end to end under trouble: the test server, a console host on the invented
// desktop as its own process, and the script runner in this process on a real viewer session.
// Each run prints its figures next to its transcript.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "core/viewer/leg.hpp"
#include "core/viewer/viewer.hpp"
#include "desktop/console_viewer.hpp"
#include "desktop/script_runner.hpp"
#include "desktop/script_viewer.hpp"
#include "tests/script/host_session.hpp"
#include "tests/script/transcript_figures.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/link_server.hpp"

namespace tarvix::testing {
namespace {

using Clock = Clock;

class SessionEndToEnd : public InventedHostTest {};

TEST_F(SessionEndToEnd, ACutNetworkInsideTheSessionComesBackInsideWithinTheWindow) {
  auto setup = desktop::console_viewer_setup(viewer_options(), id_, dir_ / "visor");
  ASSERT_TRUE(setup) << setup.error();
  core::viewer::ViewerHandle handle = core::viewer::start_viewer_session(setup->config, [] {});
  auto phase_is = [&](auto kind) {
    std::lock_guard lock(handle.state->mutex);
    return std::holds_alternative<decltype(kind)>(handle.state->state.phase);
  };

  // One-second pauses span the cut: the step due while the session is away waits for the return.
  std::string script_text;
  for (int i = 0; i < 8; ++i) script_text += "espera 1\n";
  script_text += "mover 0.5,0.5\nida-y-vuelta 1\n";
  std::ostringstream out;
  desktop::StepResult outcome;
  const auto started = Clock::now();
  std::thread script([&] {
    desktop::ViewerScriptSession session(handle);
    desktop::ScriptClock& clock = desktop::real_script_clock();
    desktop::ScriptContext context{session, clock, clock.now(), false, out};
    outcome = desktop::drive_script(context, desktop::script_lines(script_text), nullptr);
  });
  const bool inside =
      wait_until([&] { return phase_is(core::viewer::phase::Inside{}); }, std::chrono::seconds(30));
  const auto inside_at = Clock::now();
  // A second in, as --cortar-red does: the host's resume key has arrived by then.
  if (inside) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    core::viewer::simulate_cut(handle);
  }
  const bool lost = inside && wait_until([&] { return !phase_is(core::viewer::phase::Inside{}); },
                                         std::chrono::seconds(20));
  const auto lost_at = Clock::now();
  const bool back = lost && wait_until([&] { return phase_is(core::viewer::phase::Inside{}); },
                                       std::chrono::seconds(30));
  const auto back_at = Clock::now();
  if (!back) core::viewer::leave_session(handle);
  script.join();
  std::string transcript = out.str();
  std::cout << transcript;
  std::vector<std::string> figures{
      fmt::format("dentro a los {:.1f} s", seconds_between(started, inside_at)),
      fmt::format("corte notado a los {:.1f} s", seconds_between(inside_at, lost_at) - 1.0),
      fmt::format("dentro otra vez {:.1f} s después", seconds_between(lost_at, back_at))};
  for (auto& f : trip_figures(transcript)) figures.push_back(std::move(f));
  std::cout << figures_line(figures);

  ASSERT_TRUE(inside) << read_file(dir_ / "host.err");
  ASSERT_TRUE(lost) << "the cut was never noticed";
  ASSERT_TRUE(back) << transcript << read_file(dir_ / "host.err");
  EXPECT_TRUE(outcome) << outcome.error() << read_file(dir_ / "host.err");
  EXPECT_LT(back_at - lost_at, core::viewer::kCutWindow);
  // The steps after the cut ran on the returned session, none of them failing.
  EXPECT_EQ(transcript.find("no se ha podido"), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("          ida y vuelta del control: "), std::string::npos)
      << transcript;
  // Between two of the transcript's steps lies the whole time away.
  EXPECT_GE(widest_step_gap(transcript), seconds_between(lost_at, back_at) - 0.5) << transcript;
}

TEST_F(SessionEndToEnd, ACancelledSendingLeavesNoFileOnTheHost) {
  // Capped at 4 Mbit/s towards the host, the 4 MiB take about 8 s: the cancel comes mid-way.
  desktop::Options options = viewer_options();
  options.slow_net_kbps = {4000};
  std::string big(4 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 4096);
  { std::ofstream(path("grande.bin"), std::ios::binary) << big; }
  auto [outcome, transcript] = run(options, "envia " + path("grande.bin") +
                                                "\n"
                                                "espera 1.5\n"
                                                "cancela-archivos\n"
                                                "archivos 10\n");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(std::regex_search(
      transcript, std::regex("\n {10}enviar «grande\\.bin» \\(4,2 MB\\): cancelado\n")))
      << transcript;
  auto connected = time_of(transcript, "conectado");
  auto cancelled = time_of(transcript, "cancela-archivos");
  auto waited = time_of(transcript, "archivos 10");
  ASSERT_TRUE(connected && cancelled && waited) << transcript;
  std::cout << figures_line(
      {fmt::format("dentro a los {:.1f} s", *connected),
       fmt::format("cancelado a los {:.1f} s", *cancelled),
       fmt::format("sin archivos abiertos {:.1f} s después", *waited - *cancelled)});
  // Neither the file under its own name nor its partial part stays in the host's folder.
  auto leftovers = [&] {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "recibidos", ec))
      names.push_back(e.path().filename().string());
    return names;
  };
  EXPECT_TRUE(wait_until([&] { return leftovers().empty(); }, std::chrono::seconds(5)))
      << fmt::format("{}", fmt::join(leftovers(), ", "));
  EXPECT_FALSE(std::filesystem::exists(path("recibidos/grande.bin")));
}

}  // namespace
}  // namespace tarvix::testing
