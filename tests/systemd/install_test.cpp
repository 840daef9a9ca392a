// Install, uninstall, enrolment and status of a real computer: the built program installed as
// root in a booted systemd, its service and agent brought up, the agent online with the test
// server and enrolled, a second install over it, the same program installing itself again, an
// unsigned copy, every failure of the install rolled back, and the uninstall leaving the
// computer as it was.
//
// The test server lives in a network namespace of the test's, linked to the booted system's by
// a veth pair: the server at 203.0.113.1, the booted system at 203.0.113.2. A display server of
// the sign-in screen (nobody signed in) gives the agent its console.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "core/data/device_key.hpp"
#include "desktop/service/service.hpp"
#include "desktop/service/trust.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/env_scope.hpp"
#include "tests/systemd/booted.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kDisplay = ":78";
const std::string kXAuth = "/var/lib/tarvix-prueba-x78.auth";
const std::string kData = kMachineData;
const std::string kProgram = "/opt/Tarvix/tarvix.exe";
const std::string kInstallLog = "/var/lib/Tarvix/instalacion.log";

class Installed : public BootedTest {
 protected:
  void SetUp() override {
    // The program as built (signed with the build's key), and an unsigned copy of it (the
    // signature is what follows the program's last section, which a copy by objcopy leaves out;
    // so does the debugging information, nearly all of the program's size).
    signed_ = tarvix_program();
    has_signature_ = static_cast<bool>(desktop::service::check_publisher(signed_));
    boot({.tag = "instalar"}, [&] {
      unsigned_ = (*shared_ / "sin-firma" / "tarvix").string();
      fs::create_directories(*shared_ / "sin-firma");
      ASSERT_EQ(run({"objcopy", "--strip-debug", signed_, unsigned_}).status, 0);
      ASSERT_FALSE(desktop::service::check_publisher(unsigned_));
    });
  }

  // The program run inside as root; both outputs together, and its status.
  RunResult tarvix(const std::string& program, std::vector<std::string> args,
                   std::vector<std::string> env = {}) {
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), env.begin(), env.end());
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return in(argv);
  }
  std::string status() {
    auto r = tarvix(signed_, {"--estado-servicio"});
    return fmt::format("{} {}", r.status, r.out);
  }

  // The sign-in screen's display server, as a display manager starts it.
  void sign_in_screen() {
    add_cookie(kDisplay, kXAuth);
    start_display(kDisplay, kXAuth);
  }

  // Everything an install may touch: files with their mode and owner, the unit, the desktop
  // entries, and every value of the machine's registry (keys without values do not count).
  std::string snapshot() {
    std::string files =
        in({"sh", "-c",
            "{ find /opt /etc/systemd/system /usr/local/share/applications /etc/xdg/autostart "
            "/dev/shm /run/tarvix -printf '%p %m %u %s\\n'; find /var/lib/Tarvix -mindepth 1 "
            "-name '*.log' -prune -o -printf '%p %m %u %s\\n'; } 2>/dev/null | sort"})
            .out;
    std::string values;
    std::istringstream hive(inside_file("/var/lib/Tarvix-registro/maquina.reg"));
    std::string key;
    for (std::string line; std::getline(hive, line);) {
      if (line.starts_with("K "))
        key = line.substr(2);
      else if (line.starts_with("S ") || line.starts_with("D "))
        values += key + " " + line + "\n";
    }
    return files + values;
  }

  int agent_pid() {
    auto r = in({"pgrep", "-f", "-x", ".*/tarvix.exe --agente.*"});
    return r.status == 0 ? std::atoi(r.out.c_str()) : 0;
  }
  std::string main_pid() {
    return in({"systemctl", "show", "-p", "MainPID", "--value", "tarvix.service"}).out;
  }

  std::string signed_, unsigned_;
  bool has_signature_ = false;
};

