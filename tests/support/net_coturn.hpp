// coturn as the TURN/STUN server of tests, with the REST shared-secret credentials that the
// test server hands out, and a throw-away certificate for its TLS listener.
//
//   TestCertificate cert = TestCertificate::make(dir.path(), {"203.0.113.1", "relay.test"});
//   CoturnOptions o;
//   o.listening_ip = "203.0.113.1"; o.tls_port = 443; o.certificate = &cert; o.ns = &relay_ns;
//   Coturn turn(o);
//   auto [user, pass] = turn.credentials("equipo");
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/child.hpp"
#include "tests/support/net_ns.hpp"

namespace tarvix::testing {

// A self-signed certificate that is its own authority, for names and IP addresses.
struct TestCertificate {
  std::filesystem::path cert;
  std::filesystem::path key;
  static TestCertificate make(const std::filesystem::path& dir,
                              const std::vector<std::string>& names);
};

// One certificate per process for "127.0.0.1", "relay.test" and the documentation addresses the
// relay tests use, trusted by this process's TLS clients (SSL_CERT_FILE is set to it before any
// TLS configuration is built). Call before the first TLS connection of the process.
const TestCertificate& trusted_test_certificate();

// REST shared-secret scheme: user "EXPIRY:NAME", password base64(HMAC-SHA1(secret, user)).
std::pair<std::string, std::string> rest_credentials(const std::string& secret,
                                                     const std::string& name,
                                                     std::int64_t expiry_unix);

struct CoturnOptions {
  std::string listening_ip = "127.0.0.1";
  std::uint16_t udp_port = 3478;
  // TLS over TCP on this port, with `certificate`.
  std::optional<std::uint16_t> tls_port;
  const TestCertificate* certificate = nullptr;
  std::uint16_t min_port = 49152;
  std::uint16_t max_port = 65535;
  std::string secret = "secreto-de-prueba";
  std::string realm = "tarvix";
  bool allow_loopback_peers = false;  // benchmarks on loopback only
  const NetNamespace* ns = nullptr;   // run inside this namespace
  std::vector<std::string> extra;
};

class Coturn {
 public:
  // Starts turnserver and waits until its listeners are open (fails the test otherwise).
  explicit Coturn(CoturnOptions options);
  ~Coturn();
  Coturn(const Coturn&) = delete;
  Coturn& operator=(const Coturn&) = delete;

  bool ready() const { return ready_; }
  std::string log() const;
  // Fresh REST credentials valid for an hour.
  std::pair<std::string, std::string> credentials(const std::string& name) const;
  const CoturnOptions& options() const { return options_; }

 private:
  CoturnOptions options_;
  TempDir dir_;
  Child child_;
  bool ready_ = false;
};

}  // namespace tarvix::testing
