// IP and socket addresses as plain values: what the wire formats, the network paths and the
// WebRTC layer exchange. No sockets here; core/udp converts to and from the system's records.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tarvix::proto {

struct IpAddress {
  enum class Family : std::uint8_t { V4, V6 };
  Family family = Family::V4;
  // Network order; an IPv4 address uses the first four bytes, the rest stay zero.
  std::array<std::uint8_t, 16> bytes{};

  static IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static IpAddress v4(const std::array<std::uint8_t, 4>& octets);
  static IpAddress v6(const std::array<std::uint8_t, 16>& octets);
  // "192.0.2.1" or "2001:db8::1" (no brackets, no zone).
  static std::optional<IpAddress> parse(std::string_view text);

  bool is_v4() const { return family == Family::V4; }
  bool is_v6() const { return family == Family::V6; }
  // 4 or 16.
  std::size_t size() const { return is_v4() ? 4 : 16; }
  bool is_unspecified() const;
  bool is_loopback() const;
  std::string to_string() const;

  auto operator<=>(const IpAddress&) const = default;
};

struct SocketAddress {
  IpAddress ip;
  std::uint16_t port = 0;
  // IPv6 only; always 0 for IPv4.
  std::uint32_t flowinfo = 0;
  std::uint32_t scope_id = 0;

  SocketAddress() = default;
  SocketAddress(IpAddress address, std::uint16_t port_number) : ip(address), port(port_number) {}

  // "192.0.2.1:3478", "[2001:db8::1]:3478" or "[fe80::1%2]:5000" (numeric zone only).
  static std::optional<SocketAddress> parse(std::string_view text);
  // The same forms as parse reads; the zone is written only when the scope is not 0.
  std::string to_string() const;

  // Family, address, port and, for IPv6, flow information and scope.
  auto operator<=>(const SocketAddress&) const = default;
};

}  // namespace tarvix::proto

template <>
struct fmt::formatter<tarvix::proto::IpAddress> : fmt::formatter<std::string_view> {
  auto format(const tarvix::proto::IpAddress& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};

template <>
struct fmt::formatter<tarvix::proto::SocketAddress> : fmt::formatter<std::string_view> {
  auto format(const tarvix::proto::SocketAddress& a, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(a.to_string(), ctx);
  }
};
