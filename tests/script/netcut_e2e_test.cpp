// Real network cuts in the middle of a script session: the console host and the script-driven
// console viewer as processes in their own namespaces, the test server on the router between
// them. The test takes one side's link down, either until the viewer notices or for a blip
// under the silence limit, brings it back and watches the session stay or come back inside on
// its own, without a second prompt.
//
//   host H 198.51.100.2 --- 198.51.100.1 router R 203.0.113.1 --- viewer V 203.0.113.2
//                            (test server)
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <regex>
#include <thread>

#include "core/viewer/leg.hpp"
#include "tests/script/console_host.hpp"
#include "tests/script/transcript_figures.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/link_server.hpp"
#include "tests/support/net_coturn.hpp"
#include "tests/support/net_ns.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

struct Network {
  NetNamespace router{"R"}, host{"H"}, viewer{"V"};
  std::string host_link, viewer_link;  // each side's end of its link to the router
  Network() {
    host_link = link_namespaces(router, "198.51.100.1/24", host, "198.51.100.2/24").second;
    viewer_link = link_namespaces(router, "203.0.113.1/24", viewer, "203.0.113.2/24").second;
    router.enable_forwarding();
    host.default_route("198.51.100.1");
    viewer.default_route("203.0.113.1");
  }
  // A link taken down loses its routes; bringing it up puts the default route back too.
  bool set_link(bool host_side, bool up) {
    const NetNamespace& ns = host_side ? host : viewer;
    const std::string& device = host_side ? host_link : viewer_link;
    if (!ns.ip({"link", "set", device, up ? "up" : "down"})) return false;
    return !up || ns.ip({"route", "replace", "default", "via",
                         host_side ? "198.51.100.1" : "203.0.113.1"});
  }
};

