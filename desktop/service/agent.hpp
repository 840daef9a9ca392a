// The agent: the process that the service keeps in the console session. It runs this
// computer's host session for its whole life, serves the user's windows over the pipe (every
// host event goes to every window; a window's answers and kicks go to the host), opens the
// user's window when a technician asks to enter and no window listens, keeps the updater
// going, and ends when the service sets "Global\TarvixParar" or the host says it must.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/host/host.hpp"
#include "desktop/options.hpp"
#include "desktop/service/agent_messages.hpp"
#include "desktop/service/updates.hpp"
#include "proto/signed.hpp"

namespace tarvix::desktop::service {

using AgentClock = std::chrono::steady_clock;
using AgentInstant = AgentClock::time_point;

// A technician's request to enter that still waits for its answer.
struct PendingPrompt {
  core::host::Guest guest;
  AgentInstant deadline;
};

// What the agent's loop reaches outside itself.
struct AgentPorts {
  std::function<void(core::host::HostCommand)> to_host;
  // Starts the user's window (in the tray when asked).
  std::function<void(bool tray)> open_window;
  // Somebody is signed in to the agent's session.
  std::function<bool()> user_signed_in;
  // After each registration with the server.
  std::function<void()> confirm_trial;
  std::function<AgentInstant()> now;
  std::function<void(std::string_view)> log;
};

// The agent's loop: its state and what it does with each message. Nothing else touches it.
class AgentLoop {
 public:
  AgentLoop(AgentPorts ports, bool auto_accept, std::unique_ptr<AgentUpdater> updater,
            core::host::HostSender host);
  // Handles one message whole; a value when the agent ends: success, or its failure text.
  std::optional<std::expected<void, std::string>> handle(AgentMessage message);

  std::size_t windows() const { return connected_windows_.size(); }
  const std::vector<PendingPrompt>& pending_prompts() const { return pending_prompts_; }

 private:
  std::optional<std::expected<void, std::string>> on_host_event(core::host::HostEvent event);
  void on_window(agent_message::WindowConnected window);
  void on_command(const core::host::HostCommand& command);
  void on_update(const UpdateWork& work);
  void store(const core::host::HostEvent& event);
  void forward(const core::host::HostEvent& event);
  void broadcast(const std::optional<UpdateNews>& news);
  void opening_rule(bool tray);
  bool nobody_inside() const { return pending_prompts_.empty() && guests_.empty(); }
  bool online() const;

  AgentPorts ports_;
  bool auto_accept_;
  std::unique_ptr<AgentUpdater> updater_;
  core::host::HostSender host_;
  std::map<std::uint64_t, std::shared_ptr<WindowSender>> connected_windows_;
  std::optional<core::host::HostEvent> last_link_state_;
  std::optional<core::host::HostEvent> last_enrolment_;
  std::vector<PendingPrompt> pending_prompts_;
  std::vector<core::host::Guest> guests_;
  std::optional<AgentInstant> last_window_opening_;
};

// "el servicio pide parar".
std::string_view stop_requested_text();

// "dentro: {}": each technician as "name (org)", or "nadie".
std::string agent_inside_line(const std::vector<core::host::Guest>& guests);

// Starts this program as the user signed in to the agent's session; logs how it went.
void open_user_window(bool tray);

// The whole of the mode --agente; returns only when the agent ends.
std::expected<void, std::string> run_agent(const Options& options,
                                           const std::vector<proto::TrustedKey>& server_keys);

}  // namespace tarvix::desktop::service
