// The network paths end to end, between peers in network namespaces:
//
//   relay R 203.0.113.1 (coturn: UDP 3478, TLS 443; UDP 443)
//        |
//   router I --- A 198.51.100.10 (public)
//        |
//   router N 192.0.2.20, masquerading --- B 10.77.0.2
//                                     \-- C 10.78.0.3
// GCC 12 sees uninitialised members inside std::regex in sanitizer builds; they are not.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>

#include <fmt/format.h>

#include "tests/support/child.hpp"
#include "tests/support/net_coturn.hpp"
#include "tests/support/net_ns.hpp"
#include "tests/support/net_paths.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

// Runs two peer programs in separate namespaces against two coturn relays and checks the path that
// each peer reports. The fixture builds the network and the relays; run_pair starts both peers,
// waits for them and parses the result file each one leaves in the shared directory. The tests
// then compare the reported values, description lines and candidates with the expected text.
// Firewall rules have to be in place before run_pair, because they decide which relay link can
// answer.
struct Result {
  std::map<std::string, std::string> values;  // par, tipo, texto
  std::vector<std::string> lines;             // describe_paths
  std::vector<std::string> candidates;
};

// Splits each line at its first space: "linea" and "candidato" values pile up in file order, while
// a repeated key of another kind keeps its last value. A missing file gives an empty Result, so
// the failure shows up in the test's own checks.
Result read_result(const std::filesystem::path& p) {
  Result r;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    // "tipo directa_local" gives key "tipo" and value "directa_local"; a line without a space
    // becomes a key with an empty value.
    auto key = line.substr(0, sp), value = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (key == "linea") {
      r.lines.push_back(value);
    } else if (key == "candidato") {
      r.candidates.push_back(value);
    } else {
      r.values[key] = value;
    }
  }
  return r;
}

class PathsAcrossNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the null pointers below are not
    // used.
    if (!can_make_namespaces() || !have_program("turnserver") || !have_program("nft")) {
      GTEST_SKIP() << "needs root, iproute2, nftables and coturn";
    }
    net_ = std::make_unique<PathsNetwork>();
    CoturnOptions main;
    main.listening_ip = "203.0.113.1";
    main.tls_port = 443;
    main.certificate = &trusted_test_certificate();
    main.ns = &net_->relay;
    main.min_port = 50000;
    main.max_port = 50999;
    turn_ = std::make_unique<Coturn>(main);
    // Starts from the first relay's options to share its address, namespace and certificate, then
    // changes what would collide: the listening ports and the range of relayed ports.
    CoturnOptions second = main;
    second.udp_port = 443;
    // The first relay already holds TCP 443 on this address; UDP 443 is a separate port space and
    // stays free.
    second.tls_port.reset();
    second.min_port = 51000;
    second.max_port = 51999;
    turn443_ = std::make_unique<Coturn>(second);
    ASSERT_TRUE(turn_->ready()) << turn_->log();
    ASSERT_TRUE(turn443_->ready()) << turn443_->log();
  }

  // Runs two peers at once and reads both results.
  std::pair<Result, Result> run_pair(const NetNamespace& ns1, std::vector<std::string> opts1,
                                     const NetNamespace& ns2, std::vector<std::string> opts2) {
    std::string peer = tarvix::testing::test_program("tarvix_netpeer");
    auto start = [&](const NetNamespace& ns, const std::string& me, const std::string& them,
                     std::vector<std::string> opts) {
      auto [user, pass] = turn_->credentials(me);
      std::vector<std::string> argv = {peer, dir_.path().string(), me, them, "203.0.113.1", user,
                                       pass};
      argv.insert(argv.end(), opts.begin(), opts.end());
      Child::Options o;
      // OpenSSL reads its trusted roots from this file, which lets the peer verify the relay's
      // test certificate.
      o.env["SSL_CERT_FILE"] = trusted_test_certificate().cert.string();
      o.stderr_file = dir_ / (me + ".err");
      return Child(ns.exec(argv), o);
    };
    // Both peers start before either is waited for, since each needs the other running to find a
    // path.
    auto p1 = start(ns1, "uno", "dos", opts1);
    auto p2 = start(ns2, "dos", "uno", opts2);
    p1.wait(30s);
    p2.wait(30s);
    if (std::getenv("TARVIX_NET_VERBOSE")) {
      for (const char* f : {"uno.result", "dos.result", "uno.err", "dos.err"}) {
        std::fprintf(stderr, "== %s\n%s", f, read_file(dir_ / f).c_str());
      }
    }
    return {read_result(dir_ / "uno.result"), read_result(dir_ / "dos.result")};
  }

  TempDir dir_;
  // Declared before the relays and so destroyed after them: they run in a namespace that belongs
  // to this network.
  std::unique_ptr<PathsNetwork> net_;
  std::unique_ptr<Coturn> turn_, turn443_;
};

