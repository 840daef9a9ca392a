// The operating system a peer announces, as control and signalling messages carry it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "proto/wire.hpp"

namespace tarvix::proto {

enum class Platform : std::uint8_t { Windows, MacOs, Linux, Android, Ios };

}  // namespace tarvix::proto

namespace tarvix::proto::wire {

// No catch-all: any other text refuses the message.
template <>
struct EnumNames<Platform> {
  static constexpr std::array<EnumName<Platform>, 5> values{
      {{Platform::Windows, "windows", "Windows"},
       {Platform::MacOs, "macos", "MacOs"},
       {Platform::Linux, "linux", "Linux"},
       {Platform::Android, "android", "Android"},
       {Platform::Ios, "ios", "Ios"}}};
  static constexpr std::optional<Platform> fallback = std::nullopt;
};

}  // namespace tarvix::proto::wire
