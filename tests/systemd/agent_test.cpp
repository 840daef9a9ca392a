// The installed service end to end in a booted systemd: the service keeps its agent on the
// console's screen (an Xvfb display of a user's logind session), the agent's host comes online
// with the test server, a console viewer sees the screen, the user's window over the pipe
// hears the host and answers the consent prompt, strangers and squatters are refused, a
// killed agent comes back, a technician's restart reboots the system and the technician comes
// back unasked, and a stop reaches the agent through its stop event.
//
// The test server, coturn and the viewers live in a network namespace of the test's, linked
// to the booted system's by a veth pair: the servers at 203.0.113.1 outside, the booted system
// at 203.0.113.2.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "desktop/service/trust.hpp"
#include "tests/script/console_host.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/paths_picture.hpp"
#include "tests/systemd/booted.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kAna = 4321, kLuis = 4322;
const std::string kDisplay = ":77";
const std::string kXAuth = "/var/lib/tarvix-prueba-x77.auth";
// The xclient's window and its quadrants' colours.
constexpr int kWinX = 200, kWinY = 150, kWinW = 400, kWinH = 300;
constexpr std::uint32_t kQuadrants[4] = {0xE02020, 0x20C040, 0x2040E0, 0xF0E020};

std::string probe() {
  return test_program("tarvix_servicio");
}

// The mean colour of a 9x9 box around (x, y).
std::array<int, 3> mean_at(const DecodedPng& png, int x, int y) {
  int r = 0, g = 0, b = 0, n = 0;
  for (int dy = -4; dy <= 4; ++dy)
    for (int dx = -4; dx <= 4; ++dx) {
      const std::size_t at = (static_cast<std::size_t>(y + dy) * png.width + (x + dx)) * 4;
      r += png.rgba[at], g += png.rgba[at + 1], b += png.rgba[at + 2], ++n;
    }
  return {r / n, g / n, b / n};
}

// The picture shows the xclient's four quadrants where it painted them.
void expect_screen(const std::filesystem::path& shot) {
  auto png = decode_png(read_file(shot));
  ASSERT_TRUE(png) << shot;
  ASSERT_EQ(png->width, 1024u);
  ASSERT_EQ(png->height, 768u);
  for (int q = 0; q < 4; ++q) {
    const int x = kWinX + (q % 2) * kWinW / 2 + kWinW / 4;
    const int y = kWinY + (q / 2) * kWinH / 2 + kWinH / 4;
    auto got = mean_at(*png, x, y);
    const int want[3] = {static_cast<int>(kQuadrants[q] >> 16),
                         static_cast<int>((kQuadrants[q] >> 8) & 0xFF),
                         static_cast<int>(kQuadrants[q] & 0xFF)};
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(got[c], want[c], 40) << "quadrant " << q << " channel " << c;
  }
}

class ServiceEndToEnd : public BootedTest {
 protected:
  void SetUp() override {
    boot({.tag = "agente", .coturn = true, .tokens = {"t-tecnico"}});
    if (!ready()) return;
    std::filesystem::create_directories(dir_ / "visor");
    std::ofstream(dir_ / "testigo") << "t-tecnico\n";
    for (auto [name, uid] : {std::pair{"ana", kAna}, {"luis", kLuis}}) add_user(name, uid);
    add_cookie(kDisplay, kXAuth);
    add_cookie(kDisplay, "/home/ana/.Xauthority", "ana");
  }

  void TearDown() override {
    window_ = Child();
    BootedTest::TearDown();
  }

  // Ana signs in at the console: her session (led by her window's side of the pipe, which
  // answers prompts), then the display server and a window painted on it.
  void sign_in(const std::string& out) {
    Child::Options wo;
    wo.stdout_file = dir_ / out;
    wo.stderr_file = dir_ / (out + ".err");
    window_ =
        sys_->start({"env", "XAUTHORITY=/home/ana/.Xauthority", test_program("tarvix_ventana"),
                     "--sesion", std::to_string(kAna), kDisplay, "--contestar", "si"},
                    wo);
    ASSERT_TRUE(wait_until([&] { return read_file(dir_ / out).starts_with("sesion "); }, 10s))
        << read_file(dir_ / out) << read_file(dir_ / (out + ".err"));
    session_ = read_file(dir_ / out).substr(7);
    session_.erase(session_.find('\n'));
    // The display server and a window on it belong to the system, as a display manager's
    // would: units that the system stops when it goes down.
    start_display(kDisplay, kXAuth, "1024x768x24");
    in({"rm", "-f", "/var/lib/prueba-cliente.out"});
    ASSERT_EQ(in({"systemd-run", "--quiet", "--collect", "--unit=prueba-cliente",
                      "--setenv=DISPLAY=" + kDisplay, "--setenv=XAUTHORITY=" + kXAuth,
                      "--property=StandardOutput=file:/var/lib/prueba-cliente.out",
                      test_program("tarvix_xclient"), std::to_string(kWinX), std::to_string(kWinY),
                      std::to_string(kWinW), std::to_string(kWinH), "600"})
                  .status,
              0);
    ASSERT_TRUE(wait_inside("/var/lib/prueba-cliente.out", "lista\n", 10s));
  }

