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
#include "tests/support/viewer2_host.hpp"

namespace tarvix::core::viewer {
namespace {

using namespace std::chrono_literals;

constexpr const char* kToken = "testigo-del-tecnico";

using testing::HostEvents;

std::string phase_name(const ViewerPhase& p) {
  static const char* names[] = {"Server",       "Waiting",        "Searching", "Inside",
                                "Reconnecting", "HostRestarting", "Ended"};
  return names[p.index()];
}

// The test server, a host thread with the invented desktop welcomed on it, and a viewer
// session started towards that host; the phases it showed, in order.
class ViewerWithHost : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::TestServer::Options options;
    options.tokens = {kToken};
    server.emplace(options);
    const auto server_key = server->command({{"c", "server_key"}});
    auto public_key = proto::parse_public_key(server_key["public_key"].get<std::string>());
    ASSERT_TRUE(public_key);
    host::HostConfig hc;
    hc.server_url = server->url();
    hc.server_keys = {proto::TrustedKey{server_key["kid"].get<std::uint32_t>(), *public_key}};
    hc.name = "PC-INVENTADO";
    hc.os_version = "Windows 11";
    hc.relays = "ninguno";
    configure(hc);
    host_key = proto::encode_public_key(hc.device_key.public_key());
    host_config = hc;
    inbox = start_host(std::move(hc));
    auto online = host_events.wait<host::host_event::Online>();
    ASSERT_TRUE(online);

    ViewerConfig config;
    config.server = server->url();
    config.token = kToken;
    config.target = online->id;
    config.relays = RelayPolicy::none();
    handle = start_viewer_session(config, [this] { repainted(); });
    std::lock_guard lock(mutex);
    state = handle.state;
  }
  virtual void configure(host::HostConfig&) {}
  host::HostSender start_host(host::HostConfig hc) {
    return host::spawn_host_thread(std::move(hc),
                                   invented_capture_platform(640, 360, 1, Scene::Typing, nullptr),
                                   host_events.sink());
  }

  // Nothing of the test may outlive it: the session thread calls `repainted`, the host thread
  // the events' sink.
  void TearDown() override {
    leave_session(handle);
    host::send_host_command(inbox, host::host_command::Stop{});
    if (handle.state) {
      EXPECT_TRUE(wait_session_thread(handle, 10s));
    }
    EXPECT_TRUE(host_events.hosts_gone(10s));
  }

  void repainted() {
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
  }
  bool phase_is(const std::string& name, std::chrono::milliseconds limit = 15s) {
    return testing::wait_until(
        [&] {
          std::lock_guard lock(state->mutex);
          return phase_name(state->state.phase) == name;
        },
        limit);
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return phases;
  }
  // The customer lets the technician in.
  bool admit() {
    auto prompt = host_events.wait<host::host_event::Prompt>();
    if (!prompt) return false;
    host::send_host_command(inbox, host::host_command::Answer{prompt->guest.leg, true});
    return true;
  }
  std::size_t leg_events(const std::string& event) {
    std::size_t n = 0;
    for (const auto& e : server->events("leg_event"))
      if (e.value("event", "") == event && e.value("kind", "") == "viewer") ++n;
    return n;
  }

  std::optional<testing::TestServer> server;
  std::string host_key;
  host::HostConfig host_config;
  HostEvents host_events;
  host::HostSender inbox;
  ViewerHandle handle;
  std::mutex mutex;
  std::vector<std::string> phases;
  ViewerStatePtr state;
};

TEST_F(ViewerWithHost, AskedTheCustomerEntersWithTheVerifiedKeyAndLeaves) {
  ASSERT_TRUE(phase_is("Waiting"));
  ASSERT_TRUE(admit());
  ASSERT_TRUE(phase_is("Inside"));
  {
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(state->state.device_key, host_key);
    EXPECT_EQ(state->state.presented_key, host_key);
  }
  ASSERT_TRUE(testing::wait_until([&] { return leg_events("connected") == 1; }, 5s));
  leave_session(handle);
  ASSERT_TRUE(phase_is("Ended"));
  {
    std::lock_guard lock(state->mutex);
    EXPECT_EQ(std::get<phase::Ended>(state->state.phase).reason, "viewer_left");
  }
  EXPECT_TRUE(server->wait_event([](const nlohmann::json& e) {
    return e.value("e", "") == "leg_event" && e.value("event", "") == "ended" &&
           e.value("reason", "") == "viewer_left";
  }));
  EXPECT_EQ(seen(),
            (std::vector<std::string>{"Server", "Waiting", "Searching", "Inside", "Ended"}));
}

