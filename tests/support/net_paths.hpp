// The namespaced network that the path tests share: a relay on the "internet", a public peer and
// a router that masquerades two private networks behind one public address.
//
//   relay R 203.0.113.1 (the tests put coturn and the test server here)
//        |
//   router I --- A 198.51.100.10 (public)
//        |
//   router N 192.0.2.20, masquerading --- B 10.77.0.2
//                                     \-- C 10.78.0.3
//
// B and C reach each other through N without translation (two private networks of one site);
// only what leaves N towards I takes N's public address.
#pragma once

#include <string>

#include "tests/support/net_ns.hpp"

namespace tarvix::testing {

struct PathsNetwork {
  inline static const std::string relay_ip = "203.0.113.1";
  inline static const std::string public_ip = "198.51.100.10";
  inline static const std::string router_public_ip = "192.0.2.20";
  inline static const std::string lan_b_ip = "10.77.0.2";
  inline static const std::string lan_c_ip = "10.78.0.3";

  // `tag` starts every namespace's name, so that two networks of one process never meet.
  explicit PathsNetwork(const std::string& tag = "");

  NetNamespace relay, inet, a, nat, b, c;
};

}  // namespace tarvix::testing
