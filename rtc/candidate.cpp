/*
 * Turns ICE candidates into SDP text and back, and builds local candidates with their priority and
 * foundation filled in. Parsing splits the attribute into blank-separated tokens, converts the
 * numeric ones strictly and returns an error text as soon as a required field does not fit. The
 * three builders share the same priority formula and hash, differing in type and in which address
 * feeds the foundation. The usability check is separate: neither the builders nor the parser call
 * it, so the caller has to.
 */
#include "rtc/candidate.hpp"

#include <fmt/format.h>

#include <charconv>
#include <vector>

namespace tarvix::rtc {
namespace {

// Runs of blanks count as one separator, so no token is empty. The tokens are views into the
// argument, whose text must outlive them.
std::vector<std::string_view> split_blanks(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\t') ++j;
    // After trailing blanks both indexes stand at the end, and this test keeps an empty token out.
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole token must be consumed: "5000x", an empty token and 70000 for a 16-bit port all give
  // nullopt.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string foundation_of(CandidateType type, const SocketAddress& base) {
  // Same type and base give the same foundation (RFC 8445 5.1.1.3).
  std::uint32_t h = 2166136261u;
  // One FNV-1a step, xor before multiply; the unsigned product wraps at 32 bits by design of the
  // hash.
  auto mix = [&](std::uint8_t b) { h = (h ^ b) * 16777619u; };
  mix(static_cast<std::uint8_t>(type));
  // The port is not mixed in, so two sockets on one IP address share a foundation for the same
  // type.
  for (auto b : base.ip.bytes) mix(b);
  // The remainder keeps the text to nine digits at the longest.
  return fmt::format("{}", h % 1000000000u);
}

std::uint16_t local_preference(const SocketAddress& a) {
  // IPv6 ranks above IPv4 within one candidate type; the type still outweighs this.
  return a.ip.is_v6() ? 65535 : 65000;
}

}  // namespace

std::string_view candidate_type_name(CandidateType type) {
  switch (type) {
    case CandidateType::host:
      return "host";
    case CandidateType::srflx:
      return "srflx";
    case CandidateType::prflx:
      return "prflx";
    case CandidateType::relay:
      return "relay";
  }
  return "host";
}

std::uint32_t candidate_priority(CandidateType type, std::uint16_t local_pref) {
  std::uint32_t type_pref = 0;
  switch (type) {
    case CandidateType::host:
      type_pref = 126;
      break;
    case CandidateType::prflx:
      type_pref = 110;
      break;
    case CandidateType::srflx:
      type_pref = 100;
      break;
    case CandidateType::relay:
      type_pref = 0;
      break;
  }
  // Type preference fills the top byte, local preference the next two, and 256 minus component 1
  // the last. A host with 65535 gets 2113929216 + 16776960 + 255 = 2130706431.
  return (type_pref << 24) | (std::uint32_t{local_pref} << 8) | (256 - 1);
}

std::string Candidate::to_sdp() const {
  std::string s =
      fmt::format("candidate:{} {} {} {} {} {} typ {}", foundation, component, transport, priority,
                  address.ip.to_string(), address.port, candidate_type_name(type));
  // Host candidates hold their own address as related, which SDP does not carry for that type.
  if (related && type != CandidateType::host)
    s += fmt::format(" raddr {} rport {}", related->ip.to_string(), related->port);
  return s;
}

std::expected<Candidate, std::string> Candidate::parse(std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
    text.remove_suffix(1);
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  auto t = split_blanks(text);
  // The eight fixed tokens are foundation, component, transport, priority, address, port, "typ"
  // and the type itself.
  if (t.size() < 8 || t[6] != "typ") return std::unexpected("candidato mal formado");
  Candidate c;
  c.foundation = std::string(t[0]);
  auto comp = number<std::uint32_t>(t[1]);
  auto prio = number<std::uint32_t>(t[3]);
  auto port = number<std::uint16_t>(t[5]);
  auto ip = proto::IpAddress::parse(t[4]);
  if (!comp || !prio || !port) return std::unexpected("candidato mal formado");
  if (!ip) return std::unexpected(fmt::format("dirección de candidato no válida: {}", t[4]));
  c.component = *comp;
  c.transport = lower(t[2]);
  c.priority = *prio;
  c.address = SocketAddress(*ip, *port);
  auto type = lower(t[7]);
  if (type == "host")
    c.type = CandidateType::host;
  else if (type == "srflx")
    c.type = CandidateType::srflx;
  else if (type == "prflx")
    c.type = CandidateType::prflx;
  else if (type == "relay")
    c.type = CandidateType::relay;
  else
    return std::unexpected(fmt::format("tipo de candidato desconocido: {}", t[7]));
  std::optional<proto::IpAddress> raddr;
  std::optional<std::uint16_t> rport;
  // Extensions come as name and value pairs from token 8 on. Unknown names are skipped with their
  // value, and a last name without a value is ignored.
  for (std::size_t i = 8; i + 1 < t.size(); i += 2) {
    if (t[i] == "raddr")
      raddr = proto::IpAddress::parse(t[i + 1]);
    else if (t[i] == "rport")
      rport = number<std::uint16_t>(t[i + 1]);
  }
  // Half a related address is dropped without failing the candidate.
  if (raddr && rport) c.related = SocketAddress(*raddr, *rport);
  return c;
}

Candidate host_candidate(const SocketAddress& address) {
  Candidate c;
  c.type = CandidateType::host;
  c.address = address;
  // A host candidate is its own base.
  c.related = address;
  c.priority = candidate_priority(c.type, local_preference(address));
  c.foundation = foundation_of(c.type, address);
  return c;
}

Candidate server_reflexive_candidate(const SocketAddress& address, const SocketAddress& base) {
  Candidate c;
  c.type = CandidateType::srflx;
  c.address = address;
  c.related = base;
  c.priority = candidate_priority(c.type, local_preference(address));
  // The hash takes the base, so reflexive addresses learnt from one host address share a
  // foundation, whatever public address each one shows.
  c.foundation = foundation_of(c.type, base);
  return c;
}

Candidate relayed_candidate(const SocketAddress& address, const SocketAddress& base) {
  Candidate c;
  c.type = CandidateType::relay;
  c.address = address;
  c.related = base;
  c.priority = candidate_priority(c.type, local_preference(address));
  // Here the relayed address itself is hashed, not the related one.
  c.foundation = foundation_of(c.type, address);
  return c;
}

bool candidate_usable(const Candidate& c) {
  auto bad = [](const proto::IpAddress& ip) {
    if (ip.is_unspecified()) return true;
    if (ip.is_v4()) {
      auto b = ip.bytes;
      if (b[0] >= 224) return true;                 // multicast, reserved and broadcast
      if (b[0] == 169 && b[1] == 254) return true;  // link-local
      return false;
    }
    // Only the multicast prefix is refused, so IPv6 link-local addresses (fe80::) pass, unlike
    // their IPv4 counterpart.
    return ip.bytes[0] == 0xff;  // IPv6 multicast
  };
  // The comparison is case-sensitive; parse lowers the transport before it gets here.
  if (c.transport != "udp" || c.address.port == 0 || bad(c.address.ip)) return false;
  if (c.related && c.related->ip.family != c.address.ip.family) return false;
  return true;
}

}  // namespace tarvix::rtc
