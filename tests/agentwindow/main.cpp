// The window as it runs on a computer where the service is installed, talking over the real
// pipe to a stand-in agent in this process: the HostEvents it reports are the JSON lines that
// the test appends to EVENTS, and every HostCommand the window sends is appended as one JSON
// line to COMMANDS. TARVIX_CANALES must name the test's own folder of pipes.
//   tarvix_agentwindow EVENTS COMMANDS [the window's options…]
// With TARVIX_PRUEBA_INSTALADO naming a file, the service counts as installed only once that
// file exists. The window's install starts this program again with --instalar: it is then the
// stand-in installer, which writes its arguments to FILE.orden, waits until the test writes an
// exit status to FILE.sigue, and leaves FILE behind when that status is 0.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

namespace {

int stand_in_installer(const std::string& installed, const std::vector<std::string>& args) {
  {
    std::ofstream order(installed + ".orden");
    for (const std::string& a : args) order << a << "\n";
  }
  for (int i = 0; i < 1200; ++i) {
    std::ifstream go(installed + ".sigue");
    int status = 0;
    if (go >> status) {
      if (status == 0) std::ofstream(installed) << "instalado\n";
      if (status != 0) std::fprintf(stderr, "tarvix: instalación de prueba fallida\n");
      return status;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const char* installed_mark = std::getenv("TARVIX_PRUEBA_INSTALADO");
  if (installed_mark != nullptr && *installed_mark != '\0' && argc >= 2 &&
      std::string(argv[1]) == "--instalar")
    return stand_in_installer(installed_mark, std::vector<std::string>(argv + 1, argv + argc));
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
  if (installed_mark != nullptr && *installed_mark != '\0')
    env.service_installed = [mark = std::string(installed_mark)] {
      std::error_code ec;
      return std::filesystem::exists(mark, ec);
    };
  else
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
