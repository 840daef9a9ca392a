// The proxy from the environment, through a real CONNECT proxy.
#include <gtest/gtest.h>

#include "tests/api/api_fixture.hpp"
#include "tests/support/api_proxy.hpp"

namespace tarvix::core {
namespace {

using testing::ApiTestServer;
using testing::ConnectProxy;

constexpr const char* order[] = {"ALL_PROXY",   "all_proxy",  "HTTPS_PROXY",
                                 "https_proxy", "HTTP_PROXY", "http_proxy"};

TEST_F(ApiFixture, ProxyChoice) {
  EXPECT_EQ(proxy_from_environment(), (ProxyChoice{}));
  ::setenv("http_proxy", "http://uno:1", 1);
  ::setenv("HTTPS_PROXY", "  ", 1);         // blank: not usable
  ::setenv("all_proxy", "ftp://dos:2", 1);  // a scheme the client cannot use
  ::setenv("NO_PROXY", "", 1);
  ::setenv("no_proxy", "localhost,.interno", 1);
  EXPECT_EQ(proxy_from_environment(), (ProxyChoice{"http://uno:1", "localhost,.interno"}));
  ::setenv("https_proxy", "tres:3", 1);  // without a scheme: HTTP
  EXPECT_EQ(proxy_from_environment().proxy, "tres:3");
}

// Each variable wins over every one after it, and the call goes through the proxy it names.
TEST_F(ApiFixture, EachVariableInItsOrder) {
  ApiTestServer server;
  auto client = new_api_client(server.url());
  auto login = api_login(client, "ana@example.com", "clave-de-prueba");
  ASSERT_TRUE(login);
  for (std::size_t i = 0; i < std::size(order); ++i) {
    SCOPED_TRACE(order[i]);
    for (const char* v : proxy_variables) ::unsetenv(v);
    ConnectProxy chosen, later;
    ::setenv(order[i], chosen.url().c_str(), 1);
    for (std::size_t j = i + 1; j < std::size(order); ++j)
      ::setenv(order[j], later.url().c_str(), 1);
    auto me = api_me(client, login->token);
    ASSERT_TRUE(me) << me.error().text();
    EXPECT_EQ(chosen.targets(),
              std::vector<std::string>{fmt::format("127.0.0.1:{}", server.port())});
    EXPECT_TRUE(later.targets().empty());
  }
  // NO_PROXY and no_proxy send the call past the proxy.
  for (const char* bypass : {"NO_PROXY", "no_proxy"}) {
    SCOPED_TRACE(bypass);
    for (const char* v : proxy_variables) ::unsetenv(v);
    ConnectProxy proxy;
    ::setenv("HTTPS_PROXY", proxy.url().c_str(), 1);
    ::setenv(bypass, "example.com,127.0.0.1", 1);
    ASSERT_TRUE(api_me(new_api_client(server.url()), login->token));
    EXPECT_TRUE(proxy.targets().empty());
  }
}

// A proxy that refuses the tunnel to the official name has not reached the server: the
// alternate name is tried through it and works.
TEST_F(ApiFixture, ProxyThatRefusesTheOfficialName) {
  replace_official_table_for_tests(
      {{"localhost", "127.0.0.1"}, {"relay.invalid", "relay-alt.invalid"}});
  ApiTestServer server;
  ConnectProxy proxy({"localhost"});
  ::setenv("https_proxy", proxy.url().c_str(), 1);
  auto client = new_api_client(server.url("localhost"));
  auto login = api_login(client, "ana@example.com", "clave-de-prueba");
  ASSERT_TRUE(login) << login.error().text();
  EXPECT_EQ(proxy.targets(),
            (std::vector<std::string>{fmt::format("localhost:{}", server.port()),
                                      fmt::format("127.0.0.1:{}", server.port())}));
  // The official name is blocked now: the next call (on a new connection) goes to the
  // alternate first.
  ASSERT_TRUE(api_me(new_api_client(server.url("localhost")), login->token));
  EXPECT_EQ(proxy.targets().size(), 3u);
  EXPECT_EQ(proxy.targets().back(), fmt::format("127.0.0.1:{}", server.port()));
}

TEST_F(ApiFixture, ProxyThatIsNotThere) {
  ApiTestServer server;
  ::setenv("ALL_PROXY", fmt::format("http://127.0.0.1:{}", testing::free_tcp_port()).c_str(), 1);
  auto r = api_me(new_api_client(server.url()), "t");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "no_server");
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace tarvix::core