// "dirección pública 192.0.2.20:PORT, en N ms" and the like.
::testing::AssertionResult matches(const std::string& text, const std::string& pattern) {
  // regex_match needs the whole text to fit, so an extra suffix such as "(ofrecido)" fails unless
  // the pattern has it.
  if (std::regex_match(text, std::regex(pattern))) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "«" << text << "» no es «" << pattern << "»";
}

// The time varies from run to run, so any whole number passes, as in ", en 12 ms".
const std::string kMs = R"(, en \d+ ms)";
const std::string kRelayAddress = R"(203\.0\.113\.1:\d+)";

TEST_F(PathsAcrossNamespaces, DirectOnTheLocalNetworkWithTheAutoRace) {
  auto [b, c] = run_pair(net_->b, {}, net_->c, {});
  EXPECT_EQ(b.values["tipo"], "directa_local");
  EXPECT_EQ(b.values["texto"], "directa, por la red local");
  EXPECT_EQ(c.values["tipo"], "directa_local");
  ASSERT_EQ(b.lines.size(), 5u);
  EXPECT_TRUE(matches(b.lines[0], R"(dirección local 10\.77\.0\.2:\d+)"));
  // Behind the masquerading router the public address differs from the local one.
  EXPECT_TRUE(matches(b.lines[1], R"(dirección pública 192\.0\.2\.20:\d+)" + kMs));
  EXPECT_TRUE(
      matches(b.lines[2], "relay por UDP 3478: " + kRelayAddress + kMs + R"( \(ofrecido\))"));
  EXPECT_EQ(b.lines[3], "relay por UDP 443: no ha hecho falta probarlo");
  // The TLS link may have answered before the choice or not: either way it is not used.
  EXPECT_TRUE(
      matches(b.lines[4],
              R"(relay por TLS 443: (no ha hecho falta probarlo|respondió en \d+ ms; no se usa))"));
  // Exactly one is required: a missing server-reflexive candidate fails, and so does a repeated
  // one.
  EXPECT_TRUE(std::count_if(b.candidates.begin(), b.candidates.end(), [](const std::string& s) {
                return s.starts_with("srflx 192.0.2.20:");
              }) == 1);
}

// Drops what the namespace sends to these UDP ports (a network that blocks them).
void block_udp(const NetNamespace& ns, const std::string& ports) {
  // The order matters: nft adds a chain only to an existing table, and a rule only to an existing
  // chain. The output hook sees packets made in this namespace, not those it forwards.
  ns.run({"nft", "add", "table", "inet", "corte"});
  ns.run({"nft", "add", "chain", "inet", "corte", "salida",
          "{ type filter hook output priority 0 ; }"});
  ns.run({"nft", "add", "rule", "inet", "corte", "salida", "udp", "dport", ports, "drop"});
}

TEST_F(PathsAcrossNamespaces, RaceGoesToUdp443WhenUdp3478IsBlocked) {
  // Only b loses the port; c keeps all its links.
  block_udp(net_->b, "3478");
  auto [b, c] = run_pair(net_->b, {}, net_->c, {});
  ASSERT_EQ(b.lines.size(), 5u);
  EXPECT_TRUE(
      matches(b.lines[1],
              "dirección pública: (esperando respuesta|sin respuesta del servidor por UDP 3478)"));
  // The blocked link is described as not needed rather than failed, because another link was
  // chosen first.
  EXPECT_EQ(b.lines[2], "relay por UDP 3478: no ha hecho falta probarlo");
  EXPECT_TRUE(
      matches(b.lines[3], "relay por UDP 443: " + kRelayAddress + kMs + R"( \(ofrecido\))"));
  EXPECT_TRUE(
      matches(b.lines[4],
              R"(relay por TLS 443: (no ha hecho falta probarlo|respondió en \d+ ms; no se usa))"));
  // The block covers the relay's port alone, so the direct path over the local network still wins.
  EXPECT_EQ(b.values["tipo"], "directa_local");
}

