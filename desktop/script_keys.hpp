// Key names of test scripts and key combinations written with "+".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::desktop {

// The Windows virtual-key code of a script key name (compared after lower-casing), or none.
std::optional<std::uint16_t> key_name_to_vk(std::string_view name);

// The codes of "ctrl+alt+supr" in the order written, or "tecla desconocida: {}" with the
// first unknown piece as it stood between the "+" signs.
std::expected<std::vector<std::uint16_t>, std::string> parse_key_combination(std::string_view text);

}  // namespace tarvix::desktop
