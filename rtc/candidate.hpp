// ICE candidates (RFC 8445, RFC 8839 for the SDP attribute form).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "proto/socket_address.hpp"

namespace tarvix::rtc {

using proto::SocketAddress;

enum class CandidateType { host, srflx, prflx, relay };

struct Candidate {
  std::string foundation;
  std::uint32_t component = 1;
  std::string transport = "udp";  // lower case
  std::uint32_t priority = 0;
  SocketAddress address;
  CandidateType type = CandidateType::host;
  // raddr/rport in SDP; for local candidates also the base we send from (host address).
  std::optional<SocketAddress> related;

  // "candidate:1 1 udp 2122260223 192.0.2.1 5000 typ host" (without "a=").
  std::string to_sdp() const;
  // Reads the attribute value with or without "a=" and "candidate:".
  static std::expected<Candidate, std::string> parse(std::string_view text);
};

std::string_view candidate_type_name(CandidateType type);

// Candidates as the owner gathers them; priorities and foundations filled in.
Candidate host_candidate(const SocketAddress& address);
Candidate server_reflexive_candidate(const SocketAddress& address, const SocketAddress& base);
Candidate relayed_candidate(const SocketAddress& address, const SocketAddress& base);

// RFC 8445 5.1.2.1 with a local preference; component 1.
std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_preference);

// Whether a local candidate can be used at all: an address that can be sent from and to
// (not unspecified, broadcast, multicast or IPv4 link-local), a port, UDP, and a base of the
// same family.
bool candidate_usable(const Candidate& c);

}  // namespace tarvix::rtc