TEST_F(Installed, FromTheBuiltProgramToNothingLeft) {
  if (!has_signature_) GTEST_SKIP() << "this build does not sign its program";
  sign_in_screen();
  // Things of the computer's own that the install and the uninstall must leave as they are.
  ASSERT_EQ(in({"sh", "-c", "mkdir -p /opt/otro && echo suyo > /opt/otro/archivo"}).status, 0);
  ASSERT_EQ(tarvix(signed_, {"--estado-servicio"}).status, 0);
  const std::string before = snapshot();
  EXPECT_EQ(status(), "0 Tarvix no está instalado\n");
  auto not_installed = tarvix(signed_, {"--alta", "ABCD-EFGH-JKMN"});
  EXPECT_EQ(not_installed.status, 1);
  EXPECT_EQ(not_installed.out,
            "tarvix: Tarvix no está instalado en este equipo: tarvix --instalar --alta CÓDIGO\n");

  // Installed from the built program with a code: it waits for the agent's answer.
  server_->add_enrolment_code("ABCDEFGHJKMN", 7, "Clínica Norte", "Recepción");
  std::vector<std::string> words = {"--instalar", "--alta", "abcd-efgh-jkmn"};
  auto sw = server_words();
  words.insert(words.end(), sw.begin(), sw.end());
  auto installed = tarvix(signed_, words);
  ASSERT_EQ(installed.status, 0)
      << installed.out << inside_file(kAgentLog)
      << in({"journalctl", "-u", "tarvix", "--no-pager", "-n", "20"}).out;
  EXPECT_NE(
      installed.out.find(
          "] equipo dado de alta para acceso sin aceptar en «Clínica Norte», grupo «Recepción»\n"),
      std::string::npos)
      << installed.out;
  EXPECT_NE(installed.out.find("] Tarvix instalado y en marcha\n"), std::string::npos);
  EXPECT_EQ(in({"systemctl", "is-enabled", "tarvix.service"}).out, "enabled\n");
  EXPECT_EQ(in({"systemctl", "is-active", "tarvix.service"}).out, "active\n");
  EXPECT_EQ(status(), "0 Tarvix está instalado y su servicio funciona\n");
  EXPECT_EQ(in({"cmp", signed_, kProgram}).status, 0);
  EXPECT_EQ(in({"stat", "-c", "%a %U", kData}).out, "700 root\n");
  EXPECT_EQ(in({"test", "-s", "/opt/Tarvix/LICENCIAS.txt"}).status, 0);
  EXPECT_NE(inside_file(kAgentLog).find("] ID de este equipo: "), std::string::npos);
  EXPECT_NE(inside_file("/var/lib/Tarvix/alta.json").find("\"org_name\": \"Clínica Norte\""),
            std::string::npos);
  const std::string entries = snapshot();
  for (const std::string& item :
       {std::string("SOFTWARE\\Tarvix S SasAntes ninguno\n"),
        std::string("Policies\\System D SoftwareSASGeneration 1\n"),
        std::string("Uninstall\\Tarvix S UninstallString /opt/Tarvix/tarvix.exe --desinstalar\n"),
        std::string("/usr/local/share/applications/tarvix.desktop 644 root"),
        std::string("/usr/local/share/applications/tarvix-enlaces.desktop 644 root"),
        std::string("/etc/xdg/autostart/tarvix-bandeja.desktop 644 root")})
    EXPECT_NE(entries.find(item), std::string::npos) << item << entries;
  const int first_agent = agent_pid();
  EXPECT_GT(first_agent, 0);

  // Enrolment on the installed computer: removed (the server confirms), refused, given again.
  auto removed = tarvix(signed_, {"--quitar-alta"});
  EXPECT_EQ(removed.status, 0);
  EXPECT_NE(removed.out.find("] acceso sin aceptar quitado; el servidor lo sabe\n"),
            std::string::npos)
      << removed.out;
  auto none = tarvix(signed_, {"--quitar-alta"});
  EXPECT_NE(none.out.find("] este equipo no tenía acceso sin aceptar\n"), std::string::npos);
  server_->refuse_enrolment_code("ZZZZ-ZZZZ-ZZZZ", "expired_code");
  auto refused = tarvix(signed_, {"--alta", "ZZZZ-ZZZZ-ZZZZ"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(
      refused.out.ends_with("tarvix: el código de alta ha caducado: valen 24 horas, crea otro\n"))
      << refused.out;
  server_->add_enrolment_code("BCDE-FGHJ-KMNP", 7, "Clínica Norte");
  auto again = tarvix(signed_, {"--alta", "BCDE-FGHJ-KMNP"});
  EXPECT_EQ(again.status, 0) << again.out;
  EXPECT_NE(again.out.find("] equipo dado de alta para acceso sin aceptar en «Clínica Norte»\n"),
            std::string::npos)
      << again.out;

  // Stopped by hand and started again: the status follows, and an access removed meanwhile
  // reaches the server only later; the computer is then given access once more.
  ASSERT_EQ(in({"systemctl", "stop", "tarvix.service"}).status, 0);
  EXPECT_EQ(status(), "0 Tarvix está instalado y su servicio está parado\n");
  EXPECT_EQ(agent_pid(), 0);
  auto offline = tarvix(signed_, {"--quitar-alta"});
  EXPECT_EQ(offline.status, 0);
  EXPECT_NE(offline.out.find("] acceso sin aceptar quitado; el servidor se enterará cuando el "
                             "equipo vuelva a conectar\n"),
            std::string::npos)
      << offline.out;
  ASSERT_EQ(in({"systemctl", "start", "tarvix.service"}).status, 0);
  server_->add_enrolment_code("CDEF-GHJK-MNPQ", 7, "Clínica Norte");
  auto third = tarvix(signed_, {"--alta", "CDEF-GHJK-MNPQ"});
  EXPECT_EQ(third.status, 0) << third.out;

  // Installed again over itself from the build: the old service stops, the program is a new
  // file, the same identity comes back online.
  const std::string inode = in({"stat", "-c", "%i", kProgram}).out;
  const std::string id_line = [&] {
    std::smatch m;
    std::string log = inside_file(kAgentLog);
    std::regex_search(log, m, std::regex("ID de este equipo: [0-9 ]+\n"));
    return m.str();
  }();
  ASSERT_FALSE(id_line.empty());
  std::vector<std::string> reinstall = {"--instalar"};
  reinstall.insert(reinstall.end(), sw.begin(), sw.end());
  auto over = tarvix(signed_, reinstall);
  ASSERT_EQ(over.status, 0) << over.out;
  EXPECT_NE(in({"stat", "-c", "%i", kProgram}).out, inode);
  EXPECT_NE(inside_file("/var/lib/Tarvix/servicio.log").find("] servicio parado\n"),
            std::string::npos);
  EXPECT_EQ(in({"sh", "-c", "ls /opt/Tarvix"}).out, "LICENCIAS.txt\ntarvix.exe\n");

  // The installed program installing itself: nothing is copied, the service is restarted.
  const std::string same_inode = in({"stat", "-c", "%i", kProgram}).out;
  const std::string pid_before = main_pid();
  auto same = tarvix(kProgram, reinstall);
  ASSERT_EQ(same.status, 0) << same.out;
  EXPECT_EQ(in({"stat", "-c", "%i", kProgram}).out, same_inode);
  EXPECT_NE(main_pid(), pid_before);
  // The agent started last is online with the identity that the computer had.
  auto online_again = [&] {
    return wait_until(
        [&] {
          std::string log = inside_file(kAgentLog);
          auto last = log.rfind("\n=== ");
          return last != std::string::npos && log.find(id_line, last) != std::string::npos;
        },
        30s);
  };
  ASSERT_TRUE(online_again()) << inside_file(kAgentLog);

  // An unsigned copy installs only when asked to, and its service then starts its agent.
  auto refused_copy = tarvix(unsigned_, reinstall);
  EXPECT_EQ(refused_copy.status, 1);
  EXPECT_TRUE(refused_copy.out.ends_with(
      fmt::format("tarvix: este Tarvix no se instala: {}: no está firmado\n", unsigned_)))
      << refused_copy.out;
  std::vector<std::string> unsigned_words = reinstall;
  unsigned_words.push_back("--sin-firma");
  auto copy = tarvix(unsigned_, unsigned_words);
  ASSERT_EQ(copy.status, 0) << copy.out;
  EXPECT_NE(copy.out.find(fmt::format("] sin comprobar la firma, como se ha pedido ({}: no está "
                                      "firmado)\n",
                                      unsigned_)),
            std::string::npos)
      << copy.out;
  EXPECT_EQ(in({"cmp", unsigned_, kProgram}).status, 0);
  EXPECT_TRUE(wait_until([&] { return agent_pid() > 0; }, 15s)) << inside_file(kAgentLog);
  // Online before the uninstall, so that the server's answer can come within its wait.
  ASSERT_TRUE(online_again()) << inside_file(kAgentLog);

  // Uninstalled: the server hears that the access is gone, the agent has ended, and what the
  // install made is gone while the computer's own things stay.
  auto gone = tarvix(signed_, {"--desinstalar"});
  ASSERT_EQ(gone.status, 0) << gone.out << inside_file("/var/lib/Tarvix-desinstalacion.log");
  EXPECT_NE(gone.out.find("] acceso sin aceptar quitado; el servidor lo sabe\n"), std::string::npos)
      << gone.out;
  EXPECT_EQ(agent_pid(), 0);
  EXPECT_EQ(status(), "0 Tarvix no está instalado\n");
  EXPECT_EQ(snapshot(), before);
  EXPECT_EQ(inside_file("/opt/otro/archivo"), "suyo\n");
}

// The window's install as its user asks for it: the window, run as an ordinary user, builds the
// command and hands it to the elevation tool (here a stand-in that passes it to the test, which
// runs it as root with the asking user named, as the tool does); the installed agent comes up
// with the window's own key, so the computer keeps its number.
TEST_F(Installed, TheWindowsInstallKeepsItsNumber) {
  constexpr int kEve = 4341;
  sign_in_screen();
  add_user("eve", kEve);
  // The window's side, where the user can run it, and the stand-in for the elevation tool.
  const std::string window = "/usr/local/bin/tarvix-ventana-prueba";
  const std::string elevator = "/usr/local/bin/elevar-prueba";
  ASSERT_EQ(in({"install", "-m", "755", test_program("tarvix_servicio"), window}).status, 0);
  ASSERT_EQ(in({"sh", "-c",
                fmt::format("cat > {0} <<'FIN'\n"
                            "#!/bin/sh\n"
                            "printf '%s\\0' \"$@\" > /home/eve/pedido.parte\n"
                            "mv /home/eve/pedido.parte /home/eve/pedido\n"
                            "while [ ! -s /home/eve/respuesta ]; do sleep 0.2; done\n"
                            "exit \"$(cat /home/eve/respuesta)\"\n"
                            "FIN\n"
                            "chmod 755 {0}",
                            elevator)})
                .status,
            0);
  auto as_eve = [&](std::vector<std::string> argv) {
    std::vector<std::string> all = {"setpriv", fmt::format("--reuid={}", kEve),
                                    fmt::format("--regid={}", kEve), "--init-groups",
                                    "env", "-i", "HOME=/home/eve", "PATH=/usr/bin:/bin"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
  };
  auto key = in(as_eve({window, "clave", "/home/eve/datos"}));
  ASSERT_EQ(key.status, 0) << key.out;
  const std::string window_key = key.out.substr(0, key.out.find('\n'));

  std::vector<std::string> ask = {window, "instalar-como-ventana", "/home/eve/datos", signed_,
                                  elevator, has_signature_ ? "si" : "no"};
  auto sw = server_words();
  ask.insert(ask.end(), sw.begin(), sw.end());
  Child::Options o;
  o.stdout_file = *shared_ / "ventana.out";
  Child asking = sys_->start(as_eve(ask), o);
  ASSERT_TRUE(wait_until([&] { return present("/home/eve/pedido"); }, 30s))
      << read_file(*shared_ / "ventana.out");
  std::vector<std::string> command = {"env", "-i", "PATH=/usr/sbin:/usr/bin:/sbin:/bin",
                                      fmt::format("PKEXEC_UID={}", kEve)};
  std::istringstream words(inside_file("/home/eve/pedido"));
  for (std::string word; std::getline(words, word, '\0');) command.push_back(word);
  ASSERT_GE(command.size(), 7u);
  EXPECT_EQ(command[4], signed_);
  EXPECT_EQ(std::vector<std::string>(command.end() - 2, command.end()),
            (std::vector<std::string>{"--clave-de", "/home/eve/datos/equipo.traspaso"}));
  auto installed = in(command);
  in({"sh", "-c", fmt::format("echo {} > /home/eve/respuesta", installed.status)});
  EXPECT_EQ(asking.wait(30s), std::optional<int>(0));
  EXPECT_EQ(read_file(*shared_ / "ventana.out"), "ok\n");
  ASSERT_EQ(installed.status, 0) << installed.out;
  EXPECT_NE(installed.out.find("] el equipo conserva su ID\n"), std::string::npos)
      << installed.out;
  EXPECT_FALSE(present("/home/eve/datos/equipo.traspaso"));

  // The installed agent is online as the window's computer, under the computer's own name.
  auto hello = server_->wait_received("hello", "device", 30s);
  ASSERT_TRUE(hello) << inside_file(kAgentLog);
  EXPECT_EQ((*hello)["public_key"], window_key);
  std::string host = in({"hostname"}).out;
  host.erase(host.find_last_not_of('\n') + 1);
  EXPECT_EQ((*hello)["name"], host);
  EXPECT_TRUE(wait_inside(kAgentLog, "] ID de este equipo: ")) << inside_file(kAgentLog);
  EXPECT_EQ(in({window, "clave", kData}).out, window_key + "\n");
}

// The install copies the program that runs, not whatever its path holds by then: started from
// a folder its user can write, with an old service that takes its time to stop, the file put
// at its path meanwhile is not what becomes the service.
TEST_F(Installed, WhatIsInstalledIsTheProgramThatWasChecked) {
  if (!has_signature_) GTEST_SKIP() << "this build does not sign its program";
  constexpr int kEve = 4341;
  add_user("eve", kEve);
  const std::string folder = "/home/eve/descargas";
  const std::string started = folder + "/tarvix";
  ASSERT_EQ(in({"sh", "-c",
                fmt::format("mkdir -p {0} && cp {1} {0}/tarvix && cp {2} {0}/otro && "
                            "chown -R eve:eve {0}",
                            folder, signed_, unsigned_)})
                .status,
            0);
  // The old service: one that ignores the stop request until its time is up.
  ASSERT_EQ(in({"sh", "-c", R"(cat > /etc/systemd/system/tarvix.service <<'FIN'
[Service]
ExecStart=/bin/sh -c 'trap "" TERM; while :; do sleep 1; done'
TimeoutStopSec=6s
FIN
systemctl daemon-reload && systemctl start tarvix.service)"})
                .status,
            0);
  std::vector<std::string> words = {started, "--instalar"};
  auto sw = server_words();
  words.insert(words.end(), sw.begin(), sw.end());
  Child::Options o;
  o.stdout_file = *shared_ / "instalar.out";
  o.stderr_file = *shared_ / "instalar.out";
  Child install = sys_->start(words, o);
  // Past the check, the install waits for the old service to stop: the file is swapped then.
  ASSERT_TRUE(wait_until(
      [&] { return in({"systemctl", "is-active", "tarvix.service"}).out == "deactivating\n"; },
      20s))
      << read_file(*shared_ / "instalar.out");
  ASSERT_EQ(in({"mv", folder + "/otro", started}).status, 0);
  EXPECT_EQ(install.wait(60s), std::optional<int>(0)) << read_file(*shared_ / "instalar.out");
  EXPECT_EQ(in({"cmp", signed_, kProgram}).status, 0) << "the file put there meanwhile went in";
}

// A computer whose only display server is an ordinary user's: that screen is not the console
// (the agent, as root, would work on a screen that the user controls), so the service starts no
// agent and says once that it has no screen to serve, and an enrolment says so at once. The
// sign-in screen's display server, the system's, then gets the agent.
TEST_F(Installed, AnOrdinaryUsersDisplayIsNeverTheConsole) {
  add_user("eve", 4341);
  // Eve's own display server, numbered below the sign-in screen's, with her own authority.
  add_cookie(":71", "/home/eve/x71.auth", "eve");
  Child eves = sys_->start({"setpriv", "--reuid=4341", "--regid=4341", "--init-groups", "Xvfb",
                            ":71", "-auth", "/home/eve/x71.auth", "-nolisten", "tcp", "-screen",
                            "0", "320x240x24"});
  ASSERT_TRUE(wait_until([&] { return present("/tmp/.X11-unix/X71"); }, 10s));

  server_->add_enrolment_code("ABCDEFGHJKMN", 7, "Clínica Norte");
  std::vector<std::string> words = {"--instalar", "--alta", "ABCD-EFGH-JKMN"};
  auto sw = server_words();
  words.insert(words.end(), sw.begin(), sw.end());
  if (!has_signature_) words.push_back("--sin-firma");
  const auto asked = std::chrono::steady_clock::now();
  auto installed = tarvix(signed_, words);
  EXPECT_EQ(installed.status, 1);
  EXPECT_TRUE(installed.out.ends_with(
      "tarvix: Tarvix está instalado, pero sin acceso sin aceptar: no hay ninguna pantalla en la "
      "consola, y sin ella el servicio no lanza el agente que da de alta el equipo\n"))
      << installed.out;
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 40s);
  const std::string no_screen = fmt::format("] {}\n", desktop::service::kNoConsoleDisplay);
  ASSERT_TRUE(wait_inside(kServiceLog, no_screen)) << inside_file(kServiceLog);
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(agent_pid(), 0) << inside_file(kServiceLog);
  const std::string said = inside_file(kServiceLog);
  EXPECT_EQ(said.find(no_screen), said.rfind(no_screen)) << said;

  // The sign-in screen comes: the agent starts on it, and the enrolment now has its answer.
  sign_in_screen();
  ASSERT_TRUE(wait_until([&] { return agent_pid() > 0; }, 15s)) << inside_file(kServiceLog);
  EXPECT_NE(inside_file(kServiceLog).find("] agente lanzado en la sesión :78\n"),
            std::string::npos)
      << inside_file(kServiceLog);
  const std::string environment = inside_file(fmt::format("/proc/{}/environ", agent_pid()));
  EXPECT_NE(environment.find(std::string("DISPLAY=:78") + '\0'), std::string::npos);
  auto enrolled = tarvix(signed_, {"--alta", "ABCD-EFGH-JKMN"});
  EXPECT_EQ(enrolled.status, 0) << enrolled.out << inside_file(kAgentLog);
}

// A failure at each step that can fail: up to the service's set-up the computer is left as it
// was (the old program back in its place and its service running again), and each failure
// says what failed.
TEST_F(Installed, EveryFailureIsRolledBack) {
  // Two small programs that the install tells apart, both installed with --sin-firma, so that
  // the many installs below copy little: the test build that fails the steps it is told to
  // (the shipped program never does), and the shipped one without symbols.
  const std::string newer = (*shared_ / "sin-firma" / "tarvix-prueba").string();
  ASSERT_EQ(run({"objcopy", "--strip-debug", test_program("tarvix_prueba"), newer}).status, 0);
  const std::string older = (*shared_ / "sin-firma" / "tarvix-viejo").string();
  ASSERT_EQ(run({"objcopy", "--strip-all", signed_, older}).status, 0);
  auto sw = server_words();
  auto install = [&](const std::string& program, const std::string& fault,
                     std::vector<std::string> extra = {}) {
    std::vector<std::string> words = {"--instalar", "--sin-firma"};
    words.insert(words.end(), sw.begin(), sw.end());
    words.insert(words.end(), extra.begin(), extra.end());
    return tarvix(program, words,
                  fault.empty() ? std::vector<std::string>{}
                                : std::vector<std::string>{"TARVIX_PRUEBA_FALLO=" + fault});
  };
  struct Case {
    std::string fault;
    std::string text;  // after "tarvix: "
  };
  const std::string data = kData, folder = "/opt/Tarvix";
  const std::vector<Case> steps = {
      {"carpeta", "no se puede crear " + folder + ": Permission denied (0x0000000D)"},
      {"copiar",
       "no se puede copiar Tarvix a " + kProgram + ": No space left on device (0x0000001C)"},
      {"licencias", "no se pueden escribir las licencias en " + folder +
                        "/LICENCIAS.txt: No space left on device (0x0000001C)"},
      {"cerrar", "no se puede cerrar " + data + " a quien no es administrador"},
      {"servicio", "no se puede crear el servicio: el gestor de servicios ha fallado (0x00000001)"},
  };
  // A computer without Tarvix.
  const std::string empty = snapshot();
  for (const auto& c : steps) {
    SCOPED_TRACE(c.fault);
    auto r = install(newer, c.fault);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("tarvix: " + c.text + "\n")) << r.out;
    EXPECT_EQ(snapshot(), empty);
    EXPECT_EQ(status(), "0 Tarvix no está instalado\n");
  }

  // Over an installed Tarvix (the older program).
  auto first = install(older, "");
  ASSERT_EQ(first.status, 0) << first.out;
  // The window's key handed over, to show that a failure to keep it rolls back too.
  const fs::path hand_over = *shared_ / "ventana" / "equipo.traspaso";
  {
    EnvScope env;
    env.set("LOCALAPPDATA", (*shared_ / "local").string());
    auto key = core::load_device_key(*shared_ / "ventana");
    ASSERT_TRUE(key);
    auto sealed = core::dpapi_wrap(
        std::string_view(reinterpret_cast<const char*>(key->seed().data()), key->seed().size()),
        core::Direction::Protect);
    ASSERT_TRUE(sealed);
    std::ofstream(hand_over, std::ios::binary)
        .write(reinterpret_cast<const char*>(sealed->data()),
               static_cast<std::streamsize>(sealed->size()));
  }
  ASSERT_EQ(in({"rm", "-f", data + "/equipo.key"}).status, 0);
  const std::string installed = snapshot();
  std::vector<Case> over = steps;
  over.erase(over.begin());  // the folder is there
  over.insert(
      over.begin(),
      {"apartar", "no se puede apartar el Tarvix que había: no se puede quitar ni apartar " +
                      kProgram + ": Device or resource busy (0x00000010)"});
  over.back() = {"servicio",
                 "no se puede cambiar el servicio que ya había: el gestor de servicios ha fallado "
                 "(0x00000001)"};
  over.push_back({"clave",
                  "no se puede guardar la clave del equipo: No space left on device "
                  "(0x0000001C)"});
  for (const auto& c : over) {
    SCOPED_TRACE(c.fault);
    // The hand-over goes only with the step that keeps the key; it is the user's file.
    std::vector<std::string> extra;
    if (c.fault == "clave") extra = {"--clave-de", hand_over.string()};
    auto r = tarvix(newer,
                    [&] {
                      std::vector<std::string> w = {"--instalar", "--sin-firma"};
                      w.insert(w.end(), sw.begin(), sw.end());
                      w.insert(w.end(), extra.begin(), extra.end());
                      return w;
                    }(),
                    {"TARVIX_PRUEBA_FALLO=" + c.fault, "LOCALAPPDATA=" + (*shared_ / "local").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with("tarvix: " + c.text + "; el Tarvix que había sigue en marcha\n"))
        << r.out;
    EXPECT_EQ(snapshot(), installed);
    EXPECT_EQ(in({"cmp", older, kProgram}).status, 0);
    EXPECT_EQ(status(), "0 Tarvix está instalado y su servicio funciona\n");
  }

  // Once the service stands, a failure to start it is said, and the rest stays installed.
  auto start = install(newer, "arrancar");
  EXPECT_EQ(start.status, 1);
  EXPECT_TRUE(start.out.ends_with(
      "tarvix: instalado, pero el servicio no arranca: el proceso del servicio ha terminado de "
      "repente (0x0000042B)\n"))
      << start.out;
  EXPECT_EQ(status(), "0 Tarvix está instalado y su servicio está parado\n");
  EXPECT_EQ(in({"cmp", newer, kProgram}).status, 0);

  // An uninstall whose service does not stop removes nothing and keeps the reason outside the
  // folders it would remove.
  const std::string stopped = snapshot();
  auto stuck = tarvix(newer, {"--desinstalar"}, {"TARVIX_PRUEBA_FALLO=parar"});
  EXPECT_EQ(stuck.status, 1);
  const std::string why =
      "el servicio de Tarvix no se para y su agente sigue en marcha: no se ha quitado nada más";
  EXPECT_TRUE(stuck.out.ends_with("tarvix: " + why + "\n")) << stuck.out;
  EXPECT_NE(inside_file("/var/lib/Tarvix-desinstalacion.log").find("] no se ha quitado: " + why),
            std::string::npos);
  EXPECT_EQ(snapshot(), stopped);
  auto gone = tarvix(newer, {"--desinstalar"});
  EXPECT_EQ(gone.status, 0) << gone.out;
  EXPECT_EQ(snapshot(), empty);
}

}  // namespace
}  // namespace tarvix::testing
