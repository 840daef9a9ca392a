// Our WebRTC sessions against each other on real network paths, between network namespaces:
//
//   relay R 203.0.113.1 (coturn, UDP 3478)
//        |
//   router I --- A 198.51.100.10 (public)
//        |
//   router N 192.0.2.20, masquerading --- B 10.77.0.2
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "tests/support/child.hpp"
#include "tests/support/net_coturn.hpp"
#include "tests/support/net_ns.hpp"
#include "tests/support/net_paths.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

// The tests run two copies of a peer program in separate network namespaces, have them connect
// through a relay or directly, and check what each wrote to its result file. The fixture builds
// the network and then the TURN server inside it; run_pair starts both programs, waits for them
// and returns their results as maps. The programs share one temporary directory, and their names
// tell their files apart.
std::map<std::string, std::string> read_result(const std::filesystem::path& p) {
  std::map<std::string, std::string> r;
  // A missing file yields no lines and so an empty map; the checks then fail on empty values.
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    auto sp = line.find(' ');
    // Splits at the first space: "tipo relay_udp" stores relay_udp under tipo. A line without a
    // space becomes a key with an empty value, and a repeated key keeps the last.
    r[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
  }
  return r;
}

class RtcAcrossNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!can_make_namespaces() || !have_program("turnserver") || !have_program("nft"))
      GTEST_SKIP() << "needs root, iproute2, nftables and coturn";
    // Must exist before the server, whose options point at its relay namespace.
    net_ = std::make_unique<PathsNetwork>("r");
    CoturnOptions o;
    o.listening_ip = "203.0.113.1";
    o.ns = &net_->relay;
    o.min_port = 52000;
    o.max_port = 52999;
    turn_ = std::make_unique<Coturn>(o);
    ASSERT_TRUE(turn_->ready()) << turn_->log();
  }

  std::pair<std::map<std::string, std::string>, std::map<std::string, std::string>> run_pair(
      const NetNamespace& viewer_ns, std::vector<std::string> viewer_opts,
      const NetNamespace& host_ns, std::vector<std::string> host_opts) {
    std::string peer = tarvix::testing::test_program("tarvix_rtcpeer");
    auto start = [&](const NetNamespace& ns, const std::string& me, const std::string& them,
                     const char* role, std::vector<std::string> opts) {
      auto [user, pass] = turn_->credentials(me);
      std::vector<std::string> argv = {peer, dir_.path().string(), me,   them,
                                       role, "203.0.113.1",        user, pass};
      argv.insert(argv.end(), opts.begin(), opts.end());
      Child::Options o;
      o.stderr_file = dir_ / (me + ".err");
      return Child(ns.exec(argv), o);
    };
    auto v = start(viewer_ns, "tecnico", "equipo", "offer", viewer_opts);
    // Both are started before either is waited for, as neither can connect alone.
    auto h = start(host_ns, "equipo", "tecnico", "answer", host_opts);
    // Exit results are not looked at; the result files decide.
    v.wait(40s);
    h.wait(40s);
    return {read_result(dir_ / "tecnico.result"), read_result(dir_ / "equipo.result")};
  }

  TempDir dir_;
  // Destroyed after turn_, so the server goes before the namespace it runs in.
  std::unique_ptr<PathsNetwork> net_;
  std::unique_ptr<Coturn> turn_;
};

TEST_F(RtcAcrossNamespaces, RelayedThroughTurnOnBothSides) {
  auto [v, h] = run_pair(net_->a, {"--sin-directa", "--relay", "udp3478"}, net_->b,
                         {"--sin-directa", "--relay", "udp3478"});
  EXPECT_EQ(v["conectado"], "si");
  EXPECT_EQ(v["recibido"], "bien");
  EXPECT_EQ(h["recibido"], "bien");
  EXPECT_EQ(v["tipo"], "relay_udp");
  EXPECT_EQ(h["tipo"], "relay_udp");
  // Looks with count(), since operator[] would insert the key.
  EXPECT_FALSE(v.count("error")) << v["error"];
}

TEST_F(RtcAcrossNamespaces, DirectThroughAnAddressTranslatingRouter) {
  auto [v, h] = run_pair(net_->a, {"--relay", "ninguno"}, net_->b, {"--relay", "ninguno"});
  EXPECT_EQ(v["conectado"], "si");
  EXPECT_EQ(v["recibido"], "bien");
  EXPECT_EQ(h["recibido"], "bien");
  // The host has only a private address behind the masquerading router, so the pair must show the
  // translated one.
  EXPECT_EQ(v["tipo"], "directa_internet");
  // The viewer reaches the host at the router's public address.
  EXPECT_TRUE(v["par"].find(" 192.0.2.20:") != std::string::npos) << v["par"];
}

}  // namespace
}  // namespace tarvix::testing
