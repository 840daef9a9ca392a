// The real host thread for viewer tests: its events kept for the test to wait on, and the
// configuration that points it at the test server and trusts that server's key.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

// The host's events as they came. The host thread is detached and drops its sink only when it
// has ended, so the record waits for every sink it gave out before it goes: no host thread
// ever calls into a record that is gone.
struct HostEvents {
  std::mutex mutex;
  std::vector<core::host::HostEvent> events;

  HostEvents() = default;
  HostEvents(const HostEvents&) = delete;
  HostEvents& operator=(const HostEvents&) = delete;
  ~HostEvents() {
    if (hosts_gone(std::chrono::seconds(10))) return;
    std::fputs("a host thread outlived its test\n", stderr);
    std::abort();
  }

  core::host::HostEventSink sink() {
    {
      std::lock_guard lock(lives_->mutex);
      ++lives_->count;
    }
    return [this, life = std::make_shared<Life>(lives_)](core::host::HostEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    };
  }
  // Every host thread given a sink has ended (after its Stop).
  bool hosts_gone(std::chrono::milliseconds limit) {
    std::unique_lock lock(lives_->mutex);
    return lives_->gone.wait_for(lock, limit, [&] { return lives_->count == 0; });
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

 private:
  struct Lives {
    std::mutex mutex;
    std::condition_variable gone;
    int count = 0;
  };
  // Goes with the last copy of one sink.
  struct Life {
    std::shared_ptr<Lives> lives;
    explicit Life(std::shared_ptr<Lives> l) : lives(std::move(l)) {}
    ~Life() {
      std::lock_guard lock(lives->mutex);
      --lives->count;
      lives->gone.notify_all();
    }
  };
  std::shared_ptr<Lives> lives_ = std::make_shared<Lives>();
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
