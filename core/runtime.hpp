// The link runtime: one process-wide Asio io_context driven by the one thread "enlace", and
// the TCP/TLS connections that the signalling links and the relay links over TLS open on it.
//
// Everything here that touches sockets or timers runs on "enlace"; other threads only start
// tasks (spawn_link_task) or post work (post_link_work).
#pragma once

// GCC 12 mistakes the sized delete of Asio's coroutine frames for a mismatch; coroutines
// on this runtime are written wherever this header is included.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "os/clock.hpp"

namespace tarvix::core {

namespace asio = boost::asio;

// The runtime's monotonic clock: the steady clock, which tests may move forward so that long
// time limits pass in an instant.
struct LinkClock {
  using duration = Clock::duration;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<LinkClock, duration>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

// Moves the link clock forward (tests only). From the first call on, timers of the runtime
// look at the clock every few milliseconds so that they notice the jump.
void advance_link_clock_for_tests(LinkClock::duration by);

struct LinkWaitTraits {
  static LinkClock::duration to_wait_duration(const LinkClock::duration& d);
};

using LinkTimer = asio::basic_waitable_timer<LinkClock, LinkWaitTraits>;
using TcpSocket = asio::ip::tcp::socket;
using TlsStream = asio::ssl::stream<TcpSocket>;
// The byte stream to the server: plain TCP for "ws"/"http", TLS over it otherwise.
using ServerStream = std::variant<TcpSocket, TlsStream>;

// The runtime, started on the first call (by whichever thread comes first).
asio::io_context& link_runtime();
// Starts a coroutine on "enlace" and returns at once; nobody waits for it.
void spawn_link_task(asio::awaitable<void> task);
// Runs a function on "enlace" soon; never blocks.
void post_link_work(std::function<void()> work);
// Whether the caller is the thread "enlace".
bool on_link_thread();

// Bounds one connection attempt. When the limit passes, the abort action of the step under
// way runs (it closes the socket or drops the wait), so the attempt ends at once with an
// error and expired() tells why. Create and use on "enlace".
class AttemptLimit : public std::enable_shared_from_this<AttemptLimit> {
 public:
  static std::shared_ptr<AttemptLimit> start(LinkClock::duration limit);
  explicit AttemptLimit(asio::io_context& context);
  bool expired() const { return expired_; }
  // What to abort if the limit passes now; runs at once when it has already passed.
  void set_abort(std::function<void()> abort);
  void clear_abort() { abort_ = nullptr; }
  // The attempt is over: the limit no longer applies.
  void finish();

 private:
  LinkTimer timer_;
  std::function<void()> abort_;
  bool expired_ = false;
  bool finished_ = false;
};

// Makes OpenSSL ready for TLS; once per process, any thread. The program calls it first of
// all, so that OpenSSL never cleans up at exit under a thread that still uses it.
void install_crypto_provider();
// The process's one TLS client configuration (system store, chains and names checked), built
// on the first call; a failure is kept for good as "TLS: {}".
std::expected<std::shared_ptr<asio::ssl::context>, std::string> tls_client_config();

// Whether the host can be a TLS server name: an IP address (IPv6 with or without brackets)
// or a DNS name of valid labels.
bool valid_server_name(std::string_view host);

// Resolves (numeric hosts at once, names on a short-lived worker thread "nombres") and
// connects to the addresses in order, TCP_NODELAY set. On failure the description of the
// error alone.
asio::awaitable<std::expected<TcpSocket, std::string>> connect_tcp(
    std::string host, std::uint16_t port, std::shared_ptr<AttemptLimit> limit);

// The stream to the server for a server URL: TCP, then TLS with SNI and the name check for
// "wss"/"https". Plain schemes are refused unless the host is this computer. The failure is a
// Spanish sentence; on a passed limit the caller words the failure (see AttemptLimit).
asio::awaitable<std::expected<ServerStream, std::string>> connect_server_tls(
    std::string url, std::shared_ptr<AttemptLimit> limit);

// TLS to a relay (always TLS); on failure the error's description alone ("invalid dns name"
// for a host that cannot be a server name, before any connection).
asio::awaitable<std::expected<TlsStream, std::string>> connect_relay_tls(
    std::string host, std::uint16_t port, std::shared_ptr<asio::ssl::context> config,
    std::shared_ptr<AttemptLimit> limit);

}  // namespace tarvix::core
