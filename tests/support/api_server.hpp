// Starting the HTTP API test server (tarvix_apiserver) and scripting it.
//
//   ApiTestServer server;                                   // TLS, trusted test CA
//   auto client = core::new_api_client(server.url());       // "https://127.0.0.1:PORT"
//   server.command({{"c", "script"}, {"path", "/api/v1/auth/me"}, {"mode", "hang"}});
//   auto seen = server.requests();                          // what the server was sent
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/child.hpp"
#include "tests/support/link_tls.hpp"

namespace tarvix::testing {

class ApiTestServer {
 public:
  struct Options {
    bool tls = true;
    std::string listen = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free one
    std::vector<std::string> hang_listen;
    std::optional<TestCertificates> certificates;  // the process's trusted ones when absent
    std::string email = "ana@example.com";
    std::string password = "clave-de-prueba";
    std::string totp_secret = "JBSWY3DPEHPK3PXP";
    bool totp_enabled = false;
    std::vector<std::string> passes;
  };
  explicit ApiTestServer(Options options);
  ApiTestServer() : ApiTestServer(Options{}) {}
  ~ApiTestServer();
  ApiTestServer(const ApiTestServer&) = delete;
  ApiTestServer& operator=(const ApiTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://HOST:PORT" ("http://" without TLS).
  std::string url(const std::string& host = "127.0.0.1") const;
  // Sends one command and gives its answer line.
  nlohmann::json command(const nlohmann::json& command);
  // The requests received so far, oldest first.
  nlohmann::json requests();

 private:
  TempDir folder_;
  Child child_;
  std::uint16_t port_ = 0;
  std::string scheme_;
  int control_ = -1;
  std::string pending_;
};

}  // namespace tarvix::testing
