// The official name and its alternate: which failures move on to the alternate, and the
// blocked official name afterwards. The official name is 127.0.0.2, the alternate 127.0.0.1,
// both on the same port.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>

#include "tests/api/api_fixture.hpp"

namespace tarvix::core {
namespace {

using testing::ApiTestServer;

// Sends api_me to the official name and works out which server answered, from the result, the
// request counts and the first URL that candidate_urls offers. The script on each server decides
// what it answers, and both addresses must share one port because the alternate is tried on the
// port of the official name. The block on the official name does not belong to a client:
// me_through_official makes a new one for each call, and later calls still start at the alternate.
class ApiNames : public ApiFixture {
 protected:
  void SetUp() override {
    // The base sets its own name table and SSL_CERT_FILE; both are replaced below, so this call
    // has to come before them.
    ApiFixture::SetUp();
    replace_official_table_for_tests(
        {{"127.0.0.2", "127.0.0.1"}, {"relay.invalid", "relay-alt.invalid"}});
    ::setenv("SSL_CERT_FILE", certificates().ca_cert.c_str(), 1);
  }
  // A CA of their own, with a certificate good for both names.
  static const testing::TestCertificates& certificates() {
    // Static and declared before the certificates, so the folder outlives them and the paths they
    // hold stay good. They are made once per process; if that throws, the next call tries again.
    static testing::TempDir folder;
    static const testing::TestCertificates certs = [] {
      auto made = testing::make_test_certificates(folder.path(), {"127.0.0.1", "127.0.0.2"});
      if (!made) throw std::runtime_error(made.error());
      return *made;
    }();
    return certs;
  }
  // A test server with those certificates.
  template <class F>
  static testing::ApiTestServer::Options with_names(F set) {
    return server_options([&](auto& o) {
      // Set before the test's own function runs, so a test can still replace the certificates.
      o.certificates = certificates();
      set(o);
    });
  }
  // The front of the list is the name the next call tries first, which shows whether the official
  // one is blocked.
  static std::string first_candidate(std::uint16_t port) {
    return candidate_urls(fmt::format("https://127.0.0.2:{}/api/v1/auth/me", port)).front();
  }
  static ApiResult<Session> me_through_official(std::uint16_t port) {
    return api_me(quick_client(fmt::format("wss://127.0.0.2:{}", port)), "t");
  }
  static void script_session(ApiTestServer& server) {
    server.command({{"c", "script"},
                    {"path", "/api/v1/auth/me"},
                    {"body", R"({"state":"full","user":{"name":"A","org":"B","email":"c"}})"}});
  }
};

TEST_F(ApiNames, RefusedOfficialNameFallsBackAndIsBlocked) {
  ApiTestServer server(
      with_names([](auto&) {}));  // 127.0.0.1 only: 127.0.0.2 refuses the connection
  script_session(server);
  auto r = me_through_official(server.port());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(first_candidate(server.port()),
            fmt::format("https://127.0.0.1:{}/api/v1/auth/me", server.port()));
}

TEST_F(ApiNames, OfficialNameThatNeverAnswersFallsBackAfterTheLimit) {
  ApiTestServer server(with_names([&](auto& o) { o.hang_listen = {"127.0.0.2"}; }));
  script_session(server);
  auto start = std::chrono::steady_clock::now();
  auto r = me_through_official(server.port());
  ASSERT_TRUE(r) << r.error().text();
  // The call limit is 600 ms; 500 leaves some slack and still proves that the official name was
  // waited for.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
  // Blocked now: the next call goes to the alternate at once.
  start = std::chrono::steady_clock::now();
  ASSERT_TRUE(me_through_official(server.port()));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
}

TEST_F(ApiNames, TlsFailureOnTheOfficialNameFallsBack) {
  ApiTestServer server(with_names([](auto&) {}));
  script_session(server);
  testing::TempDir certs;
  // The name matches the official one, but the certificate comes from a different CA than the one
  // in SSL_CERT_FILE, so the handshake must fail.
  auto other = testing::make_test_certificates(certs.path(), {"127.0.0.2"});
  ASSERT_TRUE(other) << other.error();
  ApiTestServer impostor(server_options([&](auto& o) {
    o.listen = "127.0.0.2";
    o.port = server.port();
    o.certificates = *other;
  }));
  auto r = me_through_official(server.port());
  ASSERT_TRUE(r) << r.error().text();
  // The handshake fails before HTTP starts, so the request and its token never reach this server.
  EXPECT_EQ(impostor.requests().size(), 0u);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ApiNames, AnAnswerFromTheOfficialNameIsFinal) {
  ApiTestServer official(with_names([&](auto& o) { o.listen = "127.0.0.2"; }));
  ApiTestServer alternate(with_names([&](auto& o) {
    o.listen = "127.0.0.1";
    o.port = official.port();
  }));
  script_session(alternate);
  official.command({{"c", "script"}, {"path", "/api/v1/auth/me"}, {"status", 500}});
  auto r = me_through_official(official.port());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "http_500");
  // A 500 is an answer, so the alternate is not asked even though its script would have succeeded.
  EXPECT_EQ(alternate.requests().size(), 0u);
  // After the alternate worked once, an answer through the official name unblocks it.
  note_host_fallback("127.0.0.1");
  EXPECT_TRUE(first_candidate(official.port()).starts_with("https://127.0.0.1:"));
  ASSERT_TRUE(api_me(quick_client(official.url("127.0.0.1")), "t"));
  official.command({{"c", "clear"}});
  script_session(official);
  // The alternate is still first in line; closing the connection makes the client move on to the
  // official name, and its answer lifts the block.
  alternate.command({{"c", "script"}, {"path", "/api/v1/auth/me"}, {"mode", "close"}});
  ASSERT_TRUE(me_through_official(official.port()));
  EXPECT_TRUE(first_candidate(official.port()).starts_with("https://127.0.0.2:"));
}

TEST_F(ApiNames, BothNamesFailing) {
  const auto port = static_cast<std::uint16_t>(testing::free_tcp_port());
  auto r = me_through_official(port);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "no_server");
  // When the alternate fails as well, the official name is not blocked and stays first.
  EXPECT_EQ(first_candidate(port), fmt::format("https://127.0.0.2:{}/api/v1/auth/me", port));
}

}  // namespace
}  // namespace tarvix::core