  // A script viewer in the server's namespace; its transcript and log.
  Child start_viewer(std::uint32_t id, const std::string& name, const std::string& script) {
    Child::Options o;
    o.stdout_file = dir_ / (name + ".out");
    o.stderr_file = dir_ / (name + ".err");
    { std::ofstream(dir_ / (name + ".guion")) << script; }
    std::vector<std::string> argv = console_viewer_argv(dir_.path(), id, url());
    argv.insert(argv.end(), {"--guion", (dir_ / (name + ".guion")).string()});
    return Child(srv_->exec(argv), o);
  }

  // The running agent's pid inside, 0 when none.
  int agent_pid() {
    auto r = in({"pgrep", "-f", "-x", ".*/tarvix --agente.*"});
    return r.status == 0 ? std::atoi(r.out.c_str()) : 0;
  }

  TempDir dir_;
  std::string session_;
  Child window_;
};

TEST_F(ServiceEndToEnd, TheAgentServesTheConsoleThroughAKillARestartAndAStop) {
  sign_in("ventana.out");

  // Installed as the install would leave it: a unit that starts at boot, with the server's
  // settings and, to show that they never reach the agent, two test options. The build's
  // own signature is checked when the build signs its program.
  std::vector<std::string> install = {
      probe(),
      "gestor",
      "crear",
      "Tarvix",
      "--",
      tarvix_program(),
      "--servicio",
      "--servidor",
      url(),
      "--clave-servidor",
      fmt::format("{}:{}", server_->server_kid(), server_->server_key_text()),
      "--aceptar",
      "--red-lenta",
      "100"};
  if (!desktop::service::check_publisher(tarvix_program())) install.push_back("--sin-firma");
  ASSERT_EQ(in(install).out, "ok\n");
  ASSERT_EQ(in({probe(), "gestor", "arrancar", "Tarvix"}).out, "ok\n");

  // The agent on Ana's screen, online.
  ASSERT_TRUE(wait_inside(kAgentLog, "] ID de este equipo: "))
      << inside_file(kAgentLog) << inside_file(kServiceLog);
  std::smatch m;
  const std::string agent_log = inside_file(kAgentLog);
  ASSERT_TRUE(std::regex_search(agent_log, m, std::regex("ID de este equipo: ([0-9 ]+)\n")));
  const auto id =
      static_cast<std::uint32_t>(std::stoul(std::regex_replace(m[1].str(), std::regex(" "), "")));
  const std::string service_log = inside_file(kServiceLog);
  for (const std::string& line :
       {std::string("] servicio de Tarvix 0.1.14 arrancado\n"),
        std::string("] el servicio no pasa al agente --aceptar: un equipo instalado no admite esa "
                    "opción\n"),
        std::string("] el servicio no pasa al agente --red-lenta: un equipo instalado no admite "
                    "esa opción\n"),
        "] agente lanzado en la sesión " + session_ + "\n"})
    EXPECT_NE(service_log.find(line), std::string::npos) << line << service_log;
  const int first_agent = agent_pid();
  ASSERT_GT(first_agent, 0);
  const std::string cmdline = inside_file(fmt::format("/proc/{}/cmdline", first_agent));
  EXPECT_EQ(cmdline.find("--aceptar"), std::string::npos) << cmdline;
  EXPECT_EQ(cmdline.find("--red-lenta"), std::string::npos) << cmdline;
  EXPECT_NE(cmdline.find(url()), std::string::npos) << cmdline;

  // Ana's window hears the agent: its greeting, then the host online.
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string t = read_file(dir_ / "ventana.out");
        return t.find(fmt::format("evento {{\"Online\":{{\"id\":{},", id)) != std::string::npos &&
               t.find("agente 0.1.14\n") != std::string::npos;
      },
      10s))
      << read_file(dir_ / "ventana.out");

  // A technician: the window answers the prompt, the viewer sees the screen, and asks for
  // Ctrl+Alt+Del, which the service hears (and this system cannot give).
  {
    Child viewer = start_viewer(
        id, "visor1", "espera 2\ncaptura " + (dir_ / "uno.png").string() + "\nsas\nespera 1\n");
    auto status = viewer.wait(60s);
    EXPECT_EQ(status, std::optional<int>(0))
        << read_file(dir_ / "visor1.out") << read_file(dir_ / "visor1.err");
    expect_screen(dir_ / "uno.png");
  }
  const std::string heard = read_file(dir_ / "ventana.out");
  EXPECT_NE(heard.find("evento {\"Prompt\":{\"guest\":{"), std::string::npos) << heard;
  EXPECT_TRUE(std::regex_search(heard, std::regex("\ncontesta [0-9]+ si\n"))) << heard;
  EXPECT_NE(heard.find("evento {\"Guests\":[{\"leg\":"), std::string::npos) << heard;
  EXPECT_NE(inside_file(kAgentLog).find("] aviso: "), std::string::npos);
  EXPECT_TRUE(wait_inside(kServiceLog, "] Ctrl+Alt+Supr: este Windows no tiene sas.dll\n", 5s));

  // Strangers: another user's window, root outside the console's session, and a program of
  // Ana's own outside her session (as a timer or a login without a session runs it) hear
  // nothing; nobody can take the pipe from the agent.
  for (int who : {kLuis, 0, kAna}) {
    Child::Options o;
    o.stdout_file = dir_ / fmt::format("extrano-{}.out", who);
    Child stranger =
        sys_->start({test_program("tarvix_ventana"), "--como", std::to_string(who)}, o);
    std::this_thread::sleep_for(2500ms);
    stranger.stop();
    // Told once that the service does not answer, never greeted.
    auto lines = read_file(dir_ / fmt::format("extrano-{}.out", who));
    std::multiset<std::string> heard;
    for (std::size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1)
      heard.insert(lines.substr(at, end - at));
    EXPECT_EQ(heard, (std::multiset<std::string>{
                         "agente -",
                         "evento {\"Offline\":{\"code\":\"\",\"why\":\"el servicio "
                         "de Tarvix no contesta\",\"fatal\":false}}"}))
        << who << "\n"
        << lines;
  }
  EXPECT_NE(in({test_program("tarvix_ventana"), "--suplantar", "--como", std::to_string(kLuis)})
                .out.find("no se puede crear el canal"),
            std::string::npos);
  EXPECT_EQ(in({test_program("tarvix_ventana"), "--suplantar"}).out,
            "no se puede crear el canal \\\\.\\pipe\\Tarvix: ya lo tiene otro proceso\n");

  // The window loses the agent after `from` (what it had heard by then), and hears a new one,
  // whose host is online too, so that a technician can reach it.
  auto heard_again = [&](std::size_t from) {
    return wait_until(
        [&] {
          const std::string t = read_file(dir_ / "ventana.out");
          auto gone = t.find("agente -\n", from);
          return gone != std::string::npos &&
                 t.find("agente 0.1.14\n", gone) != std::string::npos &&
                 t.find("evento {\"Online\"", gone) != std::string::npos;
        },
        15s);
  };

  // The agent killed: the service starts another, and the window hears it again.
  std::size_t heard_before = read_file(dir_ / "ventana.out").size();
  ASSERT_EQ(in({"kill", "-KILL", std::to_string(first_agent)}).status, 0);
  ASSERT_TRUE(wait_inside(kServiceLog, "] el agente ha terminado con el código 137\n", 10s));
  ASSERT_TRUE(wait_until([&] { return agent_pid() > 0 && agent_pid() != first_agent; }, 10s));
  ASSERT_TRUE(heard_again(heard_before)) << read_file(dir_ / "ventana.out");

  // The service killed with its agent inside: what is left of it goes at once, the manager
  // restarts it after its 5 s, and the new service starts its agent straight away.
  const int second_agent = agent_pid();
  std::string service_pid =
      in({"systemctl", "show", "-p", "MainPID", "--value", "tarvix.service"}).out;
  service_pid.erase(service_pid.find_last_not_of('\n') + 1);
  heard_before = read_file(dir_ / "ventana.out").size();
  const auto service_killed = std::chrono::steady_clock::now();
  ASSERT_EQ(in({"kill", "-KILL", service_pid}).status, 0);
  ASSERT_TRUE(wait_until(
      [&] {
        const int now = agent_pid();
        return now > 0 && now != second_agent;
      },
      40s))
      << last_run(kServiceLog) << in({"journalctl", "-u", "tarvix", "--no-pager", "-n", "20"}).out;
  const auto agent_back = std::chrono::steady_clock::now() - service_killed;
  std::cout << fmt::format("servicio: muerto con su agente dentro, agente nuevo a los {:.1f} s\n",
                           std::chrono::duration<double>(agent_back).count());
  EXPECT_GE(agent_back, 5s);
  // Well before the 20 s that a stop request would wait out, plus start-up on a loaded machine.
  EXPECT_LT(agent_back, 15s);
  ASSERT_TRUE(heard_again(heard_before)) << read_file(dir_ / "ventana.out");

  // A technician's restart: the system reboots (after its 10 s of grace) on the same disk,
  // Ana signs in again, and the technician is let back without anyone being asked.
  const auto restart_asked = std::chrono::steady_clock::now();
  Child viewer = start_viewer(
      id, "visor2", "reinicia\nestado\nespera 2\ncaptura " + (dir_ / "dos.png").string() + "\n");
  ASSERT_TRUE(wait_inside(
      kServiceLog, "] el equipo se reinicia: no se lanza otro agente hasta que vuelva\n", 40s))
      << read_file(dir_ / "visor2.err") << inside_file(kAgentLog);
  EXPECT_EQ(in({"stat", "-c", "%a", "/var/lib/Tarvix/vuelta.bin"}).out, "600\n");
  auto rebooted = sys_->wait_reboot(40s);
  ASSERT_TRUE(rebooted) << rebooted.error() << in({"ps", "-eo", "pid,ppid,stat,args"}).out
                        << in({"systemctl", "list-jobs"}).out
                        << in({"systemctl", "list-timers", "--all"}).out
                        << run({"sh", "-c",
                                "tail -n 40 /var/tmp/tarvix-systemd-" + std::to_string(::getpid()) +
                                    "-*/boot.log"})
                               .out;
  link_network();
  sign_in("ventana2.out");
  auto status = viewer.wait(90s);
  const auto back_after = std::chrono::steady_clock::now() - restart_asked;
  const std::string transcript = read_file(dir_ / "visor2.out");
  ASSERT_EQ(status, std::optional<int>(0)) << transcript << read_file(dir_ / "visor2.err")
                                           << last_run(kAgentLog) << last_run(kServiceLog);
  EXPECT_NE(transcript.find("dentro otra vez"), std::string::npos) << transcript;
  EXPECT_LT(back_after, 300s);
  expect_screen(dir_ / "dos.png");
  const std::string after_boot = last_run(kAgentLog);
  EXPECT_NE(after_boot.find("] 1 técnico(s) pueden volver sin que se les acepte otra vez\n"),
            std::string::npos)
      << after_boot;
  EXPECT_EQ(after_boot.find("aviso:"), std::string::npos) << after_boot;
  EXPECT_EQ(in({"test", "-e", "/var/lib/Tarvix/vuelta.bin"}).status, 1);
  EXPECT_EQ(read_file(dir_ / "ventana2.out").find("evento {\"Prompt\""), std::string::npos);

  // The service stopped: the agent hears the stop event and ends well within the 3 s that
  // the service gives it; the service's last word is that it has stopped.
  const auto stop_asked = std::chrono::steady_clock::now();
  ASSERT_EQ(in({probe(), "gestor", "parar", "Tarvix"}).out, "ok\n");
  ASSERT_TRUE(wait_until(
      [&] {
        return in({probe(), "gestor", "estado", "Tarvix"}).out.starts_with("estado=Stopped");
      },
      15s));
  const auto stop_took = std::chrono::steady_clock::now() - stop_asked;
  EXPECT_LT(stop_took, 5s);
  const std::string agent_end = last_run(kAgentLog), service_end = last_run(kServiceLog);
  EXPECT_NE(agent_end.find("] el servicio pide parar\n"), std::string::npos) << agent_end;
  EXPECT_TRUE(std::regex_search(service_end, std::regex("\\] servicio parado\n$"))) << service_end;
  EXPECT_EQ(agent_pid(), 0);
  std::cout << fmt::format(
      "servicio: reinicio y vuelta del técnico en {:.1f} s (arranque {:.1f} s); parada en {:.1f} "
      "s\n",
      std::chrono::duration<double>(back_after).count(), sys_->boot_time().count() / 1000.0,
      std::chrono::duration<double>(stop_took).count());
}

}  // namespace
}  // namespace tarvix::testing
