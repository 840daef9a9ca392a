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
#include "tests/support/link_server.hpp"
#include "tests/support/net_coturn.hpp"
#include "tests/support/net_ns.hpp"
#include "tests/support/paths_picture.hpp"
#include "tests/support/systemd_boot.hpp"
#include "tests/support/systemd_net.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOutside = "203.0.113.1";
constexpr int kAna = 4321, kLuis = 4322;
const std::string kDisplay = ":77";
const std::string kXAuth = "/var/lib/tarvix-prueba-x77.auth";
const std::string kAgentLog = "/var/lib/Tarvix/agente.log";
const std::string kServiceLog = "/var/lib/Tarvix/servicio.log";
// The xclient's window and its quadrants' colours.
constexpr int kWinX = 200, kWinY = 150, kWinW = 400, kWinH = 300;
constexpr std::uint32_t kQuadrants[4] = {0xE02020, 0x20C040, 0x2040E0, 0xF0E020};

std::string probe() {
  return test_program("tarvix_servicio");
}

// Files that the booted system must see are made before it boots, in a folder of the root
// that its overlay shows (its own /tmp is another).
class SharedFolder {
 public:
  SharedFolder() : path_(fmt::format("/var/tmp/tarvix-agente-{}", ::getpid())) {
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~SharedFolder() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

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

class ServiceEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_make_namespaces() || !have_program("turnserver") || !have_program("Xvfb") ||
        !have_program("xauth"))
      GTEST_SKIP() << "needs root, iproute2, coturn, Xvfb and xauth";
    const TestCertificate& cert = trusted_test_certificate();
    std::filesystem::copy_file(cert.cert, shared_.path() / "ca.pem");
    srv_.emplace("agsrv");
    // The servers' address stays while the link to the booted system comes and goes with
    // its boots.
    ASSERT_TRUE(srv_->ip({"addr", "add", std::string(kOutside) + "/32", "dev", "lo"}));
    CoturnOptions co;
    co.listening_ip = kOutside;
    co.ns = &*srv_;
    turn_.emplace(co);
    ASSERT_TRUE(turn_->ready()) << turn_->log();
    TestServer::Options so;
    so.tokens = {"t-tecnico"};
    so.listen = kOutside;
    so.certificates = TestCertificates{cert.cert, cert.key, cert.cert, cert.key};
    so.turn_secret = co.secret;
    so.turn_relay = kOutside;
    {
      InNamespace in(*srv_);
      server_.emplace(so);
    }
    std::filesystem::create_directories(dir_ / "visor");
    std::ofstream(dir_ / "testigo") << "t-tecnico\n";

