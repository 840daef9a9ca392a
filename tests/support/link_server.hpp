// Starting the test server (tarvix_server) and talking to its control channel.
//
//   TestServer server({.tokens = {"buen-testigo"}});
//   server.set_account("buen-testigo", 42, "Ana", "Soporte Sur", 7);
//   config.server_keys = server.server_keys();       // what the host and the viewer trust
//   server.refuse_next_connect("rate_limited");
//   auto request = server.wait_event("connect_request");  // {"leg", "ticket", "sid", ...}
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

#include "proto/signal.hpp"
#include "proto/signed.hpp"
#include "tests/support/child.hpp"
#include "tests/support/link_tls.hpp"
#include "tests/support/signal_keys.hpp"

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
    // The seed that signs tickets (empty: a new one each run) and its key number.
    std::string server_seed_hex = std::string(TEST_SERVER_SEED_HEX);
    std::uint32_t server_kid = 1;
    // coturn's REST shared secret (empty: fixed placeholder credentials) and relay host.
    std::string turn_secret;
    std::string turn_relay = "127.0.0.1";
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

  // --- The helpers below send one command each and throw when the server refuses it. ---

  // The ticket key: its text, its number and the list that a host or viewer should trust.
  const std::string& server_key_text() const { return server_key_; }
  std::uint32_t server_kid() const { return kid_; }
  std::vector<proto::TrustedKey> server_keys() const;

  // The technician a bearer token stands for (adds the token).
  void set_account(const std::string& token, std::uint64_t uid, const std::string& name,
                   const std::string& org, std::uint64_t oid = 1);
  // Rules for the next connect requests, in order ({"refuse", "delay_ms", "ticket", ...}).
  void connect_rule(nlohmann::json rule);
  void refuse_next_connect(const std::string& reason) { connect_rule({{"refuse", reason}}); }
  void delay_next_connect(unsigned ms) { connect_rule({{"delay_ms", ms}}); }
  // The next ticket with these fields replaced, e.g. {{"typ", "unattended"}, {"oid", 7}},
  // {{"exp_from_now", -100}} (null removes a field).
  void next_ticket(nlohmann::json fields) { connect_rule({{"ticket", std::move(fields)}}); }
  // Ends a leg from the server's side: "end" to "device", "viewer" or "both".
  void end_leg(std::uint64_t leg, const std::string& reason, const std::string& to = "both");
  // Enrolment codes: one that enrols into the organisation, or one refused with a reason.
  void add_enrolment_code(const std::string& code, std::uint64_t org_id,
                          const std::string& org_name, const std::string& group = "");
  void refuse_enrolment_code(const std::string& code, const std::string& reason);
  // The answer to later update checks (manifest and path absent: no newer version).
  void set_update(const std::string& channel, std::optional<std::string> manifest = {},
                  std::optional<std::string> path = {});
  // "error" {code, message} to one link; update_required with a download address.
  void send_error(int id, const std::string& code, const std::string& message = "");
  void send_update_required(int id);
  void send_text(int id, const std::string& text);
  void send_message(int id, const proto::ServerToDevice& message);
  void send_message(int id, const proto::ServerToViewer& message);
  void drop(int id);
  // The next new device key gets this number; a key seen before keeps its own.
  void set_next_device_number(std::uint32_t number);
  void set_turn(const std::string& secret, const std::string& relay);
  // The server's clock runs this many seconds from the real one (challenges and tickets).
  void set_clock_offset(std::int64_t seconds);
  // What both welcomes announce.
  void set_versions(const std::string& latest, const std::string& min,
                    const std::string& download_url = "");

  // The control id of the link on which the device with this number was last welcomed.
  std::optional<int> device_link(std::uint32_t number,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The n-th event (1-based) of that name, waiting for it.
  std::optional<nlohmann::json> wait_nth(
      const std::string& name, std::size_t n,
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The server's open legs: [{leg, request, viewer, device, sid, accepted}].
  nlohmann::json legs();

  // The body of the first message with tag `t` received on a link of `kind` ("device",
  // "viewer", or "" for both), also one received before the call.
  std::optional<nlohmann::json> wait_received(
      const std::string& t, const std::string& kind = "",
      std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The same for what the server sent (parsed text of the "sent" event), to link `id` (0: any).
  std::optional<nlohmann::json> wait_sent(
      const std::string& t, int id = 0, std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  void read_control();
  void close_down();
  nlohmann::json checked(const nlohmann::json& command);

  TempDir folder_;
  Child child_;
  std::uint16_t port_ = 0;
  std::string server_key_;
  std::uint32_t kid_ = 1;
  std::string scheme_;
  int control_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> events_;
  std::deque<nlohmann::json> answers_;
};

}  // namespace tarvix::testing
