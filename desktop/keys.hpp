// Key combinations of test scripts ("ctrl+alt+supr") and the consent requests still waiting
// that the agent repeats to a window that connects late.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/host/host.hpp"

namespace tarvix::desktop {

// A key name to its Windows virtual-key code (the script runner's table); nothing when unknown.
using KeyNameLookup = std::function<std::optional<std::uint16_t>(std::string_view)>;

// The codes of the names joined by "+", in the order written; "tecla desconocida: {}" with the
// first unknown piece as it stood between the "+" signs.
std::expected<std::vector<std::uint16_t>, std::string> parse_key_combination(
    std::string_view text, const KeyNameLookup& key_name_to_vk);

// A consent request that nobody has answered yet, as the agent keeps it.
struct WaitingRequest {
  core::host::Guest guest;
  std::chrono::steady_clock::time_point expires;
};

// One Prompt per waiting request, in list order, with the whole seconds left (0 once expired).
std::vector<core::host::HostEvent> waiting_request_events(
    const std::vector<WaitingRequest>& waiting, std::chrono::steady_clock::time_point now);

}  // namespace tarvix::desktop