    auto booted = BootedSystemd::boot();
    if (!booted) GTEST_SKIP() << "no systemd here: " << booted.error();
    sys_ = std::move(*booted);
    link_network();
    // The company's authority, as an administrator would add it; the disk keeps it.
    ASSERT_TRUE(trust_authority(*sys_, shared_.path() / "ca.pem"));
    for (auto [name, uid] : {std::pair{"ana", kAna}, {"luis", kLuis}})
      ASSERT_EQ(run_in({"useradd", "-m", "-u", std::to_string(uid), name}).status, 0);
    cookie_ = "0123456789abcdef0123456789abcdef";
    ASSERT_EQ(run_in({"xauth", "-q", "-f", kXAuth, "add", kDisplay, ".", cookie_}).status, 0);
    ASSERT_EQ(run_in({"xauth", "-q", "-f", "/home/ana/.Xauthority", "add", kDisplay, ".", cookie_})
                  .status,
              0);
    run_in({"chown", "ana:ana", "/home/ana/.Xauthority"});
  }

  void TearDown() override {
    window_ = Child();
    sys_.reset();
  }

  RunResult run_in(const std::vector<std::string>& argv, std::chrono::milliseconds limit = 60s) {
    return sys_->run(argv, limit);
  }
  std::string inside_file(const std::string& path) { return run_in({"cat", path}).out; }
  bool wait_inside(const std::string& path, const std::string& text,
                   std::chrono::milliseconds limit = 20s) {
    return wait_until([&] { return inside_file(path).find(text) != std::string::npos; }, limit);
  }

  // A veth pair to this boot's network namespace (a boot makes a new one).
  void link_network() {
    static int n = 0;
    const std::string a = fmt::format("va{}x{}", ::getpid(), n),
                      b = fmt::format("vb{}x{}", ::getpid(), n);
    ++n;
    ASSERT_EQ(run({"ip", "link", "add", a, "type", "veth", "peer", "name", b}).status, 0);
    ASSERT_EQ(run({"ip", "link", "set", a, "netns", srv_->name()}).status, 0);
    ASSERT_EQ(run({"ip", "link", "set", b, "netns", std::to_string(sys_->pid())}).status, 0);
    srv_->ip({"addr", "add", "203.0.113.3/24", "dev", a});
    srv_->ip({"link", "set", a, "up"});
    ASSERT_EQ(run_in({"ip", "addr", "add", "203.0.113.2/24", "dev", b}).status, 0);
    ASSERT_EQ(run_in({"ip", "link", "set", b, "up"}).status, 0);
    ASSERT_EQ(run_in({"ip", "link", "set", "lo", "up"}).status, 0);
    // Each side's way out is the other, so that each finds its own address for the world.
    srv_->ip({"route", "replace", "default", "via", "203.0.113.2", "dev", a});
    ASSERT_EQ(run_in({"ip", "route", "add", "default", "via", "203.0.113.3"}).status, 0);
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
    ASSERT_EQ(run_in({"systemd-run", "--quiet", "--collect", "--unit=prueba-x77", "Xvfb", kDisplay,
                      "-auth", kXAuth, "-nolisten", "tcp", "-screen", "0", "1024x768x24"})
                  .status,
              0);
    ASSERT_TRUE(wait_until(
        [&] {
          return run_in({"test", "-S", "/tmp/.X11-unix/X77"}).status == 0;
        },
        10s));
    run_in({"rm", "-f", "/var/lib/prueba-cliente.out"});
    ASSERT_EQ(run_in({"systemd-run", "--quiet", "--collect", "--unit=prueba-cliente",
                      "--setenv=DISPLAY=" + kDisplay, "--setenv=XAUTHORITY=" + kXAuth,
                      "--property=StandardOutput=file:/var/lib/prueba-cliente.out",
                      test_program("tarvix_xclient"), std::to_string(kWinX), std::to_string(kWinY),
                      std::to_string(kWinW), std::to_string(kWinH), "600"})
                  .status,
              0);
    ASSERT_TRUE(wait_inside("/var/lib/prueba-cliente.out", "lista\n", 10s));
  }

  std::string url() const { return server_->url(kOutside); }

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
    auto r = run_in({"pgrep", "-f", "-x", ".*/tarvix --agente.*"});
    return r.status == 0 ? std::atoi(r.out.c_str()) : 0;
  }

  // Lines of the last run in a log (after its last run header).
  std::string last_run(const std::string& log) {
    auto text = inside_file(log);
    auto at = text.rfind("\n=== ");
    return at == std::string::npos ? text : text.substr(at);
  }

  TempDir dir_;
  SharedFolder shared_;
  std::optional<NetNamespace> srv_;
  std::optional<Coturn> turn_;
  std::optional<TestServer> server_;
  std::unique_ptr<BootedSystemd> sys_;
  std::string cookie_;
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
  ASSERT_EQ(run_in(install).out, "ok\n");
  ASSERT_EQ(run_in({probe(), "gestor", "arrancar", "Tarvix"}).out, "ok\n");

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

  // Strangers: another user's window and root outside the console's session hear nothing;
  // nobody can take the pipe from the agent.
  for (int who : {kLuis, 0}) {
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
  EXPECT_NE(run_in({test_program("tarvix_ventana"), "--suplantar", "--como", std::to_string(kLuis)})
                .out.find("no se puede crear el canal"),
            std::string::npos);
  EXPECT_EQ(run_in({test_program("tarvix_ventana"), "--suplantar"}).out,
            "no se puede crear el canal \\\\.\\pipe\\Tarvix: ya lo tiene otro proceso\n");

  // The agent killed: the service starts another, and the window hears it again.
  ASSERT_EQ(run_in({"kill", "-KILL", std::to_string(first_agent)}).status, 0);
  ASSERT_TRUE(wait_inside(kServiceLog, "] el agente ha terminado con el código 137\n", 10s));
  ASSERT_TRUE(wait_until([&] { return agent_pid() > 0 && agent_pid() != first_agent; }, 10s));
  ASSERT_TRUE(wait_until(
      [&] {
        const std::string t = read_file(dir_ / "ventana.out");
        // Once the new host is online too, a technician can reach it.
        auto gone = t.find("agente -\n", t.find("agente 0.1.14\n"));
        return gone != std::string::npos && t.find("agente 0.1.14\n", gone) != std::string::npos &&
               t.find("evento {\"Online\"", gone) != std::string::npos;
      },
      15s))
      << read_file(dir_ / "ventana.out");

  // A technician's restart: the system reboots (after its 10 s of grace) on the same disk,
  // Ana signs in again, and the technician is let back without anyone being asked.
  const auto restart_asked = std::chrono::steady_clock::now();
  Child viewer = start_viewer(
      id, "visor2", "reinicia\nestado\nespera 2\ncaptura " + (dir_ / "dos.png").string() + "\n");
  ASSERT_TRUE(wait_inside(
      kServiceLog, "] el equipo se reinicia: no se lanza otro agente hasta que vuelva\n", 40s))
      << read_file(dir_ / "visor2.err") << inside_file(kAgentLog);
  EXPECT_EQ(run_in({"stat", "-c", "%a", "/var/lib/Tarvix/vuelta.bin"}).out, "600\n");
  auto rebooted = sys_->wait_reboot(40s);
  ASSERT_TRUE(rebooted) << rebooted.error() << run_in({"ps", "-eo", "pid,ppid,stat,args"}).out
                        << run_in({"systemctl", "list-jobs"}).out
                        << run_in({"systemctl", "list-timers", "--all"}).out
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
  EXPECT_EQ(run_in({"test", "-e", "/var/lib/Tarvix/vuelta.bin"}).status, 1);
  EXPECT_EQ(read_file(dir_ / "ventana2.out").find("evento {\"Prompt\""), std::string::npos);

  // The service stopped: the agent hears the stop event and ends well within the 3 s that
  // the service gives it; the service's last word is that it has stopped.
  const auto stop_asked = std::chrono::steady_clock::now();
  ASSERT_EQ(run_in({probe(), "gestor", "parar", "Tarvix"}).out, "ok\n");
  ASSERT_TRUE(wait_until(
      [&] {
        return run_in({probe(), "gestor", "estado", "Tarvix"}).out.starts_with("estado=Stopped");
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
