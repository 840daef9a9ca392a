#include <gtest/gtest.h>

#include <chrono>

#include <fmt/format.h>

#include "os/random.hpp"
#include "tests/support/child.hpp"
#include "tests/support/systemd_boot.hpp"

namespace tarvix {
namespace {

using namespace std::chrono_literals;
using testing::BootedSystemd;

std::string probe() {
  return testing::test_program("tarvix_servicio");
}

std::string cookie() {
  std::array<std::uint8_t, 16> bytes{};
  os::random_bytes(bytes);
  std::string out;
  for (auto b : bytes) out += fmt::format("{:02x}", b);
  return out;
}

// A file that a program inside writes whole, once it is there.
std::string wait_inside(BootedSystemd& sys, const std::string& path) {
  std::string text;
  testing::wait_until(
      [&] {
        auto r = sys.run({"cat", path});
        text = r.status == 0 ? r.out : "";
        return !text.empty();
      },
      10s);
  return text;
}

// An X server inside that lets in only holders of its cookie, written to `authority`.
testing::Child start_x(BootedSystemd& sys, int display, const std::string& authority,
                       const std::string& secret) {
  auto d = ":" + std::to_string(display);
  EXPECT_EQ(sys.run({"xauth", "-q", "-f", authority, "add", d, ".", secret}).status, 0);
  auto x =
      sys.start({"Xvfb", d, "-auth", authority, "-nolisten", "tcp", "-screen", "0", "320x240x24"});
  EXPECT_TRUE(testing::wait_until(
      [&] {
        return sys.run({"test", "-S", "/tmp/.X11-unix/X" + std::to_string(display)}).status == 0;
      },
      10s));
  return x;
}

// A logind session on seat0 for the account, led by the probe, with the environment given.
testing::Child start_session(BootedSystemd& sys, const testing::TempDir& dir,
                             std::vector<std::string> argv) {
  testing::Child::Options options;
  options.stdout_file = dir / "sesion.txt";
  std::vector<std::string> all = {"env"};
  all.insert(all.end(), argv.begin(), argv.end());
  auto child = sys.start(all, options);
  EXPECT_TRUE(testing::wait_until(
      [&] { return testing::read_file(dir / "sesion.txt").starts_with("sesion "); }, 10s))
      << testing::read_file(dir / "sesion.txt");
  return child;
}

// The console helpers against logind in a booted systemd: nobody at first; the sign-in screen
// (nobody signed in, but its display reachable with the display manager's authority); a user
// who signs in on their own display, whose programs start as them with their own settings;
// the lock; an account that cannot be read; and nobody again once the session ends.
TEST(SystemdSession, ConsoleHelpersAnswerForTheActiveSession) {
  auto booted = BootedSystemd::boot();
  if (!booted) GTEST_SKIP() << "no systemd here: " << booted.error();
  if (!testing::have_program("Xvfb") || !testing::have_program("xauth"))
    GTEST_SKIP() << "no Xvfb or xauth";
  BootedSystemd& sys = **booted;
  testing::TempDir dir;
  ASSERT_EQ(sys.run({"useradd", "-m", "-u", "4321", "ana"}).status, 0);
  ASSERT_EQ(sys.run({"useradd", "-m", "-u", "4322", "pantalla"}).status, 0);
  std::string nobody = "sid=ninguno\nbloqueada=0\nlista=0\n";

  EXPECT_EQ(sys.run({probe(), "sesion"}).out, nobody);
  EXPECT_EQ(sys.run({probe(), "lanzar", "/tmp/nadie"}).out, "nadie tiene la sesión iniciada\n");
  EXPECT_EQ(sys.run({probe(), "pantalla", "/tmp/nadie"}).out, "sin pantalla\n");
  EXPECT_EQ(sys.run({probe(), "carpetas"}).out, "ninguna\n");

  {
    // The sign-in screen: its session is nobody's, its display is the display manager's.
    auto secret = cookie();
    auto x = start_x(sys, 77, "/var/lib/x77.auth", secret);
    auto greeter = start_session(sys, dir, {probe(), "crear-sesion", "4322", "greeter", ":77"});
    EXPECT_EQ(sys.run({probe(), "sesion"}).out, nobody);
    EXPECT_EQ(sys.run({probe(), "lanzar", "/tmp/nadie"}).out, "nadie tiene la sesión iniciada\n");
    EXPECT_EQ(sys.run({probe(), "pantalla", "/tmp/inicio"}).out,
              "display=:77 autoridad=/var/lib/x77.auth ok\n");
    auto seen = wait_inside(sys, "/tmp/inicio");
    EXPECT_NE(seen.find("uid=0\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("DISPLAY=:77\nXAUTHORITY=/var/lib/x77.auth\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("abre=1\n"), std::string::npos) << seen;
    // Without that authority the display stays shut, so it was the authority that opened it.
    sys.run({"env", "DISPLAY=:77", "XAUTHORITY=/nada", probe(), "quien", "/tmp/sin"});
    EXPECT_NE(wait_inside(sys, "/tmp/sin").find("abre=0\n"), std::string::npos);
    greeter.stop();
    EXPECT_TRUE(testing::wait_until(
        [&] {
          return sys.run({probe(), "sesion"}).out == nobody;
        },
        5s));
  }

  // Ana signs in on her display, with her own authority file.
  auto secret = cookie();
  auto x = start_x(sys, 78, "/var/lib/x78.auth", secret);
  ASSERT_EQ(
      sys.run({"xauth", "-q", "-f", "/home/ana/.Xauthority", "add", ":78", ".", secret}).status, 0);
  sys.run({"chown", "ana:ana", "/home/ana/.Xauthority"});
  sys.run({"chmod", "600", "/home/ana/.Xauthority"});
  auto session = start_session(
      sys, dir,
      {"XAUTHORITY=/home/ana/.Xauthority", probe(), "crear-sesion", "4321", "user", ":78"});
  std::string id = testing::read_file(dir / "sesion.txt").substr(7);
  id.erase(id.find('\n'));
  EXPECT_EQ(sys.run({probe(), "sesion"}).out, "sid=S-1-22-1-4321\nbloqueada=0\nlista=1\n");

  EXPECT_EQ(sys.run({probe(), "lanzar", "/tmp/ana"}).out, "ok\n");
  auto seen = wait_inside(sys, "/tmp/ana");
  EXPECT_EQ(
      seen,
      "uid=4321\ngid=4321\ncwd=/tmp\nHOME=/home/ana\nUSER=ana\nXDG_RUNTIME_DIR=/run/user/4321\n"
      "DISPLAY=:78\nXAUTHORITY=/home/ana/.Xauthority\nXDG_SEAT=seat0\nabre=1\n");
  auto missing = sys.run({probe(), "lanzar", "/tmp/no", "/no/existe"}).out;
  EXPECT_TRUE(
      missing.starts_with("no se puede abrir la ventana de Tarvix como el usuario: "
                          "no se puede ejecutar /no/existe: "))
      << missing;
  // The file worker's files are hers, and only while it acts as her.
  EXPECT_EQ(sys.run({probe(), "carpetas"}).out,
            "recibidas=/home/ana/Downloads/Tarvix perfil=/home/ana dueño=4321 después=0\n");
  EXPECT_EQ(sys.run({"stat", "-c", "%u", "/home/ana/Downloads/Tarvix"}).out, "4321\n");
  // This process itself reaches her display with the display server's own authority.
  EXPECT_EQ(sys.run({probe(), "pantalla", "/tmp/raiz"}).out,
            "display=:78 autoridad=/var/lib/x78.auth ok\n");
  EXPECT_NE(wait_inside(sys, "/tmp/raiz").find("abre=1\n"), std::string::npos);

  // Locked: still her session, but not ready for her clipboard or files.
  auto lock = [&](const char* value) {
    return sys
        .run({"busctl", "call", "org.freedesktop.login1", "/org/freedesktop/login1/session/" + id,
              "org.freedesktop.login1.Session", "SetLockedHint", "b", value})
        .status;
  };
  ASSERT_EQ(lock("true"), 0);
  EXPECT_EQ(sys.run({probe(), "sesion"}).out, "sid=S-1-22-1-4321\nbloqueada=1\nlista=0\n");
  EXPECT_EQ(sys.run({probe(), "carpetas"}).out, "ninguna\n");
  ASSERT_EQ(lock("false"), 0);
  EXPECT_EQ(sys.run({probe(), "sesion"}).out, "sid=S-1-22-1-4321\nbloqueada=0\nlista=1\n");

  // Her account can no longer be read: her settings cannot be made.
  sys.run({"cp", "/etc/passwd", "/etc/passwd.antes"});
  sys.run({"sed", "-i", "/^ana:/d", "/etc/passwd"});
  EXPECT_EQ(sys.run({probe(), "lanzar", "/tmp/no"}).out,
            "no se pueden leer los ajustes del usuario: la cuenta 4321 no existe\n");
  sys.run({"mv", "/etc/passwd.antes", "/etc/passwd"});

  session.stop();
  EXPECT_TRUE(testing::wait_until([&] { return sys.run({probe(), "sesion"}).out == nobody; }, 5s));
  EXPECT_EQ(sys.run({probe(), "lanzar", "/tmp/nadie"}).out, "nadie tiene la sesión iniciada\n");
}

}  // namespace
}  // namespace tarvix
