// The window as it runs on a computer where the service is installed, with a stand-in agent:
// the HostEvents it reports are the JSON lines that the test appends to EVENTS, and every
// HostCommand the window sends is appended as one JSON line to COMMANDS.
//   tarvix_agentwindow EVENTS COMMANDS [the window's options…]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/entry.hpp"
#include "desktop/json_forms.hpp"
#include "desktop/options.hpp"
#include "desktop/ui/hosting.hpp"
#include "desktop/ui/main_window.hpp"
#include "desktop/window_start.hpp"

namespace {

using namespace tarvix;

class FileServiceLink final : public desktop::ui::ServiceLink {
 public:
  FileServiceLink(std::string events, std::string commands, core::host::HostEventSink sink)
      : commands_(std::move(commands)) {
    reader_ =
        std::jthread([events = std::move(events), sink = std::move(sink)](std::stop_token stop) {
          std::size_t done = 0;
          while (!stop.stop_requested()) {
            std::ifstream in(events);
            std::string line;
            std::size_t n = 0;
            while (std::getline(in, line)) {
              if (n++ < done) continue;
              if (auto e = desktop::deserialize_host_event(line)) sink(std::move(*e));
              done = n;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
        });
  }
  void send_to_agent(const core::host::HostCommand& command) override {
    std::lock_guard lock(mutex_);
    std::ofstream(commands_, std::ios::app) << desktop::serialize_host_command(command) << "\n";
  }
  std::optional<std::string> agent_version() const override { return "0.1.14"; }

 private:
  std::string commands_;
  std::mutex mutex_;
  std::jthread reader_;
};

}  // namespace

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
  desktop::ui::HostingEnv env = desktop::ui::system_hosting_env();
  env.service_installed = [] { return true; };
  env.start_service_link = [events, commands](core::host::HostEventSink sink) {
    return std::make_shared<FileServiceLink>(events, commands, std::move(sink));
  };
  auto ran = desktop::ui::run_window_with(*window, env);
  if (!ran) {
    std::fprintf(stderr, "tarvix: %s\n", ran.error().message.c_str());
    return 1;
  }
  return 0;
}
