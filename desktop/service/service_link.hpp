// The window's link to the installed agent: the thread "servicio" keeps the window connected
// to the pipe as a client, hands every host event the agent sends to the window, remembers the
// agent's version from its greeting, and writes the window's commands to the agent. When the
// agent goes, the window is told that its prompts are closed and nobody is inside; while it
// stays away the window is told once that the service does not answer, and the link tries
// again every second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "core/host/host.hpp"
#include "desktop/service/pipe.hpp"

namespace tarvix::desktop::service {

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
