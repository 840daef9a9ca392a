/*
 * Joins six namespaces with one /24 link per subnet, then turns on forwarding and adds the routes.
 * Links come first because a gateway must lie on a subnet the namespace is already attached to.
 */
#include "tests/support/net_paths.hpp"

namespace tarvix::testing {

PathsNetwork::PathsNetwork(const std::string& tag)
    : relay(tag + "R"), inet(tag + "I"), a(tag + "A"), nat(tag + "N"), b(tag + "B"), c(tag + "C") {
  link_namespaces(inet, "203.0.113.254/24", relay, relay_ip + "/24");
  link_namespaces(inet, "198.51.100.254/24", a, public_ip + "/24");
  // The second name is the device inside nat that faces inet, which masquerade needs.
  auto [to_nat, wan] = link_namespaces(inet, "192.0.2.254/24", nat, router_public_ip + "/24");
  link_namespaces(nat, "10.77.0.1/24", b, lan_b_ip + "/24");
  link_namespaces(nat, "10.78.0.1/24", c, lan_c_ip + "/24");
  inet.enable_forwarding();
  nat.enable_forwarding();
  nat.masquerade(wan);
  relay.default_route("203.0.113.254");
  a.default_route("198.51.100.254");
  nat.default_route("192.0.2.254");
  b.default_route("10.77.0.1");
  c.default_route("10.78.0.1");
}

}  // namespace tarvix::testing
