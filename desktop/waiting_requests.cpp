/*
 * Turns pending consent requests into prompts whose countdowns are all measured against the same
 * `now`.
 */
#include "desktop/waiting_requests.hpp"

namespace tarvix::desktop {
std::vector<core::host::HostEvent> waiting_request_events(
    const std::vector<WaitingRequest>& waiting, Instant now) {
  std::vector<core::host::HostEvent> events;
  for (const auto& w : waiting) {
    std::uint32_t seconds = 0;
    if (w.expires > now) {
      // The cast drops fractions: 2.9 seconds left gives 2, and 0.9 gives 0, like an expired
      // request.
      auto left = std::chrono::duration_cast<std::chrono::seconds>(w.expires - now).count();
      seconds = left > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(left);
    }
    events.push_back(core::host::host_event::Prompt{w.guest, seconds});
  }
  return events;
}

}  // namespace tarvix::desktop
