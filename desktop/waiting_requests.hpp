// The consent requests still waiting that the agent repeats to a window that connects late.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "core/host/host.hpp"
#include "os/clock.hpp"

namespace tarvix::desktop {

// A consent request that nobody has answered yet, as the agent keeps it.
struct WaitingRequest {
  core::host::Guest guest;
  Instant expires;
};

// One Prompt per waiting request, in list order, with the whole seconds left (0 once expired).
std::vector<core::host::HostEvent> waiting_request_events(
    const std::vector<WaitingRequest>& waiting, Instant now);

}  // namespace tarvix::desktop
