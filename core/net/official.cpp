/*
 * Splits server URLs and decides under which names, and in which order, a server is tried.
 * candidate_urls parses the URL, takes the names from official_host_lookup and writes one URL per
 * name. A caller that got through reports the name to note_host_fallback, which changes the order
 * of later lookups. The table is a constant snapshot swapped as a whole, while the blocked list is
 * changed in place under its mutex.
 */
#include "core/net/official.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>

#include <arpa/inet.h>

#include "core/log.hpp"

namespace tarvix::core {
namespace {

using Table = std::vector<OfficialHost>;

std::shared_ptr<const Table> built_in_table() {
  return std::make_shared<const Table>(Table{
      {"api.tarvix.net", "api.tvx-enlace.com"},
      {"relay.tarvix.net", "relay.tvx-enlace.com"},
  });
}

// The table is read without the lock (a host outside it never takes the lock); only tests
// replace it.
std::atomic<std::shared_ptr<const Table>>& table_cell() {
  static std::atomic<std::shared_ptr<const Table>> cell{built_in_table()};
  return cell;
}

struct Blocked {
  std::mutex mutex;
  // Official names, not alternates, and each at most once, since note_host_fallback looks before
  // it adds.
  std::vector<std::string> names;
};

Blocked& blocked() {
  static Blocked b;
  return b;
}

// The result points into the table, so the caller must hold its snapshot for as long as it uses
// the row.
const OfficialHost* find_row(const Table& table, std::string_view host) {
  for (const auto& row : table)
    if (row.official == host || row.alternate == host) return &row;
  return nullptr;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::string invalid_address(std::string_view url) {
  return fmt::format("dirección no válida: {}", url);
}

// At most one leading "+", then decimal digits, 0..65535.
std::expected<std::uint16_t, std::string> parse_port(std::string_view text, std::string_view url) {
  auto bad = [&] { return std::unexpected(fmt::format("puerto no válido en {}", url)); };
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return bad();
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return bad();
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after each digit, so value is at most 65535 before the next multiplication and
    // 655359 is the largest number computed: a long run of digits cannot wrap around.
    if (value > 65535) return bad();
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<ServerAddress, std::string> parse_server_url(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::unexpected(invalid_address(url));
  std::string_view scheme = url.substr(0, sep);
  ServerAddress out;
  if (scheme == "wss" || scheme == "https")
    out.tls = true;
  else if (scheme == "ws" || scheme == "http")
    out.tls = false;
  else
    return std::unexpected(invalid_address(url));
  std::string_view rest = url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find('/'));
  // The last colon separates the port, so "[::1]:8443" gives the host "[::1]", brackets kept, and
  // the port 8443.
  auto colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    auto port = parse_port(authority.substr(colon + 1), url);
    if (!port) return std::unexpected(port.error());
    out.port = *port;
    authority = authority.substr(0, colon);
  } else {
    out.port = out.tls ? 443 : 80;
  }
  if (authority.empty()) return std::unexpected(invalid_address(url));
  out.host = std::string(authority);
  return out;
}

std::vector<std::string> official_host_lookup(std::string_view host) {
  // This shared pointer keeps the row valid even if the table is replaced meanwhile.
  auto table = table_cell().load();
  const OfficialHost* row = find_row(*table, host);
  if (!row) return {std::string(host)};
  auto& b = blocked();
  std::lock_guard lock(b.mutex);
  // A blocked official name only moves to second place; it is still tried if the alternate fails.
  if (contains(b.names, row->official)) return {row->alternate, row->official};
  return {row->official, row->alternate};
}

std::vector<std::string> candidate_urls(std::string_view url) {
  auto address = parse_server_url(url);
  if (!address) return {std::string(url)};
  std::vector<std::string> out;
  const std::string needle = "://" + address->host;
  for (const auto& name : official_host_lookup(address->host)) {
    std::string candidate(url);
    auto at = candidate.find(needle);
    if (at != std::string::npos) candidate.replace(at, needle.size(), "://" + name);
    out.push_back(std::move(candidate));
  }
  return out;
}

void note_host_fallback(std::string_view host) {
  auto table = table_cell().load();
  auto& b = blocked();
  // Held across the log write: blocked list first, then the log file's lock.
  std::lock_guard lock(b.mutex);
  for (const auto& row : *table) {
    if (host == row.alternate) {
      if (!contains(b.names, row.official)) {
        log_line(fmt::format("{} no pasa por esta red: se usa {}, el mismo servidor", row.official,
                             row.alternate));
        b.names.push_back(row.official);
      }
    } else if (host == row.official) {
      // Success under the official name puts it first again in the next lookup.
      std::erase(b.names, row.official);
    }
  }
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  // inet_pton needs a terminated string and reads only literal addresses, so no name is resolved
  // here.
  std::string text(host);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::expected<void, std::string> check_plain_allowed(const ServerAddress& address,
                                                     std::string_view url) {
  if (address.tls || is_loopback_host(address.host)) return {};
  return std::unexpected(fmt::format(
      "la dirección {} no va cifrada: sin TLS solo se admite un servidor en este mismo equipo",
      url));
}

std::vector<OfficialHost> official_table() {
  return *table_cell().load();
}

void replace_official_table_for_tests(std::vector<OfficialHost> rows) {
  auto& b = blocked();
  std::lock_guard lock(b.mutex);
  table_cell().store(std::make_shared<const Table>(std::move(rows)));
  // Names recorded against the old rows go too, so the new rows start with their official name
  // first.
  b.names.clear();
}

}  // namespace tarvix::core
