/*
 * Turns key names and waiting consent requests into codes and events for other code to use;
 * neither function keeps state between calls.
 */
#include "desktop/keys.hpp"

#include <fmt/format.h>

#include "proto/text.hpp"

namespace tarvix::desktop {
std::expected<std::vector<std::uint16_t>, std::string> parse_key_combination(
    std::string_view text, const KeyNameLookup& key_name_to_vk) {
  std::string_view rest = proto::trim_white_space(text);
  std::vector<std::uint16_t> codes;
  for (;;) {
    auto plus = rest.find('+');
    // Without a further "+" the count is npos and the piece is all that remains. "ctrl+" therefore
    // ends by passing an empty name to the lookup.
    std::string_view piece = rest.substr(0, plus);
    auto code = key_name_to_vk(proto::trim_white_space(piece));
    if (!code) return std::unexpected(fmt::format("tecla desconocida: {}", piece));
    codes.push_back(*code);
    if (plus == std::string_view::npos) return codes;
    rest.remove_prefix(plus + 1);
  }
}

std::vector<core::host::HostEvent> waiting_request_events(
    const std::vector<WaitingRequest>& waiting, std::chrono::steady_clock::time_point now) {
  std::vector<core::host::HostEvent> events;
  for (const auto& w : waiting) {
    std::uint32_t seconds = 0;
    if (w.expires > now) {
      auto left = std::chrono::duration_cast<std::chrono::seconds>(w.expires - now).count();
      // Clamps before narrowing, since a plain cast of 4294967296 would wrap to 0 seconds.
      seconds = left > 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<std::uint32_t>(left);
    }
    events.push_back(core::host::host_event::Prompt{w.guest, seconds});
  }
  return events;
}

}  // namespace tarvix::desktop
