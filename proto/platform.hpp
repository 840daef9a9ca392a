// The operating system of a peer, shared by the control and the signalling messages.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "proto/wire.hpp"

namespace tarvix::proto {

enum class Platform : std::uint8_t { Windows, MacOs, Linux, Android, Ios };

}  // namespace tarvix::proto

namespace tarvix::proto::wire {

// No catch-all: any other text refuses the message that holds it.
template <>
struct EnumNames<Platform> {
  static constexpr std::array<EnumName<Platform>, 5> values{{
      {Platform::Windows, "windows", "Windows"},
      {Platform::MacOs, "macos", "macOS"},
      {Platform::Linux, "linux", "Linux"},
      {Platform::Android, "android", "Android"},
      {Platform::Ios, "ios", "iOS"},
  }};
  static constexpr std::optional<Platform> fallback = std::nullopt;
};

}  // namespace tarvix::proto::wire
