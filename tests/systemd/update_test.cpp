// A version on trial on a real computer: the program installed in a booted systemd, a trial of
// it left by an update whose watcher went with a restart of the computer. At the next boot the
// service watches it again; this computer's agent never registers (it has no server), so after
// the trial's time the watcher, which outlives the service it stops, rolls the version back and
// starts the service with the previous program.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/systemd/booted.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

const std::string kData = kMachineData;
const std::string kFolder = "/opt/Tarvix";

class UpdateTrial : public BootedTest {
 protected:
  void SetUp() override { boot({.tag = "prueba", .server = false}); }
  std::string journal() { return in({"journalctl", "--no-pager", "-n", "40"}).out; }
};

TEST_F(UpdateTrial, AfterARestartTheTrialIsWatchedAgainAndAVersionThatNeverRegistersGoesBack) {
  auto installed = in({tarvix_program(), "--instalar", "--sin-firma"});
  ASSERT_EQ(installed.status, 0) << installed.out;
  ASSERT_TRUE(wait_until(
      [&] { return in({"systemctl", "is-active", "tarvix.service"}).out == "active\n"; }, 20s));

  // What a put leaves: the previous program beside the one on trial, and the trial's file.
  ASSERT_EQ(in({"cp", kFolder + "/tarvix.exe", kFolder + "/tarvix.anterior.exe"}).status, 0);
  ASSERT_EQ(in({"sh", "-c",
                fmt::format("printf '%s' '{{\"from\":\"0.1.13\",\"to\":\"0.1.14\",\"at\":1}}' > "
                            "{}/actualizando.json",
                            kData)})
                .status,
            0);
  in({"systemctl", "reboot"}, 10s);
  auto rebooted = sys_->wait_reboot(60s);
  ASSERT_TRUE(rebooted) << rebooted.error();

  ASSERT_TRUE(wait_inside(kData + "/servicio.log",
                          "la 0.1.14 estaba a prueba y su vigilante ya no está (el equipo se ha "
                          "reiniciado): la vuelve a vigilar la 0.1.13",
                          30s))
      << inside_file(kData + "/servicio.log") << journal();
  ASSERT_TRUE(wait_inside(kData + "/actualizacion.log",
                          "vigilante de la 0.1.13: el equipo se reinició con la 0.1.14 a prueba, y "
                          "se vuelve a vigilar",
                          20s))
      << journal();

  // 120 s of trial, then the way back.
  ASSERT_TRUE(wait_inside(kData + "/actualizacion.log", "de vuelta en la 0.1.13", 170s))
      << inside_file(kData + "/actualizacion.log") << journal();
  const std::string log = inside_file(kData + "/actualizacion.log");
  EXPECT_NE(log.find("la 0.1.14 no se ha registrado con el servidor en 120 s: se vuelve a la 0.1.13"),
            std::string::npos)
      << log;
  EXPECT_EQ(in({"test", "-e", kData + "/actualizando.json"}).status, 1);
  EXPECT_EQ(in({"test", "-f", kFolder + "/tarvix.fallida.exe"}).status, 0);
  EXPECT_EQ(in({"cmp", kFolder + "/tarvix.exe", kFolder + "/tarvix.anterior.exe"}).status, 0);
  const std::string failures = inside_file(kData + "/actualizacion-fallida.json");
  EXPECT_NE(failures.find("\"version\": \"0.1.14\""), std::string::npos) << failures;
  EXPECT_NE(failures.find("\"reason\": \"no se ha registrado con el servidor en 120 s\""),
            std::string::npos)
      << failures;
  EXPECT_NE(failures.find("\"told\": false"), std::string::npos) << failures;
  EXPECT_TRUE(wait_until(
      [&] { return in({"systemctl", "is-active", "tarvix.service"}).out == "active\n"; }, 20s))
      << journal();
}

}  // namespace
}  // namespace tarvix::testing
