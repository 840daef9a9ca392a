// Who serves this computer as a host: the host thread "equipo" in this process, or the
// installed agent over its pipe; how the window chooses, starts and restarts that road, and
// the road by which its commands go.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/host/host.hpp"
#include "desktop/service/service_link.hpp"
#include "desktop/ui/tray.hpp"

namespace tarvix::desktop::ui {

class MainWindow;

enum class HostRole : std::uint8_t { InProcess = 0, Agent = 1, None = 2 };

// The agent's road: the window's link over the pipe (its reader thread "servicio").
using HostLink =
    std::variant<std::monostate, core::host::HostSender, std::unique_ptr<service::ServiceLink>>;

// What hosting asks of the system, so that tests can stand in for the installed service.
struct HostingEnv {
  std::function<bool()> service_installed;
  // Starts the pipe reader "servicio" giving every event to the sink.
  std::function<std::unique_ptr<service::ServiceLink>(core::host::HostEventSink)>
      start_service_link;
  std::function<std::unique_ptr<TrayHandle>(TraySpawn)> spawn_tray;
};
HostingEnv system_hosting_env();

// Chooses the road and starts it.
void setup_hosting(MainWindow& w);
// Ends the road in use, forgets what the host reported, and sets hosting up again.
void stop_hosting(MainWindow& w);
// Sends a command by the road of `host_role`; nothing is sent in role 2.
void send_to_host_road(MainWindow& w, core::host::HostCommand command);
// The version the agent greeted the window with; none unless the agent serves this computer
// and has greeted the link.
std::optional<std::string> agent_version(const MainWindow& w);

}  // namespace tarvix::desktop::ui
