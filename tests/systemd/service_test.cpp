#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "tests/support/child.hpp"
#include "tests/support/systemd_boot.hpp"

namespace tarvix {
namespace {

using namespace std::chrono_literals;
using testing::BootedSystemd;

// The probe of these tests, as the booted system sees it (the build folder is on the root).
std::string probe() {
  return testing::test_program("tarvix_servicio");
}

#define BOOT_OR_SKIP(name)                                              \
  auto booted_ = BootedSystemd::boot();                                 \
  if (!booted_) GTEST_SKIP() << "no systemd here: " << booted_.error(); \
  BootedSystemd& name = **booted_

std::string manage(BootedSystemd& sys, std::vector<std::string> args) {
  std::vector<std::string> argv = {probe(), "gestor"};
  argv.insert(argv.end(), args.begin(), args.end());
  return sys.run(argv).out;
}

std::string state(BootedSystemd& sys, const std::string& name) {
  return manage(sys, {"estado", name});
}

// The whole life of a service in a real systemd: created, refused twice, started, refused
// while running, killed and restarted by the manager after its 5 s, stopped through its own
// stop request, removed while it runs (marked for deletion until it stops), then gone.
TEST(SystemdService, LifeOfAServiceAndItsErrorCodes) {
  BOOT_OR_SKIP(sys);
  std::string note = "/var/lib/prueba-servicio.txt";
  std::vector<std::string> create = {"crear", "Prueba", "--", probe(), "servicio", "Prueba", note};

  EXPECT_EQ(state(sys, "Prueba"), "error 1060 el servicio no existe (0x00000424)\n");
  EXPECT_EQ(manage(sys, {"arrancar", "Prueba"}).substr(0, 10), "error 1060");
  EXPECT_EQ(manage(sys, {"quitar", "Prueba"}).substr(0, 10), "error 1060");
  EXPECT_EQ(manage(sys, create), "ok\n");
  EXPECT_EQ(manage(sys, create).substr(0, 10), "error 1073");
  EXPECT_EQ(sys.run({"systemctl", "is-enabled", "prueba.service"}).out, "enabled\n");
  auto shown = sys.run({"systemctl", "show", "prueba.service", "-p", "Restart", "-p", "RestartUSec",
                        "-p", "Type", "-p", "Description"})
                   .out;
  EXPECT_NE(shown.find("Restart=on-failure\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("RestartUSec=5s\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Type=notify\n"), std::string::npos) << shown;
  EXPECT_NE(shown.find("Description=Servicio de prueba de Prueba\n"), std::string::npos) << shown;
  EXPECT_TRUE(state(sys, "Prueba").starts_with("estado=Stopped pid=0")) << state(sys, "Prueba");

  EXPECT_EQ(manage(sys, {"arrancar", "Prueba"}), "ok\n");
  auto running = state(sys, "Prueba");
  EXPECT_TRUE(running.starts_with("estado=Running pid=")) << running;
  EXPECT_EQ(manage(sys, {"arrancar", "Prueba"}),
            "error 1056 el servicio ya está en marcha (0x00000420)\n");
  auto pid_of = [](const std::string& s) {
    auto at = s.find("pid=");
    return std::stoi(s.substr(at + 4));
  };
  int first = pid_of(running);

  // Killed: the manager brings it back after its restart delay, not sooner.
  auto killed_at = std::chrono::steady_clock::now();
  sys.run({"kill", "-KILL", std::to_string(first)});
  std::string again;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        again = state(sys, "Prueba");
        return again.find("estado=Running") == 0 && pid_of(again) != first;
      },
      15s))
      << again;
  auto took = std::chrono::steady_clock::now() - killed_at;
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 9s);
  EXPECT_NE(again.find("reinicios=1"), std::string::npos) << again;

  // Stopped through its own stop request, which it heard and answered.
  EXPECT_EQ(manage(sys, {"parar", "Prueba"}), "ok\n");
  ASSERT_TRUE(
      testing::wait_until([&] { return state(sys, "Prueba").starts_with("estado=Stopped"); }, 10s));
  auto lines = sys.run({"cat", note}).out;
  EXPECT_NE(lines.find("parado " + std::to_string(pid_of(again))), std::string::npos) << lines;
  EXPECT_EQ(manage(sys, {"parar", "Prueba"}),
            "error 1062 el servicio no está en marcha (0x00000426)\n");

  // Removed while running: marked for deletion until its process ends.
  EXPECT_EQ(manage(sys, {"arrancar", "Prueba"}), "ok\n");
  EXPECT_EQ(manage(sys, {"quitar", "Prueba"}), "ok\n");
  EXPECT_NE(state(sys, "Prueba").find("marcado=1"), std::string::npos) << state(sys, "Prueba");
  EXPECT_EQ(manage(sys, create),
            "error 1072 el servicio está marcado para quitarlo (0x00000430)\n");
  EXPECT_EQ(manage(sys, {"arrancar", "Prueba"}).substr(0, 10), "error 1072");
  EXPECT_EQ(manage(sys, {"quitar", "Prueba"}).substr(0, 10), "error 1072");
  EXPECT_EQ(manage(sys, {"parar", "Prueba"}), "ok\n");
  EXPECT_TRUE(
      testing::wait_until([&] { return state(sys, "Prueba").starts_with("error 1060"); }, 10s))
      << state(sys, "Prueba");
  EXPECT_EQ(sys.run({"test", "-e", "/etc/systemd/system/prueba.service"}).status, 1);

  // Started by hand instead of by the manager.
  auto by_hand = sys.run({probe(), "servicio", "Prueba", note});
  EXPECT_EQ(by_hand.status, 1);
  EXPECT_EQ(by_hand.out,
            "tarvix: esto lo arranca Windows como servicio, no a mano: este proceso no lo ha "
            "arrancado el gestor de servicios (0x00000427)\n");
}

}  // namespace
}  // namespace tarvix
