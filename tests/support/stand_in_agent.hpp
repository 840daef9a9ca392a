// The agent's side of the pipe as a test plays it: the real pipe server greets the windows that
// connect (in the folder that TARVIX_CANALES names for every process of the test); the test
// reports host events to them and reads back the commands they sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/host/host.hpp"
#include "desktop/service/agent_messages.hpp"

namespace tarvix::testing {

class StandInAgent {
 public:
  // TARVIX_CANALES must be set first. `on_command` (optional) is called on the agent's loop
  // with each command, as a JSON line.
  explicit StandInAgent(std::function<void(const std::string&)> on_command = {});
  ~StandInAgent();
  StandInAgent(const StandInAgent&) = delete;
  StandInAgent& operator=(const StandInAgent&) = delete;

  // Sends the event (or its JSON line) to every window connected now; while none is, it waits
  // for the first one.
  void report(const core::host::HostEvent& event);
  void report_line(std::string line);
  // The commands the windows sent, as JSON lines, in order.
  std::vector<std::string> commands() const;
  bool wait_windows(std::size_t count, std::chrono::milliseconds limit);
  bool wait_commands(std::size_t count, std::chrono::milliseconds limit);

 private:
  struct Window {
    std::uint64_t number;
    std::shared_ptr<desktop::service::WindowSender> sender;
  };
  void loop(desktop::service::AgentReceiver inbox, std::stop_token stop);

  std::function<void(const std::string&)> on_command_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Window> windows_;
  std::vector<std::string> waiting_;
  std::vector<std::string> commands_;
  std::jthread server_;
  std::jthread loop_;
};

}  // namespace tarvix::testing
