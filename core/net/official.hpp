// The server's and the relay's official host names with their alternates, the memory of
// which official names this network blocks, and the splitting of server URLs.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::core {

// A server URL split into its host, whether it runs over TLS and its port.
struct ServerAddress {
  std::string host;
  bool tls = false;
  std::uint16_t port = 0;
  friend bool operator==(const ServerAddress&, const ServerAddress&) = default;
};

// One row of the built-in table: a host name and the second name of the same server.
struct OfficialHost {
  std::string official;
  std::string alternate;
};

// The built-in server URL; its host is the official API name.
inline constexpr std::string_view default_server_url = "wss://api.tarvix.net";

// "ws"/"http" or "wss"/"https", host and port (443/80 when absent).
std::expected<ServerAddress, std::string> parse_server_url(std::string_view url);

// The names to try for a host, in order: one, or two for a host of the table.
std::vector<std::string> official_host_lookup(std::string_view host);

// The URLs to try for a URL, in order: the URL itself, or one per official-table name.
std::vector<std::string> candidate_urls(std::string_view url);

// Records the name through which a server was reached: an alternate blocks its official name
// (logged once per change), an official name unblocks it.
void note_host_fallback(std::string_view host);

// Whether the host is this computer (localhost, 127.0.0.0/8, ::1).
bool is_loopback_host(std::string_view host);

// Plain "ws"/"http" would carry tokens and passwords in the clear: only allowed when the
// server is this computer. The refusal is a Spanish sentence naming the URL.
std::expected<void, std::string> check_plain_allowed(const ServerAddress& address,
                                                     std::string_view url);

// The table in force: API host first, relay host second.
std::vector<OfficialHost> official_table();
// Replaces the table and empties the blocked list (tests only: the built-in names do not
// resolve on a test machine).
void replace_official_table_for_tests(std::vector<OfficialHost> rows);

}  // namespace tarvix::core
