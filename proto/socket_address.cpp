/*
 * Converts IP addresses and address-with-port pairs between text and binary form.
 * SocketAddress::parse cuts the text into host, optional numeric zone and port, and leaves the
 * host to IpAddress::parse; the to_string methods go the other way. Both families share one byte
 * array in network order, of which IPv4 uses the first four bytes, so family must be consulted
 * before the bytes are interpreted.
 */
#include "proto/socket_address.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

namespace tarvix::proto {

IpAddress IpAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return v4(std::array<std::uint8_t, 4>{a, b, c, d});
}

IpAddress IpAddress::v4(const std::array<std::uint8_t, 4>& octets) {
  IpAddress r;
  r.family = Family::V4;
  std::memcpy(r.bytes.data(), octets.data(), 4);
  return r;
}

IpAddress IpAddress::v6(const std::array<std::uint8_t, 16>& octets) {
  IpAddress r;
  r.family = Family::V6;
  r.bytes = octets;
  return r;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // 45 characters is the longest text form of an IPv6 address, one less than INET6_ADDRSTRLEN,
  // which counts the terminator.
  if (text.empty() || text.size() > 45) return std::nullopt;
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  std::array<std::uint8_t, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) {
    return v4(std::array<std::uint8_t, 4>{buf[0], buf[1], buf[2], buf[3]});
  }
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return v6(buf);
  return std::nullopt;
}

bool IpAddress::is_unspecified() const {
  for (std::size_t i = 0; i < size(); ++i) {
    if (bytes[i] != 0) return false;
  }
  return true;
}

bool IpAddress::is_loopback() const {
  if (is_v4()) return bytes[0] == 127;
  for (std::size_t i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

std::string IpAddress::to_string() const {
  char out[INET6_ADDRSTRLEN] = {};
  inet_ntop(is_v4() ? AF_INET : AF_INET6, bytes.data(), out, sizeof out);
  return out;
}

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  std::string_view host;
  std::string_view port_text;
  std::uint32_t scope = 0;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    if (auto pct = host.find('%'); pct != std::string_view::npos) {
      auto zone = host.substr(pct + 1);
      // Only a decimal zone number that fills the whole zone is accepted, so an interface name
      // such as %eth0 is refused.
      auto [p, ec] = std::from_chars(zone.data(), zone.data() + zone.size(), scope);
      if (ec != std::errc{} || p != zone.data() + zone.size() || zone.empty()) return std::nullopt;
      host = host.substr(0, pct);
    }
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
    // Without brackets, a text like "::1:80" does not show where the address ends, so a second
    // colon is refused.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  auto ip = IpAddress::parse(host);
  if (!ip) return std::nullopt;
  if (text.front() == '[' && !ip->is_v6()) return std::nullopt;
  std::uint16_t port = 0;
  // The 16-bit target makes from_chars report 65536 and above as out of range; port 0 is accepted.
  auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (ec != std::errc{} || p != port_text.data() + port_text.size() || port_text.empty()) {
    return std::nullopt;
  }
  SocketAddress r(*ip, port);
  r.scope_id = scope;
  return r;
}

// Scope 0 means no zone, so "[fe80::1%0]:80" is written back as "[fe80::1]:80".
std::string SocketAddress::to_string() const {
  if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), port);
  if (scope_id != 0) return fmt::format("[{}%{}]:{}", ip.to_string(), scope_id, port);
  return fmt::format("[{}]:{}", ip.to_string(), port);
}

}  // namespace tarvix::proto
