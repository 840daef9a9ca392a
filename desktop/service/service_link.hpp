// The window's link to the installed agent: the thread "servicio" keeps the window connected
// to the pipe as a client, hands every host event the agent sends to the window, remembers the
// agent's version from its greeting, and writes the window's commands to the agent. When the
// agent goes, the window is told that its prompts are closed and nobody is inside; while it
// stays away the window is told once that the service does not answer, and the link tries
// again every second.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/host/host.hpp"
#include "desktop/service/pipe.hpp"
#include "os/clock.hpp"

namespace tarvix::desktop::service {

// What the link does with what it hears, without the pipe or a clock of its own: fed the
// attempts, the lines and the instants, it says what the window is told and when the pipe is
// opened again. Only the thread "servicio" touches it.
class ServiceLinkRules {
 public:
  // What one line of the agent's means.
  struct Heard {
    std::optional<core::host::HostEvent> event;  // for the window
    std::optional<std::string> greeting;         // the agent's version
  };
  // After an attempt or a connection: these events for the window, in order, then the pipe is
  // opened again at `retry_at`.
  struct Next {
    std::vector<core::host::HostEvent> events;
    Instant retry_at;
  };

  // The pipe opened: a connection with no prompt open and no greeting yet.
  void opened();
  Heard line(std::string_view line);
  // The pipe did not open.
  Next failed(Instant now);
  // The current connection ended (the agent's end, or a read that failed).
  Next ended(Instant now);

 private:
  std::set<std::uint64_t> open_prompts_;
  bool greeted_ = false;
  // The window has been told that the service does not answer, in this run of failures.
  bool told_ = false;
};

// The window's road to the agent, as the window's hosting keeps it.
class ServiceLink {
 public:
  // Called on the thread "servicio", never on the caller's.
  using EventSink = std::function<void(core::host::HostEvent)>;
  // How the pipe is opened (the agent's pipe, refused unless root serves it).
  using Opener = std::function<std::expected<SharedPipe, std::string>()>;

  ServiceLink(EventSink sink, Opener opener);
  // Ends the thread: a dropped link never calls its sink again.
  ~ServiceLink();
  ServiceLink(const ServiceLink&) = delete;
  ServiceLink& operator=(const ServiceLink&) = delete;

  // The version the agent greeted the current connection with; none while unconnected.
  std::optional<std::string> agent_version() const;
  // Writes the command as one line when connected; otherwise, or when the write fails, it is
  // lost without a word.
  void send_to_agent(const core::host::HostCommand& command) const;

 private:
  struct Shared;
  void run();
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// What the window's link reports while the agent does not answer.
inline constexpr std::string_view kServiceSilent = "el servicio de Tarvix no contesta";

// Starts the link to this computer's agent.
std::unique_ptr<ServiceLink> start_service_link(ServiceLink::EventSink sink);

}  // namespace tarvix::desktop::service