TEST_F(ViewerWithHost, PicturesArriveAndACutNetworkComesBackWithoutAskingAgain) {
  ASSERT_TRUE(admit());
  ASSERT_TRUE(phase_is("Inside"));
  auto serial = [&] {
    std::lock_guard lock(state->mutex);
    return state->state.picture_serial;
  };
  ASSERT_TRUE(testing::wait_until([&] { return serial() > 3; }, 10s));
  {
    std::lock_guard lock(state->mutex);
    ASSERT_TRUE(state->state.picture);
    EXPECT_EQ(state->state.picture->width, 640u);
    EXPECT_EQ(state->state.picture->height, 360u);
  }
  simulate_cut(handle);
  ASSERT_TRUE(phase_is("Reconnecting", 10s));
  // The return carries the resume proof: the host lets it in without asking the customer.
  ASSERT_TRUE(phase_is("Inside", 20s));
  EXPECT_TRUE(testing::wait_until([&] { return leg_events("connected") == 2; }, 5s));
  EXPECT_EQ(host_events.count<host::host_event::Prompt>(), 1u);
  const auto before = serial();
  EXPECT_TRUE(testing::wait_until([&] { return serial() > before + 3; }, 10s));
  EXPECT_EQ(seen(), (std::vector<std::string>{"Server", "Waiting", "Searching", "Inside",
                                              "Reconnecting", "Inside"}));
}

// The agent's side of a restart: the technicians who may come back are kept, and the computer
// "restarts" when the test starts a new host thread with them.
struct FakeRestart final : host::RestartHook, host::ReturnListStore {
  std::mutex mutex;
  std::vector<host::ReturnEntry> kept;
  bool restarted = false;
  std::expected<void, std::string> restart_computer(
      const std::vector<host::ReturnEntry>& entries) override {
    std::lock_guard lock(mutex);
    kept = entries;
    restarted = true;
    return {};
  }
  bool unlock_needed() override { return false; }
  std::vector<host::ReturnEntry> take_return_list() override {
    std::lock_guard lock(mutex);
    return std::exchange(kept, {});
  }
  void store_return_list(const std::vector<host::ReturnEntry>& entries) override {
    std::lock_guard lock(mutex);
    if (!restarted) kept = entries;
  }
};

class ViewerWithRestartingHost : public ViewerWithHost {
 protected:
  void configure(host::HostConfig& hc) override {
    hc.installed = true;
    hc.restart_hook = restart;
    hc.return_list = restart;
  }
  std::shared_ptr<FakeRestart> restart = std::make_shared<FakeRestart>();
};

TEST_F(ViewerWithRestartingHost, ARestartOfTheHostIsAwaitedAndTheSessionComesBack) {
  ASSERT_TRUE(admit());
  ASSERT_TRUE(phase_is("Inside"));
  send_to_host(handle, proto::to_host::Restart{});
  ASSERT_TRUE(testing::wait_until(
      [&] {
        std::lock_guard lock(state->mutex);
        return state->state.restarting_by.has_value();
      },
      5s));
  {
    std::lock_guard lock(restart->mutex);
    ASSERT_EQ(restart->kept.size(), 1u);
  }
  // The computer goes away; the session waits for it.
  host::send_host_command(inbox, host::host_command::Stop{});
  ASSERT_TRUE(phase_is("HostRestarting", 10s));
  {
    std::lock_guard lock(state->mutex);
    EXPECT_FALSE(state->state.restarting_by);
  }
  std::this_thread::sleep_for(1s);  // a return or two find it offline
  inbox = start_host(host_config);  // back, with the technicians it kept
  ASSERT_TRUE(phase_is("Inside", 30s));
  EXPECT_TRUE(testing::wait_until([&] { return leg_events("connected") == 2; }, 5s));
  EXPECT_EQ(host_events.count<host::host_event::Prompt>(), 1u);
  EXPECT_EQ(seen(), (std::vector<std::string>{"Server", "Waiting", "Searching", "Inside",
                                              "HostRestarting", "Inside"}));
}

}  // namespace
}  // namespace tarvix::core::viewer
