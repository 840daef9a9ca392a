// A viewer session against the real host thread with the invented desktop, through the test
// server over TLS: the request waits for the customer, the host's signed answer is checked
// against the key the server presented, the session gets inside and leaves with "bye".
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "core/host/host.hpp"
#include "core/input_log.hpp"
#include "core/viewer/viewer.hpp"
#include "tests/support/child.hpp"
#include "tests/support/link_server.hpp"

namespace tarvix::core::viewer {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "testigo-del-tecnico";

// The host's events, kept for the test.
struct HostEvents {
  std::mutex mutex;
  std::vector<host::HostEvent> events;
  host::HostEventSink sink() {
    return [this](host::HostEvent e) {
      std::lock_guard lock(mutex);
      events.push_back(std::move(e));
    };
  }
  template <typename T>
  std::optional<T> wait(std::chrono::milliseconds limit = 10s) {
    std::optional<T> found;
    testing::wait_until(
        [&] {
          std::lock_guard lock(mutex);
          for (const auto& e : events)
            if (auto* t = std::get_if<T>(&e)) {
              found = *t;
              return true;
            }
          return false;
        },
        limit);
    return found;
  }
};

std::string phase_name(const ViewerPhase& p) {
  static const char* names[] = {"Server",       "Waiting",        "Searching", "Inside",
                                "Reconnecting", "HostRestarting", "Ended"};
  return names[p.index()];
}

TEST(ViewerWithHost, AskedTheCustomerEntersWithTheVerifiedKeyAndLeaves) {
  testing::TestServer::Options options;
  options.tokens = {kToken};
  testing::TestServer server(options);
  const auto server_key = server.command({{"c", "server_key"}});
  auto public_key = proto::parse_public_key(server_key["public_key"].get<std::string>());
  ASSERT_TRUE(public_key);

  host::HostConfig hc;
  hc.server_url = server.url();
  hc.server_keys = {proto::TrustedKey{server_key["kid"].get<std::uint32_t>(), *public_key}};
  hc.name = "PC-INVENTADO";
  hc.os_version = "Windows 11";
  hc.relays = "ninguno";
  const std::string host_key = proto::encode_public_key(hc.device_key.public_key());
  HostEvents host_events;
  auto inbox = host::spawn_host_thread(
      std::move(hc), invented_capture_platform(640, 360, 1, Scene::Typing, nullptr),
      host_events.sink());
  auto online = host_events.wait<host::host_event::Online>();
  ASSERT_TRUE(online);

  ViewerConfig config;
  config.server = server.url();
  config.token = kToken;
  config.target = online->id;
  config.relays = RelayPolicy::none();
  std::mutex mutex;
  std::vector<std::string> phases;
  ViewerStatePtr state;
  auto handle = start_viewer_session(config, [&] {
    ViewerStatePtr st;
    {
      std::lock_guard lock(mutex);
      st = state;
    }
    if (!st) return;  // before the handle is known
    std::string name;
    {
      std::lock_guard lock(st->mutex);
      name = phase_name(st->state.phase);
    }
    std::lock_guard lock(mutex);
    if (phases.empty() || phases.back() != name) phases.push_back(name);
  });
  {
    std::lock_guard lock(mutex);
    state = handle.state;
  }
  auto phase_is = [&](const std::string& name) {
    return testing::wait_until(
        [&] {
          std::lock_guard lock(state->mutex);
          return phase_name(state->state.phase) == name;
        },
        15s);
  };

  auto prompt = host_events.wait<host::host_event::Prompt>();
  ASSERT_TRUE(prompt);
  ASSERT_TRUE(phase_is("Waiting"));
  host::send_host_command(inbox, host::host_command::Answer{prompt->guest.leg, true});
  ASSERT_TRUE(phase_is("Inside"));
  {
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->state.device_key, host_key);
    EXPECT_EQ(state->state.presented_key, host_key);
  }
  ASSERT_TRUE(server.wait_event([](const nlohmann::json& e) {
    return e.value("e", "") == "leg_event" && e.value("event", "") == "connected" &&
           e.value("kind", "") == "viewer";
  }));

  leave_session(handle);
  ASSERT_TRUE(phase_is("Ended"));
  {
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(std::get<phase::Ended>(state->state.phase).reason, "viewer_left");
  }
  EXPECT_TRUE(server.wait_event([](const nlohmann::json& e) {
    return e.value("e", "") == "leg_event" && e.value("event", "") == "ended" &&
           e.value("reason", "") == "viewer_left";
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(phases,
              (std::vector<std::string>{"Server", "Waiting", "Searching", "Inside", "Ended"}));
  }
  host::send_host_command(inbox, host::host_command::Stop{});
}

}  // namespace
}  // namespace tarvix::core::viewer
