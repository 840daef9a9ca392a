// The real host thread for viewer tests: its events kept for the test to wait on, and the
// configuration that points it at the test server and trusts that server's key.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "core/host/host.hpp"
#include "tests/support/child.hpp"
#include "tests/support/link_server.hpp"

namespace tarvix::testing {

// The host's events as they came.
struct HostEvents {
  std::mutex mutex;
  std::vector<core::host::HostEvent> events;
  core::host::HostEventSink sink() {
    return [this](core::host::HostEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    };
  }
  // The latest event of kind T, waiting up to `limit` for the first.
  template <typename T>
  std::optional<T> wait(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::optional<T> found;
    wait_until(
        [&] {
          std::lock_guard lock(mutex);
          for (const auto& e : events)
            if (auto* t = std::get_if<T>(&e)) found = *t;
          return found.has_value();
        },
        limit);
    return found;
  }
  // How many events of kind T came so far.
  template <typename T>
  std::size_t count() {
    std::lock_guard lock(mutex);
    return static_cast<std::size_t>(std::count_if(
        events.begin(), events.end(), [](const auto& e) { return std::holds_alternative<T>(e); }));
  }
};

// A host named "PC-INVENTADO" without relays that trusts the test server's signing key.
inline core::host::HostConfig invented_host_config(TestServer& server) {
  const auto key = server.command({{"c", "server_key"}});
  auto public_key = proto::parse_public_key(key["public_key"].get<std::string>());
  if (!public_key) throw std::runtime_error("the test server's key does not read");
  core::host::HostConfig config;
  config.server_url = server.url();
  config.server_keys = {proto::TrustedKey{key["kid"].get<std::uint32_t>(), *public_key}};
  config.name = "PC-INVENTADO";
  config.os_version = "Windows 11";
  config.relays = "ninguno";
  return config;
}

}  // namespace tarvix::testing
