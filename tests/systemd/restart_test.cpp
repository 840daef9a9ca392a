#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/child.hpp"
#include "tests/support/systemd_boot.hpp"

namespace tarvix {
namespace {

using namespace std::chrono_literals;
using testing::BootedSystemd;

std::string probe() {
  return testing::test_program("tarvix_servicio");
}

// A technician's restart through the agent's hook in a booted systemd: the list is sealed into
// "vuelta.bin" (0600) and the computer restarts after the grace period; while the restart is
// still to come the file is left alone, after the boot it is read back once and gone. The disk
// is kept across the restart: a service enabled before it runs again after it.
TEST(SystemdRestart, TheReturnListComesBackAfterTheRestart) {
  auto booted = BootedSystemd::boot();
  if (!booted) GTEST_SKIP() << "no systemd here: " << booted.error();
  BootedSystemd& sys = **booted;
  std::string folder = "/var/lib/Tarvix";
  std::string note = "/var/lib/vuelta-servicio.txt";
  ASSERT_EQ(sys.run({"mkdir", "-p", folder}).status, 0);
  ASSERT_EQ(
      sys.run({probe(), "gestor", "crear", "Vuelta", "--", probe(), "servicio", "Vuelta", note})
          .out,
      "ok\n");
  ASSERT_EQ(sys.run({probe(), "gestor", "arrancar", "Vuelta"}).out, "ok\n");

  EXPECT_EQ(sys.run({probe(), "vuelta-reiniciar", folder, "2", "3"}).out, "ok\naviso=1\n");
  EXPECT_EQ(sys.run({"stat", "-c", "%a", folder + "/vuelta.bin"}).out, "600\n");
  // Sealed: the resume keys (bytes 1, 2, 3 repeated) are not in it as they are.
  EXPECT_EQ(sys.run({"grep", "-c", "-aP", "\\x02{32}", folder + "/vuelta.bin"}).out, "0\n");
  auto pending = sys.run({probe(), "vuelta-leer", folder}).out;
  EXPECT_NE(pending.find("hay un reinicio en marcha: la lista de quién puede volver se deja para "
                         "después"),
            std::string::npos)
      << pending;
  EXPECT_NE(pending.find("entradas=0\n"), std::string::npos) << pending;
  EXPECT_EQ(sys.run({"test", "-e", folder + "/vuelta.bin"}).status, 0);

  auto rebooted = sys.wait_reboot(20s);
  ASSERT_TRUE(rebooted) << rebooted.error();
  EXPECT_EQ(sys.run({probe(), "vuelta-leer", folder}).out, "entradas=3 1000 1001 1002\n");
  EXPECT_EQ(sys.run({"test", "-e", folder + "/vuelta.bin"}).status, 1);
  EXPECT_EQ(sys.run({probe(), "vuelta-leer", folder}).out, "entradas=0\n");
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return sys.run({probe(), "gestor", "estado", "Vuelta"}).out.starts_with("estado=Running");
      },
      10s));
  EXPECT_EQ(sys.run({"grep", "-c", "arrancado", note}).out, "2\n");
}

}  // namespace
}  // namespace tarvix
