// A small process for the log tests: runs the steps named on its command line against a
// fresh log target, one process-wide state per run.
//   line:TEXT  fileonly:TEXT  open:PATH (prints ok/fail)  sleep:MS  threads:N:M
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"

int main(int argc, char** argv) {
  using namespace tarvix::core;
  for (int i = 1; i < argc; ++i) {
    const std::string step = argv[i];
    const auto colon = step.find(':');
    const std::string verb = step.substr(0, colon);
    const std::string arg = colon == std::string::npos ? "" : step.substr(colon + 1);
    if (verb == "clock") {
      clock_us();
    } else if (verb == "line") {
      log_line(arg);
    } else if (verb == "fileonly") {
      log_line_file_only(arg);
    } else if (verb == "open") {
      std::printf("%s\n", open_log_file(arg) ? "ok" : "fail");
      std::fflush(stdout);
    } else if (verb == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(arg)));
    } else if (verb == "threads") {
      const auto sep = arg.find(':');
      const int n = std::stoi(arg.substr(0, sep));
      const int m = std::stoi(arg.substr(sep + 1));
      std::vector<std::thread> threads;
      for (int t = 0; t < n; ++t) {
        threads.emplace_back([t, m] {
          const std::string filler(200, static_cast<char>('a' + t % 26));
          for (int k = 0; k < m; ++k) log_line("hilo " + std::to_string(t) + " " + filler);
        });
      }
      for (auto& th : threads) th.join();
    } else {
      std::fprintf(stderr, "unknown step %s\n", step.c_str());
      return 2;
    }
  }
  return 0;
}