TEST_F(PathsAcrossNamespaces, RaceGoesToTlsWhenUdpIsBlocked) {
  // The braces form an nft set, so one rule drops both ports. It matches UDP only, which leaves
  // TLS on TCP 443 open.
  block_udp(net_->b, "{ 443, 3478 }");
  auto [b, c] = run_pair(net_->b, {}, net_->c, {});
  ASSERT_EQ(b.lines.size(), 5u);
  EXPECT_EQ(b.lines[2], "relay por UDP 3478: no ha hecho falta probarlo");
  EXPECT_EQ(b.lines[3], "relay por UDP 443: no ha hecho falta probarlo");
  EXPECT_TRUE(
      matches(b.lines[4], "relay por TLS 443: " + kRelayAddress + kMs + R"( \(ofrecido\))"));
}

TEST_F(PathsAcrossNamespaces, DirectThroughThePublicAddress) {
  auto [a, b] = run_pair(net_->a, {"--relay", "ninguno"}, net_->b, {"--relay", "ninguno"});
  EXPECT_EQ(a.values["tipo"], "directa_internet");
  EXPECT_EQ(a.values["texto"], "directa, por internet");
  // A reaches B only at B's public address.
  EXPECT_TRUE(matches(a.values["par"], R"(198\.51\.100\.10:\d+ 192\.0\.2\.20:\d+)"));
  EXPECT_EQ(b.values["tipo"], "directa_internet");
  // Without relays only the local and public address lines are left.
  ASSERT_EQ(a.lines.size(), 2u);
  // Without address translation the public address is the local one: no server-reflexive one.
  EXPECT_TRUE(matches(a.lines[1], R"(dirección pública 198\.51\.100\.10:\d+)" + kMs));
  for (const auto& c : a.candidates) EXPECT_FALSE(c.starts_with("srflx")) << c;
}

TEST_F(PathsAcrossNamespaces, RelayedOverUdp) {
  // The peers name different UDP ports, and each port belongs to its own coturn process, so the
  // traffic crosses both relays.
  auto [a, b] = run_pair(net_->a, {"--sin-directa", "--relay", "udp3478"}, net_->b,
                         {"--sin-directa", "--relay", "udp443"});
  EXPECT_EQ(a.values["tipo"], "relay_udp");
  EXPECT_EQ(a.values["texto"], "por el relay en los dos extremos (el propio por UDP 3478)");
  EXPECT_EQ(b.values["tipo"], "relay_udp");
  EXPECT_EQ(b.values["texto"], "por el relay en los dos extremos (el propio por UDP 443)");
  // Local address, public address and the one relay link asked for. The pattern has no
  // "(ofrecido)", so that mark must be absent here, unlike in the race.
  ASSERT_EQ(a.lines.size(), 3u);
  EXPECT_TRUE(matches(a.lines[2], "relay por UDP 3478: " + kRelayAddress + kMs));
  ASSERT_EQ(b.lines.size(), 3u);
  EXPECT_TRUE(matches(b.lines[2], "relay por UDP 443: " + kRelayAddress + kMs));
}

TEST_F(PathsAcrossNamespaces, RelayedOverTls) {
  auto [a, b] = run_pair(net_->a, {"--sin-directa", "--relay", "tls"}, net_->b,
                         {"--sin-directa", "--relay", "todos"});
  EXPECT_EQ(a.values["tipo"], "relay_tls");
  EXPECT_EQ(a.values["texto"], "por el relay en los dos extremos (el propio por TLS 443)");
  ASSERT_EQ(a.lines.size(), 3u);
  EXPECT_TRUE(matches(a.lines[2], "relay por TLS 443: " + kRelayAddress + kMs));
  // Under "todos" every link allocates and each address is offered; none is marked.
  ASSERT_EQ(b.lines.size(), 5u);
  EXPECT_TRUE(matches(b.lines[2], "relay por UDP 3478: " + kRelayAddress + kMs));
  EXPECT_TRUE(matches(b.lines[3], "relay por UDP 443: " + kRelayAddress + kMs));
  EXPECT_TRUE(matches(b.lines[4], "relay por TLS 443: " + kRelayAddress + kMs));
  // Only the prefix is fixed: with all three links allocated, b's own side may run over UDP or
  // TLS.
  EXPECT_TRUE(b.values["tipo"].starts_with("relay_")) << b.values["tipo"];
}

}  // namespace
}  // namespace tarvix::testing
