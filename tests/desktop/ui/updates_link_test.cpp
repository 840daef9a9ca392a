// The updates block's road to the installed agent and back: the check goes over the window's
// real link and the platform's pipe to the agent's loop, whose updater is a stand-in that
// answers as the agent's does (offline: the sentence of no connection; online: a version),
// and the news that comes back is what the card shows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <mutex>
#include <stop_token>
#include <thread>

#include "desktop/service/agent.hpp"
#include "desktop/service/service_link.hpp"
#include "desktop/service/window_server.hpp"
#include "desktop/ui/updates_block.hpp"
#include "tests/support/child.hpp"
#include "tests/support/env_scope.hpp"

namespace tarvix::desktop::ui {
namespace {

using namespace std::chrono_literals;
namespace host_event = core::host::host_event;

class StandInUpdater : public service::AgentUpdater {
 public:
  explicit StandInUpdater(std::atomic<int>& asked) : asked_(asked) {}
  TickAnswer tick(bool) override { return {}; }
  std::optional<UpdateNews> check_now(const core::host::HostSender&, bool online,
                                      bool asked_by_window) override {
    if (asked_by_window) ++asked_;
    if (!online) return update_news::Failed{"Sin conexión con el servidor de Tarvix."};
    return update_news::UpToDate{"0.1.14", "pruebas"};
  }
  std::optional<UpdateNews> on_download_finished(
      const service::update_work::DownloadFinished&) override {
    return std::nullopt;
  }
  std::optional<UpdateNews> on_release_news(const host_event::Update&) override {
    return std::nullopt;
  }

 private:
  std::atomic<int>& asked_;
};

TEST(UpdatesBlock, TheCheckGoesToTheAgentAndItsNewsComesBackOverThePipe) {
  if (::geteuid() != 0) GTEST_SKIP() << "the pipe's folder must be root's";
  testing::TempDir dir;
  testing::EnvScope env;
  env.set("TARVIX_CANALES", dir.path().string());

  // The agent: its pipe server and its loop, each on a thread of the test.
  auto [tx, rx] = core::make_channel<service::AgentMessage>();
  service::AgentSender to_agent = tx;
  std::stop_source stop;
  std::atomic<int> asked = 0;
  std::jthread server([tx = std::move(tx), token = stop.get_token()]() mutable {
    service::WindowServerChecks checks;
    checks.console_user = [] { return std::optional<std::uint32_t>(); };
    checks.same_session = [](const os::PipePeer&) { return true; };
    service::run_window_pipe_server(std::move(tx), std::move(checks), token);
  });
  std::jthread agent([rx = std::move(rx), &asked, token = stop.get_token()]() mutable {
    service::AgentPorts ports;
    ports.to_host = [](core::host::HostCommand) {};
    ports.open_window = [](bool) {};
    ports.user_signed_in = [] { return true; };
    ports.confirm_trial = [] {};
    ports.now = [] { return Clock::now(); };
    ports.log = [](std::string_view) {};
    service::AgentLoop loop(std::move(ports), false, std::make_unique<StandInUpdater>(asked),
                            core::host::HostSender());
    while (!token.stop_requested())
      if (auto m = rx.recv_until(std::chrono::steady_clock::now() + 50ms)) loop.handle(*m);
  });
  struct Ending {
    std::stop_source& stop;
    ~Ending() { stop.request_stop(); }
  } ending{stop};
  ASSERT_TRUE(testing::wait_until([&] { return std::filesystem::exists(dir / "Tarvix"); }, 5s));

  // The window: what its link hears goes where the block reads it.
  std::mutex mutex;
  std::optional<UpdateNews> news;
  auto held = [&] {
    std::lock_guard lock(mutex);
    return news;
  };
  auto link = service::start_service_link([&](core::host::HostEvent e) {
    if (auto* updates = std::get_if<host_event::Updates>(&e)) {
      std::lock_guard lock(mutex);
      take_update_news(news, *updates);
    }
  });
  ASSERT_TRUE(testing::wait_until([&] { return link->agent_version().has_value(); }, 5s));

  const TextTable es{Language::Spanish}, en{Language::English};
  send_update_check(*link);
  ASSERT_TRUE(testing::wait_until([&] { return held().has_value(); }, 5s));
  EXPECT_EQ(update_card(*held(), es),
            (UpdateCard{"No se ha podido mirar",
                        "Sin conexión con el servidor de Tarvix. Se vuelve a mirar solo cada 6 "
                        "horas."}));
  EXPECT_EQ(update_card(*held(), en).title, "Could not check");

  // Once its host is online, the agent's check finds this version.
  to_agent.send(
      service::agent_message::HostSessionEvent{host_event::Online{123456789, "", "", ""}});
  send_update_check(*link);
  ASSERT_TRUE(testing::wait_until(
      [&] { return held() && std::holds_alternative<update_news::UpToDate>(*held()); }, 5s));
  EXPECT_EQ(update_card(*held(), es),
            (UpdateCard{"Tienes la última versión", "Tarvix 0.1.14, canal de pruebas."}));
  EXPECT_EQ(update_card(*held(), en),
            (UpdateCard{"You have the latest version", "Tarvix 0.1.14, test channel."}));
  EXPECT_EQ(asked.load(), 2);

  // News that does not read leaves the card as it was.
  std::optional<UpdateNews> kept = update_news::Checking{};
  take_update_news(kept, host_event::Updates{"{\"Nueva\":{}}"});
  EXPECT_TRUE(kept && std::holds_alternative<update_news::Checking>(*kept));
}

}  // namespace
}  // namespace tarvix::desktop::ui
