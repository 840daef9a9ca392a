// Starting the test server (tarvix_server) and talking to its control channel.
//
//   TestServer server({.tokens = {"buen-testigo"}});
//   auto url = server.url();                          // "wss://127.0.0.1:PORT"
//   server.command({{"c", "upgrade"}, {"mode", "refuse"}, {"status", 503}});
//   auto open = server.wait_event("open");            // {"e":"open","id":1,"kind":"device",...}
//   server.command({{"c", "send"}, {"id", (*open)["id"]}, {"text", "hola"}});
//
// Events recorded so far stay available: wait_event finds the first that matches, also one
// that came before the call.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child.hpp"
#include "tests/support/link_tls.hpp"

namespace tarvix::testing {

class TestServer {
 public:
  struct Options {
    bool tls = true;
    std::vector<std::string> tokens;
    std::string listen = "127.0.0.1";
    std::vector<std::string> hang_listen;
    // Certificates to serve; the process's trusted ones when absent.
    std::optional<TestCertificates> certificates;
  };
  explicit TestServer(Options options);
  TestServer() : TestServer(Options{}) {}
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "wss://HOST:PORT" (or "ws://" without TLS).
  std::string url(const std::string& host = "127.0.0.1") const;

  // Sends a command and waits for its answer; the answer ({"e":"ok"} or {"e":"error"}).
  nlohmann::json command(const nlohmann::json& command);
  std::optional<nlohmann::json> wait_event(
      const std::function<bool(const nlohmann::json&)>& match,
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  std::optional<nlohmann::json> wait_event(
      const std::string& name, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Events of that name recorded so far.
  std::vector<nlohmann::json> events(const std::string& name) const;

 private:
  void read_control();

  TempDir folder_;
  Child child_;
  std::uint16_t port_ = 0;
  std::string scheme_;
  int control_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> events_;
  std::deque<nlohmann::json> answers_;
};

}  // namespace tarvix::testing
