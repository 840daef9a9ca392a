// What the API tests share: the trusted test CA, no proxy from the test's own environment,
// and an official-name table that the loopback names of a test choose.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>

#include "core/net/api.hpp"
#include "core/net/official.hpp"
#include "tests/support/api_server.hpp"

namespace tarvix::core {

inline constexpr const char* proxy_variables[] = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                                  "https_proxy", "HTTP_PROXY", "http_proxy",
                                                  "NO_PROXY",    "no_proxy"};

// Options of the test server, set field by field.
template <class F>
testing::ApiTestServer::Options server_options(F set) {
  testing::ApiTestServer::Options o;
  set(o);
  return o;
}

class ApiFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("SSL_CERT_FILE", testing::trusted_test_certificates().ca_cert.c_str(), 1);
    for (const char* v : proxy_variables) ::unsetenv(v);
    replace_official_table_for_tests(
        {{"api.invalid", "api-alt.invalid"}, {"relay.invalid", "relay-alt.invalid"}});
  }
  void TearDown() override {
    for (const char* v : proxy_variables) ::unsetenv(v);
  }
  // A client whose calls give up quickly on a server that never answers.
  static ApiClient quick_client(const std::string& url) {
    ApiClient c = new_api_client(url);
    c.call_limit = std::chrono::milliseconds(600);
    c.download_limit = std::chrono::milliseconds(600);
    return c;
  }
};

}  // namespace tarvix::core
