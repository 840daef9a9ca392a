// The client of the server's HTTP JSON API and of program downloads. Every call blocks the
// calling thread, tries the server's official name and its alternate in turn, and reports the
// name that reached the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/net/api_records.hpp"
#include "core/version.hpp"

namespace tarvix::core {

// A failed API call: a code for the program ("no_server", "bad_answer", "http_" + status or
// the server's own code), a text for people and the HTTP status (0 without an answer).
struct ApiError {
  std::string code;
  std::string message;
  std::uint16_t status = 0;
  // "{message} ({code})", as the console sign-in prints it.
  std::string text() const;
  friend bool operator==(const ApiError&, const ApiError&) = default;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// The proxy that the environment asks for: the first usable of ALL_PROXY, all_proxy,
// HTTPS_PROXY, https_proxy, HTTP_PROXY, http_proxy (empty: none), and the hosts that bypass it
// from NO_PROXY or no_proxy.
struct ProxyChoice {
  std::string proxy;
  std::string no_proxy;
  friend bool operator==(const ProxyChoice&, const ProxyChoice&) = default;
};
ProxyChoice proxy_from_environment();

class ApiPool;

// Made once from the server URL; copies share one pool of kept-alive connections.
struct ApiClient {
  std::string base_url;
  // Time limit for a whole call, and for a whole download, to one name (tests shorten them).
  std::chrono::milliseconds call_limit = std::chrono::seconds(20);
  std::chrono::milliseconds download_limit = std::chrono::seconds(3600);
  std::shared_ptr<ApiPool> pool;
};

// "wss://x/" becomes "https://x": trailing "/" removed, a leading "ws" made "http".
ApiClient new_api_client(std::string_view server_url);

// The shared form of the calls that answer a Session. `body` is the JSON text to send (a POST
// without one sends an empty object).
ApiResult<Session> api_request(const ApiClient& client, std::string_view method,
                               std::string_view path, std::optional<std::string_view> token,
                               std::optional<std::string> body = std::nullopt);

ApiResult<Login> api_login(const ApiClient& client, std::string_view email,
                           std::string_view password);
ApiResult<PassLogin> api_pass_login(const ApiClient& client, std::string_view pass);
ApiResult<TotpSetup> api_totp_setup(const ApiClient& client, std::string_view token);
ApiResult<Session> api_totp_enable(const ApiClient& client, std::string_view token,
                                   std::string_view code);
ApiResult<Session> api_totp_verify(const ApiClient& client, std::string_view token,
                                   std::string_view code);
ApiResult<Session> api_me(const ApiClient& client, std::string_view token);
ApiResult<void> api_logout(const ApiClient& client, std::string_view token);
ApiResult<Devices> api_devices(const ApiClient& client, std::string_view token);

// Fetches a server path into a local file, at most `limit` bytes; the bytes written or a
// Spanish text. The body goes to a temporary file beside the target, renamed over it only when
// complete: the target holds the whole file or is left as it was.
std::expected<std::uint64_t, std::string> download_to_file(const ApiClient& client,
                                                           std::string_view path,
                                                           const std::filesystem::path& local,
                                                           std::uint64_t limit);

}  // namespace tarvix::core