std::size_t count_of(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct CutCase {
  std::string name;
  bool host_side = false;  // whose link goes down
  // Down until the viewer notices and 2 s more, or only this long (a blip under the limit).
  std::optional<std::chrono::seconds> blip;
};

void PrintTo(const CutCase& c, std::ostream* os) {
  *os << c.name;
}

class NetCutEndToEnd : public ::testing::TestWithParam<CutCase> {};

TEST_P(NetCutEndToEnd, TheSessionStaysOrComesBackInsideWithoutAsking) {
  if (!can_make_namespaces()) GTEST_SKIP() << "needs root and iproute2";
  const CutCase& c = GetParam();
  const TestCertificate& cert = trusted_test_certificate();
  Network net;
  TempDir dir;
  TestServer::Options so;
  so.tokens = {"t-tecnico"};
  so.listen = "198.51.100.1";
  so.certificates = TestCertificates{cert.cert, cert.key, cert.cert, cert.key};
  std::optional<TestServer> server;
  {
    // The server and its control link are born inside the router's namespace.
    InNamespace in(net.router);
    server.emplace(so);
  }
  const std::string url = server->url("198.51.100.1");
  auto host_log = [&] { return read_file(dir / "host.err"); };
  auto viewer_log = [&] { return read_file(dir / "visor.err"); };
  auto transcript = [&] { return read_file(dir / "visor.out"); };
  auto cut_noticed = [&] {
    return viewer_log().find("conexión perdida: se intenta volver") != std::string::npos;
  };

  std::filesystem::create_directories(dir / "equipo");
  Child::Options ho;
  ho.stderr_file = dir / "host.err";
  ho.stdout_file = dir / "host.out";
  std::vector<std::string> host_argv = invented_host_argv(dir.path(), url, *server);
  host_argv.insert(host_argv.end(), {"--relay", "ninguno"});
  Child host(net.host.exec(host_argv), ho);
  const auto id = wait_host_number(dir / "host.err");
  ASSERT_TRUE(id) << host_log();

  // One-second pauses span the cut; the steps after it run on the session as it is then.
  std::string script;
  for (int i = 0; i < 10; ++i) script += "espera 1\n";
  script += "mover 0.5,0.5\ncaptura " + (dir / "pantalla.png").string() + "\nida-y-vuelta 2\n";
  Child::Options vo;
  vo.stderr_file = dir / "visor.err";
  vo.stdout_file = dir / "visor.out";
  const auto started = Clock::now();
  std::vector<std::string> viewer_argv = script_viewer_argv(dir.path(), *id, url, script);
  viewer_argv.insert(viewer_argv.end(), {"--relay", "ninguno"});
  Child viewer(net.viewer.exec(viewer_argv), vo);

  const bool inside =
      wait_until([&] { return transcript().find("] conectado\n") != std::string::npos; }, 30s);
  const auto inside_at = Clock::now();
  // A second in: the host's resume key has arrived by then.
  bool down = false;
  if (inside) {
    std::this_thread::sleep_for(1s);
    down = net.set_link(c.host_side, false);
  }
  const auto down_at = Clock::now();
  bool noticed = false;
  auto noticed_at = down_at;
  if (down && c.blip) {
    std::this_thread::sleep_for(*c.blip);
  } else if (down) {
    noticed = wait_until(cut_noticed, 20s);
    noticed_at = Clock::now();
    // Still down for a while: the first return attempts find no network at all.
    if (noticed) std::this_thread::sleep_for(2s);
  }
  const std::size_t steps_when_noticed = count_of(transcript(), "\n[");
  const bool up = down && net.set_link(c.host_side, true);
  const auto up_at = Clock::now();
  // Back inside: the script's next step runs.
  const bool back =
      up &&
      wait_until([&] { return count_of(transcript(), "\n[") > steps_when_noticed; },
                 std::chrono::duration_cast<std::chrono::milliseconds>(core::viewer::kCutWindow));
  const auto back_at = Clock::now();
  const auto status = viewer.wait(40s);
  const std::string out = transcript();
  std::cout << out;
  std::vector<std::string> figures{
      fmt::format("dentro a los {:.1f} s", seconds_between(started, inside_at)),
      c.blip ? std::string("sin corte")
             : fmt::format("corte notado {:.1f} s después de tirar la red",
                           seconds_between(down_at, noticed_at)),
      fmt::format("red caída {:.1f} s", seconds_between(down_at, up_at)),
      fmt::format("siguiente paso {:.1f} s después de subirla", seconds_between(up_at, back_at))};
  for (auto& f : trip_figures(out)) figures.push_back(std::move(f));
  std::cout << figures_line(figures);

  ASSERT_TRUE(inside) << out << viewer_log() << host_log();
  ASSERT_TRUE(down);
  ASSERT_TRUE(c.blip || noticed) << "the cut was never noticed\n" << viewer_log();
  ASSERT_TRUE(up);
  ASSERT_TRUE(back) << out << viewer_log() << host_log();
  EXPECT_EQ(status, std::optional<int>(0)) << out << viewer_log() << host_log();
  // The steps after the cut ran, none of them failing.
  EXPECT_EQ(out.find("no se ha podido"), std::string::npos) << out;
  EXPECT_NE(out.find("          640x360 guardada en " + (dir / "pantalla.png").string()),
            std::string::npos)
      << out;
  // Pictures come again.
  EXPECT_TRUE(std::regex_search(
      out, std::regex(R"(\n {10}ida y vuelta del control: .*; vídeo [1-9][0-9]* fps\n)")))
      << out;
  const std::string log = host_log();
  if (c.blip) {
    // A blip under the silence limit is ridden out on the same connection.
    EXPECT_FALSE(cut_noticed()) << viewer_log();
    EXPECT_EQ(log.find("vuelve tras un corte"), std::string::npos) << log;
  } else {
    EXPECT_LT(back_at - noticed_at, core::viewer::kCutWindow);
    EXPECT_GE(widest_step_gap(out), seconds_between(noticed_at, back_at) - 0.5) << out;
    // The host lets the technician back as returning from a cut.
    EXPECT_NE(log.find("] Técnica de prueba vuelve tras un corte\n"), std::string::npos) << log;
  }
  // Never a second prompt.
  EXPECT_EQ(count_of(log, "] aviso: "), 1u) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Cuts, NetCutEndToEnd,
    ::testing::Values(CutCase{"TheViewersLinkDownUntilNoticed", false, std::nullopt},
                      CutCase{"TheHostsLinkDownUntilNoticed", true, std::nullopt},
                      CutCase{"TheViewersLinkDownForTwoSeconds", false, 2s}),
    [](const ::testing::TestParamInfo<CutCase>& info) { return info.param.name; });

}  // namespace
}  // namespace tarvix::testing
