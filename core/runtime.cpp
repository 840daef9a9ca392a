/*
 * Runs one Asio context on a detached thread for the life of the process and opens TCP and TLS
 * connections on it. A connection passes through name resolution, TCP connect and, where wanted,
 * the TLS handshake; each waiting step registers with the shared AttemptLimit how to cut it short.
 * Handlers run only on "enlace", so sockets, timers and limits need no lock, and the name worker
 * hands its result back by posting. The test clock offset is the exception and is atomic, because
 * other threads may move it.
 */
#include "core/runtime.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <netdb.h>
#include <sys/socket.h>

#include "core/log.hpp"
#include "core/official.hpp"
#include "os/clock.hpp"
#include "os/thread_priority.hpp"

namespace tarvix::core {
namespace {

std::atomic<LinkClock::rep> clock_offset{0};
std::atomic<bool> clock_moved{false};

struct Runtime {
  // The hint 1 tells Asio that a single thread runs this context, so a second thread must not call
  // run() on it.
  asio::io_context context{1};
  std::thread::id thread_id;
};

Runtime& runtime() {
  // The initialiser of a local static runs once even when several threads call first; the others
  // wait until it is done.
  static Runtime* r = [] {
    install_crypto_provider();
    Runtime* made = nullptr;
    try {
      made = new Runtime();  // lives until the process exits
    } catch (...) {
      broken_invariant("building the async runtime");
    }
    std::promise<void> started;
    try {
      std::thread thread([made, &started] {
        os::name_current_thread("enlace");
        made->thread_id = std::this_thread::get_id();
        // Without the guard, run() would return as soon as no work is pending, and the loop below
        // would spin.
        auto guard = asio::make_work_guard(made->context);
        started.set_value();
        // An exception thrown by a handler leaves run() but does not stop the context, so it is
        // logged and run() is entered again without a restart.
        for (;;) {
          try {
            made->context.run();
          } catch (const std::exception& e) {
            log_line(fmt::format("enlace: {}", e.what()));
          }
        }
      });
      thread.detach();
    } catch (...) {
      broken_invariant("spawning the async thread");
    }
    // The thread stores its id before it fulfils the promise, so on_link_thread() can read
    // thread_id without a lock once runtime() has returned.
    started.get_future().wait();
    return made;
  }();
  return *r;
}

std::string_view strip_brackets(std::string_view host) {
  // The length test keeps a lone "[" as it is, while "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

bool is_ip_address(std::string_view host) {
  boost::system::error_code ec;
  asio::ip::make_address(std::string(strip_brackets(host)), ec);
  return !ec;
}

bool valid_dns_name(std::string_view name) {
  // One final dot, the mark of a fully qualified name, is allowed; "." alone becomes empty and is
  // refused on the next line.
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  // The comparison includes the end so that an empty last label is seen: "a.." loses one dot, then
  // start reaches 2, the size of "a.", and the empty label there is refused.
  while (start <= name.size()) {
    auto end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char c : label) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

using Endpoints = std::vector<asio::ip::tcp::endpoint>;

// Numeric hosts need no name server; names go to a worker thread so that a slow name server
// holds up no other link.
asio::awaitable<std::expected<Endpoints, std::string>> resolve(
    std::string host, std::uint16_t port, std::shared_ptr<AttemptLimit> limit) {
  std::string name(strip_brackets(host));
  boost::system::error_code ec;
  auto numeric = asio::ip::make_address(name, ec);
  if (!ec) co_return Endpoints{asio::ip::tcp::endpoint(numeric, port)};

  struct Wait {
    explicit Wait(asio::io_context& c) : done(c) {}
    LinkTimer done;
    std::optional<std::expected<Endpoints, std::string>> result;
  };
  auto& context = link_runtime();
  auto wait = std::make_shared<Wait>(context);
  // The timer serves as a signal, not as a clock: it never expires by itself, and either the
  // worker's result or the attempt limit ends the wait by cancelling it.
  wait->done.expires_at(LinkClock::time_point::max());
  // getaddrinfo cannot be interrupted, so the thread is detached and holds its own copy of the
  // name and a share of the wait state. After a passed limit it may finish late without touching
  // the coroutine.
  std::thread([&context, name, port, keep = wait]() mutable {
    os::name_current_thread("nombres");
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for stream sockets avoids getting the same address again for each other socket type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    std::expected<Endpoints, std::string> found;
    int rc = getaddrinfo(name.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
      found = std::unexpected(std::string(gai_strerror(rc)));
    } else {
      Endpoints endpoints;
      for (auto* a = list; a; a = a->ai_next) {
        asio::ip::tcp::endpoint e;
        if (a->ai_addrlen > e.capacity()) continue;
        std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
        e.resize(a->ai_addrlen);
        // The lookup was made without a service, so the addresses carry no port until here.
        e.port(port);
        endpoints.push_back(e);
      }
      freeaddrinfo(list);
      found = std::move(endpoints);
    }
    // The shared state goes back to "enlace" with the result: only that thread touches it.
    asio::post(context, [w = std::move(keep), found = std::move(found)]() mutable {
      w->result = std::move(found);
      w->done.cancel();
    });
  }).detach();
  limit->set_abort([wait] { wait->done.cancel(); });
  co_await wait->done.async_wait(asio::as_tuple(asio::use_awaitable));
  limit->clear_abort();
  // The worker stores its result before it cancels, so a wait that ends without one was cut short
  // by the limit.
  if (!wait->result) co_return std::unexpected(std::string("tiempo agotado"));
  co_return std::move(*wait->result);
}

std::optional<std::string> set_nodelay(TcpSocket& socket) {
  boost::system::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  if (ec) return ec.message();
  return std::nullopt;
}

// Names the server for the TLS check: SNI and host check for DNS names, address check for IPs.
void prepare_server_name(TlsStream& tls, std::string_view host) {
  SSL* ssl = tls.native_handle();
  std::string name(strip_brackets(host));
  if (is_ip_address(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, name.c_str());
    // A certificate name with a partial wildcard, such as "w*.dom", does not match; a wildcard for
    // a whole label still does.
    SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    SSL_set1_host(ssl, name.c_str());
  }
}

// Runs the TLS handshake; the error's description, with the certificate check's own reason.
asio::awaitable<std::optional<std::string>> tls_handshake(TlsStream& tls,
                                                          std::shared_ptr<AttemptLimit> limit) {
  // Closing the socket makes the pending handshake complete with an error. The action refers to
  // the caller's stream, so it is cleared as soon as the handshake returns.
  limit->set_abort([&tls] {
    boost::system::error_code ignored;
    tls.lowest_layer().close(ignored);
  });
  auto [ec] = co_await tls.async_handshake(asio::ssl::stream_base::client,
                                           asio::as_tuple(asio::use_awaitable));
  limit->clear_abort();
  if (!ec) co_return std::nullopt;
  std::string text = ec.message();
  // The handshake error says little more than that verification failed; the verify result adds the
  // reason, such as an expired certificate.
  long verify = SSL_get_verify_result(tls.native_handle());
  if (verify != X509_V_OK) text += fmt::format(": {}", X509_verify_cert_error_string(verify));
  co_return text;
}

}  // namespace

LinkClock::time_point LinkClock::now() noexcept {
  auto real = Clock::now().time_since_epoch();
  return time_point(real + duration(clock_offset.load(std::memory_order_relaxed)));
}

void advance_link_clock_for_tests(LinkClock::duration by) {
  // Set before the nudge is posted, so that waits worked out from then on are already capped in
  // to_wait_duration().
  clock_moved = true;
  clock_offset.fetch_add(by.count());
  // The reactor arms its wake-up only when the earliest timer changes: a timer due at once
  // makes it look at the clock again, and from then on every few milliseconds.
  post_link_work([] {
    auto nudge = std::make_shared<LinkTimer>(link_runtime());
    nudge->expires_at(LinkClock::time_point::min());
    // The handler holds the timer, which keeps it alive until the wait completes.
    nudge->async_wait([nudge](const boost::system::error_code&) {});
  });
}

LinkClock::duration LinkWaitTraits::to_wait_duration(const LinkClock::duration& d) {
  // Asio sleeps for real time, unaware of jumps in the link clock. With the cap, a timer due in 10
  // s is looked at again every 2 ms; shorter or negative waits pass unchanged.
  if (clock_moved.load(std::memory_order_relaxed)) {
    auto cap = std::chrono::duration_cast<LinkClock::duration>(std::chrono::milliseconds(2));
    return d < cap ? d : cap;
  }
  return d;
}

asio::io_context& link_runtime() {
  return runtime().context;
}

void spawn_link_task(asio::awaitable<void> task) {
  // Nobody awaits the task, so a standard exception that escapes it is only logged here and the
  // runtime goes on.
  asio::co_spawn(link_runtime(), std::move(task), [](std::exception_ptr e) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log_line(fmt::format("enlace: {}", x.what()));
    }
  });
}

void post_link_work(std::function<void()> work) {
  asio::post(link_runtime(), std::move(work));
}

bool on_link_thread() {
  return std::this_thread::get_id() == runtime().thread_id;
}

std::shared_ptr<AttemptLimit> AttemptLimit::start(LinkClock::duration limit) {
  auto self = std::make_shared<AttemptLimit>(link_runtime());
  self->timer_.expires_after(limit);
  // The handler shares ownership, so the limit lives until its timer fires or finish() cancels it,
  // even if the attempt has dropped its pointer.
  self->timer_.async_wait([self](const boost::system::error_code& ec) {
    // Cancelling cannot call back an expiry that is already queued, so finished_ is tested besides
    // the error code.
    if (ec || self->finished_) return;
    self->expired_ = true;
    // The action is taken out before it runs, so it runs at most once and may safely change abort_
    // itself.
    if (auto abort = std::exchange(self->abort_, nullptr)) abort();
  });
  return self;
}

AttemptLimit::AttemptLimit(asio::io_context& context) : timer_(context) {}

void AttemptLimit::set_abort(std::function<void()> abort) {
  if (expired_) {
    abort();
    return;
  }
  abort_ = std::move(abort);
}

void AttemptLimit::finish() {
  finished_ = true;
  // Dropping the action also releases what it captured, such as the shared state of a name lookup.
  abort_ = nullptr;
  timer_.cancel();
}

void install_crypto_provider() {
  static std::once_flag once;
  // No clean-up at exit: the link runtime and its TLS connections live until the process
  // ends, and a Close frame may still be going out on "enlace" while the main thread returns;
  // OpenSSL's exit handler would free what that thread is using.
  std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

std::expected<std::shared_ptr<asio::ssl::context>, std::string> tls_client_config() {
  static const std::expected<std::shared_ptr<asio::ssl::context>, std::string> config =
      []() -> std::expected<std::shared_ptr<asio::ssl::context>, std::string> {
    install_crypto_provider();
    try {
      auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
      ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                       asio::ssl::context::no_sslv3);
      // The system store; SSL_CERT_FILE / SSL_CERT_DIR replace its location when set.
      ctx->set_default_verify_paths();
      // Without this an OpenSSL client would carry on with a certificate that fails verification.
      ctx->set_verify_mode(asio::ssl::verify_peer);
      return ctx;
    } catch (const std::exception& e) {
      return std::unexpected(fmt::format("TLS: {}", e.what()));
    }
  }();
  return config;
}

bool valid_server_name(std::string_view host) {
  return is_ip_address(host) || valid_dns_name(host);
}

asio::awaitable<std::expected<TcpSocket, std::string>> connect_tcp(
    std::string host, std::uint16_t port, std::shared_ptr<AttemptLimit> limit) {
  auto endpoints = co_await resolve(host, port, limit);
  if (!endpoints) co_return std::unexpected(endpoints.error());
  TcpSocket socket(link_runtime());
  // This text survives only when the list of addresses is empty; each failed attempt replaces it,
  // so the caller gets the last error.
  std::string last = "no hay direcciones";
  for (const auto& endpoint : *endpoints) {
    boost::system::error_code ec;
    socket.open(endpoint.protocol(), ec);
    if (ec) {
      last = ec.message();
      continue;
    }
    limit->set_abort([&socket] {
      boost::system::error_code ignored;
      socket.close(ignored);
    });
    auto [cec] = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    // The action refers to the local socket, so it must go before the socket is moved out or the
    // coroutine ends.
    limit->clear_abort();
    if (!cec) co_return std::move(socket);
    last = cec.message();
    boost::system::error_code ignored;
    // A closed socket can be opened again for the next address, which may be of the other IP
    // family.
    socket.close(ignored);
    // Once the limit has passed, the remaining addresses are not tried.
    if (limit->expired()) break;
  }
  co_return std::unexpected(last);
}

// The URL, the permission for a plain scheme and the TLS name are all checked before the network
// is used. One limit covers lookup, connect and handshake together, and calling finish() on it is
// left to the caller.
asio::awaitable<std::expected<ServerStream, std::string>> connect_server_tls(
    std::string url, std::shared_ptr<AttemptLimit> limit) {
  auto address = parse_server_url(url);
  if (!address) co_return std::unexpected(address.error());
  if (auto plain = check_plain_allowed(*address, url); !plain)
    co_return std::unexpected(plain.error());
  // The TLS name is checked before any connection is made.
  if (address->tls && !valid_server_name(address->host))
    co_return std::unexpected(std::string("invalid dns name"));
  auto socket = co_await connect_tcp(address->host, address->port, limit);
  if (!socket)
    co_return std::unexpected(
        fmt::format("no se puede conectar con {}: {}", address->host, socket.error()));
  if (auto failed = set_nodelay(*socket)) co_return std::unexpected(*failed);
  if (!address->tls) co_return ServerStream(std::in_place_type<TcpSocket>, std::move(*socket));
  auto config = tls_client_config();
  if (!config) co_return std::unexpected(config.error());
  TlsStream tls(std::move(*socket), **config);
  prepare_server_name(tls, address->host);
  if (auto failed = co_await tls_handshake(tls, limit))
    co_return std::unexpected(
        fmt::format("no se puede conectar con {} por TLS: {}", address->host, *failed));
  co_return ServerStream(std::in_place_type<TlsStream>, std::move(tls));
}

// Follows the same path as connect_server_tls() but with no plain variant, and with the caller's
// TLS context, which must not be null.
asio::awaitable<std::expected<TlsStream, std::string>> connect_relay_tls(
    std::string host, std::uint16_t port, std::shared_ptr<asio::ssl::context> config,
    std::shared_ptr<AttemptLimit> limit) {
  if (!valid_server_name(host)) co_return std::unexpected(std::string("invalid dns name"));
  auto socket = co_await connect_tcp(host, port, limit);
  if (!socket) co_return std::unexpected(socket.error());
  if (auto failed = set_nodelay(*socket)) co_return std::unexpected(*failed);
  TlsStream tls(std::move(*socket), *config);
  prepare_server_name(tls, host);
  if (auto failed = co_await tls_handshake(tls, limit)) co_return std::unexpected(*failed);
  co_return std::move(tls);
}

}  // namespace tarvix::core
