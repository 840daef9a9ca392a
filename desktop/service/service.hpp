// The service "Tarvix" (mode --servicio): it hosts nothing itself. It keeps one agent running
// on the console's screen, as root, following the console when it moves to another session;
// owns the named objects through which the other processes reach it; asks for Ctrl+Alt+Del;
// holds the agent back while the computer restarts for a technician; and hands a downloaded
// version to the updater. Everything it does goes to "servicio.log".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/service/install.hpp"
#include "desktop/service/updates.hpp"
#include "os/clock.hpp"
#include "os/named.hpp"
#include "os/secure_attention.hpp"

namespace tarvix::desktop::service {

// The console as the service sees it: where the agent must run. Two spots are the same place
// when their session and display are (the display's authority may be found later).
struct ConsoleSpot {
  std::string session;  // logind's session, or the display when it has none
  std::string display;
  std::vector<std::string> variables;  // what the agent is given to reach that screen
  friend bool operator==(const ConsoleSpot& a, const ConsoleSpot& b) {
    return a.session == b.session && a.display == b.display;
  }
};
// The console now; none when no screen is attached to it; a text when it cannot be asked.
std::expected<std::optional<ConsoleSpot>, std::string> console_spot();

// The service arguments: what is passed on to the agent after --agente, the words refused,
// and whether --sin-firma is among them. Only the options of an installed computer reach the
// agent; a test option such as --aceptar (which would let every technician in unasked) never
// does, nor anything else that an installed agent does not read.
struct AgentArguments {
  std::vector<std::string> passed;
  std::vector<std::string> refused;
  bool unsigned_ok = false;
};
AgentArguments agent_arguments(const std::vector<std::string>& service_args);

// A running agent, as the service watches it.
class AgentProcess {
 public:
  virtual ~AgentProcess() = default;
  // The exit code once it has ended, waiting up to `limit`.
  virtual std::optional<int> wait(std::chrono::milliseconds limit) = 0;
  virtual void terminate() = 0;
};

// Signals the stop event (when there is one) and waits up to 3000 ms; otherwise, or at once
// when not graceful, terminates the agent and waits up to 5000 ms.
void stop_agent(AgentProcess& agent, bool graceful, os::NamedEvent* stop_event);

// The named objects; each one that could not be made is missing.
struct ServiceObjects {
  std::optional<os::NamedEvent> sas, stop, restart, update;
  std::optional<os::SharedMemory> keys, returns;
};
// Makes them new (not signalled, empty) in their order and logs each failure afterwards.
ServiceObjects create_service_objects(const std::function<void(std::string_view)>& log);
// Removes their names, as the uninstall does.
void remove_service_objects();

// What the service's loop reaches outside itself.
struct ServicePorts {
  std::function<std::expected<std::optional<ConsoleSpot>, std::string>()> console;
  // Starts the agent for the spot (the failure text is the one logged).
  std::function<std::expected<std::unique_ptr<AgentProcess>, std::string>(const ConsoleSpot&)>
      launch;
  std::function<os::SecureAttention()> secure_attention;
  std::function<void(std::string_view)> log;
  UpdateSteps update;
};

// What woke a round of the loop.
struct ServiceSignals {
  bool stop = false, sas = false, restart = false, update = false;
};

class ServiceLoop {
 public:
  ServiceLoop(ServicePorts ports, ServiceObjects& objects, bool unsigned_ok, Instant start);
  // Waits up to `limit` (in short slices, none of the objects can be waited on together) for
  // the stop flag, the events or the agent's end.
  ServiceSignals wait(const std::atomic<bool>& stop, std::chrono::milliseconds limit);
  // One round after the wait; false when the service must end.
  bool round(const ServiceSignals& signals, Instant now);

  bool agent_running() const { return agent_ != nullptr; }

 private:
  void launch(Instant now);

  ServicePorts ports_;
  ServiceObjects& objects_;
  bool unsigned_ok_;
  std::unique_ptr<AgentProcess> agent_;
  ConsoleSpot agent_spot_;
  Instant next_launch_;
  std::optional<Instant> hold_until_;
  std::optional<std::string> last_failure_;
  bool told_no_display_ = false;
};

// The service's line when the console has no screen to serve.
inline constexpr std::string_view kNoConsoleDisplay =
    "no hay ninguna pantalla en la consola: el agente espera a que haya una";

inline constexpr auto kRestartHold = std::chrono::seconds(180);

// The mode --servicio: the service's whole life when the service manager started it; by hand,
// "esto lo arranca Windows como servicio, no a mano: {}".
std::expected<void, std::string> run_service_dispatcher(const std::vector<std::string>& args);

}  // namespace tarvix::desktop::service
