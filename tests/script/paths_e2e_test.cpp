// Whole script sessions across network namespaces, one per path kind: the test server and coturn
// on the relay's network, a console host on the invented desktop and a script-driven console
// viewer each in their own namespace, as separate processes.
//
//   relay R 203.0.113.1 (test server; coturn UDP 3478, TLS 443)
//        |
//   router I --- A 198.51.100.10 (public)
//        |
//   router N 192.0.2.20, masquerading --- B 10.77.0.2
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <regex>

#include "tests/script/console_host.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/link_server.hpp"
#include "tests/support/net_coturn.hpp"
#include "tests/support/net_ns.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

struct Network {
  NetNamespace relay{"R"}, inet{"I"}, a{"A"}, nat{"N"}, b{"B"};
  Network() {
    link_namespaces(inet, "203.0.113.254/24", relay, "203.0.113.1/24");
    link_namespaces(inet, "198.51.100.254/24", a, "198.51.100.10/24");
    auto [to_nat, wan] = link_namespaces(inet, "192.0.2.254/24", nat, "192.0.2.20/24");
    link_namespaces(nat, "10.77.0.1/24", b, "10.77.0.2/24");
    inet.enable_forwarding();
    nat.enable_forwarding();
    nat.masquerade(wan);
    relay.default_route("203.0.113.254");
    a.default_route("198.51.100.254");
    nat.default_route("192.0.2.254");
    b.default_route("10.77.0.1");
  }
};

struct PathCase {
  std::string name;
  const NetNamespace Network::*host_at;
  const NetNamespace Network::*viewer_at;
  std::vector<std::string> host_options;
  std::vector<std::string> viewer_options;
  std::string kind;  // what the viewer reports to the server once inside
};

// One session: the host in its namespace waits for the viewer, which runs the script and ends.
class OneSession {
 public:
  OneSession(const Network& net, const Coturn& turn, const std::filesystem::path& dir) : dir_(dir) {
    const TestCertificate& cert = trusted_test_certificate();
    TestServer::Options so;
    so.tokens = {"t-tecnico"};
    so.listen = "203.0.113.1";
    so.certificates = TestCertificates{cert.cert, cert.key, cert.cert, cert.key};
    so.turn_secret = turn.options().secret;
    so.turn_relay = "203.0.113.1";
    // The server process and its control link are born inside the relay's namespace.
    InNamespace in(net.relay);
    server_.emplace(so);
  }

  std::string url() const { return server_->url("203.0.113.1"); }
  TestServer& server() { return *server_; }

  Child start_host(const NetNamespace& ns, const std::vector<std::string>& extra) {
    std::filesystem::create_directories(dir_ / "equipo");
    Child::Options o;
    o.stderr_file = dir_ / "host.err";
    o.stdout_file = dir_ / "host.out";
    std::vector<std::string> argv = invented_host_argv(dir_, url(), *server_);
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Child(ns.exec(argv), o);
  }

  // The number the host was given, from its "ID de este equipo" line.
  std::optional<std::uint32_t> host_id() const { return wait_host_number(dir_ / "host.err"); }

  // Runs the script in a console viewer inside `ns`; its exit status and transcript.
  std::pair<std::optional<int>, std::string> run_viewer(const NetNamespace& ns, std::uint32_t id,
                                                        const std::string& script,
                                                        const std::vector<std::string>& extra) {
    std::filesystem::create_directories(dir_ / "visor");
    { std::ofstream(dir_ / "testigo") << "t-tecnico\n"; }
    { std::ofstream(dir_ / "guion.txt") << script; }
    Child::Options o;
    o.stderr_file = dir_ / "visor.err";
    o.stdout_file = dir_ / "visor.out";
    std::vector<std::string> argv{tarvix_program(),
                                  "--visor",
                                  std::to_string(id),
                                  "--guion",
                                  (dir_ / "guion.txt").string(),
                                  "--servidor",
                                  url(),
                                  "--testigo",
                                  (dir_ / "testigo").string(),
                                  "--datos",
                                  (dir_ / "visor").string(),
                                  "--carpeta-archivos",
                                  (dir_ / "visor" / "recibidos").string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child viewer(ns.exec(argv), o);
    auto status = viewer.wait(25s);
    return {status, read_file(dir_ / "visor.out")};
  }

 private:
  std::filesystem::path dir_;
  std::optional<TestServer> server_;
};

TEST(PathsEndToEnd, AScriptSessionOnEachPathKind) {
  if (!can_make_namespaces() || !have_program("turnserver") || !have_program("nft")) {
    GTEST_SKIP() << "needs root, iproute2, nftables and coturn";
  }
  const TestCertificate& cert = trusted_test_certificate();
  Network net;
  CoturnOptions co;
  co.listening_ip = "203.0.113.1";
  co.tls_port = 443;
  co.certificate = &cert;
  co.ns = &net.relay;
  co.min_port = 50000;
  co.max_port = 50999;
  Coturn turn(co);
  ASSERT_TRUE(turn.ready()) << turn.log();

  const std::vector<PathCase> cases{
      {"relayed over UDP",
       &Network::a,
       &Network::b,
       {"--sin-directa", "--relay", "udp3478"},
       {"--sin-directa", "--relay", "udp3478"},
       "relay_udp"},
      {"relayed over TLS, no direct path",
       &Network::a,
       &Network::b,
       {"--sin-directa", "--relay", "tls443"},
       {"--sin-directa", "--relay", "tls443"},
       "relay_tls"},
      // The viewer behind the masquerading router, the host on a public address.
      {"direct through a masquerading router",
       &Network::a,
       &Network::b,
       {"--relay", "ninguno"},
       {"--relay", "ninguno"},
       "directa_internet"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    OneSession session(net, turn, dir.path());
    Child host = session.start_host(net.*c.host_at, c.host_options);
    auto id = session.host_id();
    ASSERT_TRUE(id) << read_file(dir / "host.err");
    std::string shot = (dir / "pantalla.png").string();
    auto [status, transcript] = session.run_viewer(net.*c.viewer_at, *id,
                                                   "mover 0.5,0.5\n"
                                                   "clic 0.25,0.75\n"
                                                   "espera 1\n"
                                                   "captura " +
                                                       shot + "\n",
                                                   c.viewer_options);
    EXPECT_EQ(status, 0) << transcript << read_file(dir / "visor.err")
                         << read_file(dir / "host.err");
    // The viewer tells the server which kind of path it is on once inside.
    auto inside = session.server().wait_received("leg_event", "viewer", 5s);
    ASSERT_TRUE(inside) << transcript << read_file(dir / "visor.err");
    EXPECT_EQ(inside->value("path", ""), c.kind) << inside->dump();
    EXPECT_NE(transcript.find("          640x360 guardada en " + shot), std::string::npos)
        << transcript;
    EXPECT_TRUE(read_file(shot).starts_with("\x89PNG"));
    std::smatch m;
    std::regex connected(R"(\[ *([0-9.]+)\] conectado\n)");
    EXPECT_TRUE(std::regex_search(transcript, m, connected)) << transcript;
    std::cout << fmt::format("{}: {}, dentro a los {} s\n", c.name, inside->value("path", ""),
                             m.size() > 1 ? m[1].str() : "?");
  }
}

}  // namespace
}  // namespace tarvix::testing
