// The window as it runs on a computer where the service is installed, talking over the real
// pipe to a stand-in agent in this process: the HostEvents it reports are the JSON lines that
// the test appends to EVENTS, and every HostCommand the window sends is appended as one JSON
// line to COMMANDS. TARVIX_CANALES must name the test's own folder of pipes.
//   tarvix_agentwindow EVENTS COMMANDS [the window's options…]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/entry.hpp"
#include "desktop/options.hpp"
#include "desktop/ui/hosting.hpp"
#include "desktop/ui/main_window.hpp"
#include "desktop/window_start.hpp"
#include "tests/support/stand_in_agent.hpp"

using namespace tarvix;

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "uso: tarvix_agentwindow EVENTOS ORDENES [opciones]\n");
    return 2;
  }
  std::string events = argv[1], commands = argv[2];
  std::vector<std::string> args(argv + 3, argv + argc);
  auto options = desktop::parse_options(args);
  if (!options) {
    std::fprintf(stderr, "tarvix: %s\n", options.error().c_str());
    return 1;
  }
  auto window = desktop::build_window_options(*options, desktop::chosen_data_folder(*options));
  if (!window) {
    std::fprintf(stderr, "tarvix: %s\n", window.error().c_str());
    return 1;
  }
  const char* pipes = std::getenv("TARVIX_CANALES");
  if (pipes == nullptr || *pipes == '\0') {
    std::fprintf(stderr, "tarvix_agentwindow: falta TARVIX_CANALES\n");
    return 2;
  }
  std::mutex written;
  testing::StandInAgent agent([&](const std::string& line) {
    std::lock_guard lock(written);
    std::ofstream(commands, std::ios::app) << line << "\n";
  });
  // The test's lines go to the windows as the agent's reports.
  std::jthread reader([&](std::stop_token stop) {
    std::size_t done = 0;
    while (!stop.stop_requested()) {
      std::ifstream in(events);
      std::string line;
      for (std::size_t n = 0; std::getline(in, line); ++n)
        if (n >= done) {
          agent.report_line(line);
          done = n + 1;
        }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  desktop::ui::HostingEnv env = desktop::ui::system_hosting_env();
  env.service_installed = [] { return true; };
  auto ran = desktop::ui::run_window_with(*window, env);
  // The window's last commands are read before the agent goes.
  (void)agent.wait_windows(0, std::chrono::seconds(5));
  if (!ran) {
    std::fprintf(stderr, "tarvix: %s\n", ran.error().message.c_str());
    return 1;
  }
  return 0;
}
