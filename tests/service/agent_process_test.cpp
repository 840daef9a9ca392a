// The agent as the program itself: it answers only the service's stop event, not the signal
// that the service manager sends the whole service, and it ends cleanly while its host, pipe
// and update threads still run.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "desktop/service/objects.hpp"
#include "os/named.hpp"
#include "tests/support/capture_xvfb.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/env_scope.hpp"
#include "tests/support/link_server.hpp"

namespace tarvix::desktop::service {
namespace {

using namespace std::chrono_literals;
using testing::read_file;

TEST(AgentProcess, EndsOnTheStopEventAloneAndCleanlyWithItsThreadsRunning) {
  if (::geteuid() != 0) GTEST_SKIP() << "the pipe's folder must be root's";
  if (!testing::have_program("Xvfb")) GTEST_SKIP() << "no Xvfb";
  testing::XvfbDisplay display(320, 240);
  testing::TempDir dir;
  testing::EnvScope env;
  env.set("ProgramData", (dir / "maquina").string());
  std::filesystem::create_directories(dir / "canales");
  auto stop = os::NamedEvent::create(kStopEvent, os::EventReset::Manual);
  ASSERT_TRUE(stop) << stop.error();

  (void)testing::trusted_test_certificates();
  testing::TestServer server;
  testing::Child::Options o;
  o.stderr_file = dir / "agente.err";
  o.env = {{"ProgramData", (dir / "maquina").string()},
           {"TARVIX_CANALES", (dir / "canales").string()}};
  testing::Child agent({testing::tarvix_program(), "--agente", "--datos", (dir / "datos").string(),
                        "--servidor", server.url(), "--clave-servidor",
                        std::to_string(server.server_kid()) + ":" + server.server_key_text()},
                       o);
  // Online, with its link to the server open, and serving the pipe.
  ASSERT_TRUE(testing::wait_until(
      [&] {
        return std::filesystem::exists(dir / "canales" / "Tarvix") &&
               read_file(dir / "agente.err").find("] ID de este equipo: ") != std::string::npos;
      },
      10s))
      << read_file(dir / "agente.err");
  const std::string log = read_file(dir / "datos" / "agente.log");
  EXPECT_NE(log.find("] Tarvix 0.1.14 como agente del servicio, en "), std::string::npos) << log;

  // The manager's stop reaches every process of the service; the agent waits for its own.
  agent.signal(SIGTERM);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(agent.running());

  ASSERT_TRUE(stop->set());
  auto status = agent.wait(5s);
  EXPECT_EQ(status, std::optional<int>(0)) << read_file(dir / "agente.err");
  const std::string end = read_file(dir / "datos" / "agente.log");
  EXPECT_TRUE(end.ends_with("] el servicio pide parar\n")) << end;
  os::NamedEvent::remove(kStopEvent);
}

}  // namespace
}  // namespace tarvix::desktop::service
