#include <gtest/gtest.h>

#include <pthread.h>

#include <future>

#include "core/net/runtime.hpp"
#include "tests/support/child.hpp"
#include "tests/support/link_server.hpp"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tarvix::core {
namespace {

using namespace std::chrono_literals;
using testing::TestServer;

// Runs a coroutine on "enlace" and waits here for its result.
template <class T>
T on_runtime(std::function<asio::awaitable<T>()> make) {
  std::promise<T> done;
  auto result = done.get_future();
  // Coroutine lambdas take what they need as parameters: captures die with the lambda.
  spawn_link_task(
      [](std::promise<T>* p, std::function<asio::awaitable<T>()> m) -> asio::awaitable<void> {
        p->set_value(co_await m());
      }(&done, make));
  EXPECT_EQ(result.wait_for(15s), std::future_status::ready);
  return result.get();
}

// An empty text on success, else the failure.
std::string relay_tls(std::string host, std::uint16_t port) {
  return on_runtime<std::string>([host, port] {
    return [](std::string h, std::uint16_t p) -> asio::awaitable<std::string> {
      auto config = tls_client_config();
      if (!config) co_return config.error();
      auto stream = co_await connect_relay_tls(h, p, *config, AttemptLimit::start(8s));
      co_return stream ? std::string() : stream.error();
    }(host, port);
  });
}

TEST(Runtime, TheProcessEndsCleanlyWhileThreadsStillUseOpenSsl) {
  // OpenSSL's own exit handler would free its tables under the busy threads: a crash at every
  // exit. Made ready as the program does, it leaves them to the end of the process.
  for (int i = 0; i < 5; ++i) {
    auto ended = testing::run({testing::test_program("tarvix_cryptoexit")}, 10s);
    EXPECT_EQ(ended.status, 0) << ended.out;
  }
}

TEST(Runtime, WorkRunsOnTheThreadEnlace) {
  std::promise<std::string> name;
  post_link_work([&name] {
    char buf[16] = {};
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    name.set_value(on_link_thread() ? buf : "otro");
  });
  EXPECT_EQ(name.get_future().get(), "enlace");
  EXPECT_FALSE(on_link_thread());
}

TEST(Runtime, RelayTlsChecksTheServerAndItsName) {
  testing::trusted_test_certificates();
  TestServer server;
  testing::TempDir folder;
  auto untrusted = testing::make_test_certificates(folder.path());
  ASSERT_TRUE(untrusted) << untrusted.error();
  TestServer stranger({.certificates = *untrusted});

  EXPECT_EQ(relay_tls("127.0.0.1", server.port()), "");
  EXPECT_EQ(relay_tls("localhost", server.port()), "");  // SNI and a DNS name check
  EXPECT_NE(relay_tls("127.0.0.1", stranger.port()).find("certificate verify failed"),
            std::string::npos);
  EXPECT_EQ(relay_tls("-no.example", server.port()), "invalid dns name");
  EXPECT_EQ(server.events("tcp").size(), 2u) << "an invalid name opens no connection";
}

TEST(Runtime, AnAttemptEndsWhenItsLimitPasses) {
  testing::trusted_test_certificates();
  TestServer server({.hang_listen = {"127.0.0.2"}});
  std::promise<std::pair<bool, std::string>> done;
  auto result = done.get_future();
  auto url = server.url("127.0.0.2");
  spawn_link_task(
      [](std::promise<std::pair<bool, std::string>>* p, std::string u) -> asio::awaitable<void> {
        auto limit = AttemptLimit::start(10s);
        auto stream = co_await connect_server_tls(u, limit);
        p->set_value({limit->expired(), stream ? "" : stream.error()});
      }(&done, url));
  ASSERT_TRUE(server.wait_event("tcp"));
  EXPECT_EQ(result.wait_for(200ms), std::future_status::timeout) << "the TLS handshake waits";
  advance_link_clock_for_tests(10s);
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  auto [expired, error] = result.get();
  EXPECT_TRUE(expired);
  EXPECT_NE(error.find("no se puede conectar con 127.0.0.2 por TLS"), std::string::npos) << error;
}

}  // namespace
}  // namespace tarvix::core
