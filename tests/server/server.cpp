/*
 * Accepts TCP on the links' port, optionally under TLS, reads one HTTP request per connection and
 * then serves a file, refuses, hangs or upgrades to WebSocket, as the script and registry say. An
 * upgraded link has a write loop that empties a queue and, unless the script turns it off, a read
 * loop that reports what arrives and passes it to the handler for its tag. A second port on
 * loopback takes JSON commands, one per line, and gets the events on the same socket. Everything
 * runs on the one thread in io_.run(), so the shared state has no locks.
 */
#include "tests/server/server.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <ctime>
#include <deque>
#include <fstream>
#include <iostream>
#include <istream>

#include "core/log.hpp"
#include "os/random.hpp"
#include "proto/signed.hpp"
#include "tests/support/net_coturn.hpp"
#include "tests/support/signal_openssl.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace tarvix::testserver {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;
// Hands the error back as a value instead of throwing, so an ordinary disconnect is an if in each
// loop and not an exception that leaves a detached coroutine.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

namespace {

// Ws is a WebSocket over plain TCP or over TLS. Beast allows one write at a time on a stream, so
// senders only queue and write_loop does the writing. The server's map and the running loops share
// ownership of the object.
template <class Ws>
class LinkConnection : public Connection, public std::enable_shared_from_this<LinkConnection<Ws>> {
 public:
  LinkConnection(Server& server, Ws ws) : server_(server), ws_(std::move(ws)), wake_(server.io()) {}

  // The object must already be held by a shared_ptr and have its id, which the events carry.
  // Without the read loop nothing takes in the peer's frames: its pings get no pong and its close
  // goes unnoticed until a write fails.
  void start(bool read) {
    auto self = this->shared_from_this();
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) server_.emit({{"e", "ping"}, {"id", id}});
      if (kind == websocket::frame_type::pong) server_.emit({{"e", "pong"}, {"id", id}});
      if (kind == websocket::frame_type::close) server_.emit({{"e", "close"}, {"id", id}});
    });
    if (read) asio::co_spawn(server_.io(), read_loop(self), asio::detached);
    asio::co_spawn(server_.io(), write_loop(self), asio::detached);
  }

  void send_text(std::string text) override { push({Op::Text, std::move(text)}); }
  void send_binary() override { push({Op::Binary, "binario"}); }
  void send_ping() override { push({Op::Ping, {}}); }
  void send_close() override { push({Op::Close, {}}); }
  // No WebSocket close frame and no TLS close go out first. "gone" is reported when the read loop
  // meets the end of the stream.
  void drop() override {
    // FIN now; the socket closes once the peer has closed too, so that nothing unread turns
    // the close into a reset.
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_send, ignored);
  }
  void reset() override {
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).set_option(asio::socket_base::linger(true, 0), ignored);
    end("reset");
  }
  // The link stays open and in the server's map, but its read loop ends: the cancelled read comes
  // back with silent_ set and so does not count as a failure.
  void silence() override {
    silent_ = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).cancel(ignored);
  }

 private:
  struct Op {
    enum Kind { Text, Binary, Ping, Close } kind;
    std::string data;
  };

  // While write_loop sleeps, the cancel wakes it. During a write there is no wait to cancel, but
  // the loop looks at the outbox again before it sleeps, so the op is not missed.
  void push(Op op) {
    outbox_.push_back(std::move(op));
    wake_.cancel();
  }

  // Both loops and reset can come here; the first one gives the reason and later calls do nothing.
  // Closing the socket makes pending reads and writes fail, which brings the loops to their ended_
  // check.
  void end(const std::string& why) {
    if (ended_) return;
    ended_ = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    wake_.cancel();
    server_.emit({{"e", "gone"}, {"id", id}, {"why", why}});
    // remove_connection drops the map's share, and the on_gone functions still need the object. By
    // then the server no longer finds it by id.
    auto keep = this->shared_from_this();
    server_.remove_connection(id);
    for (auto& f : server_.on_gone()) f(*this);
  }

  asio::awaitable<void> read_loop(std::shared_ptr<LinkConnection> /*keep*/) {
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, tuple_awaitable);
      (void)n;
      // Comes before the error check: end() and silence() cancel the read themselves, and that
      // error must not be reported as the peer going.
      if (ended_ || silent_) co_return;
      if (ec) {
        end(ec.message());
        co_return;
      }
      if (ws_.got_text()) {
        std::string text = beast::buffers_to_string(buffer.data());
        // Bad JSON gives a discarded value instead of an exception; the text is then reported
        // without "t" and "body" and no handler runs.
        auto message = Json::parse(text, nullptr, false);
        std::string tag;
        if (message.is_object() && message.contains("t") && message["t"].is_string())
          tag = message["t"].template get<std::string>();
        Json event{{"e", "text"}, {"id", id}, {"kind", kind}, {"text", text}};
        if (!tag.empty()) event["t"] = tag;
        if (message.is_object()) event["body"] = message;
        server_.emit(std::move(event));
        auto& table = kind == "device" ? server_.device_handlers() : server_.viewer_handlers();
        if (auto it = table.find(tag); !tag.empty() && it != table.end()) it->second(*this, text);
      } else {
        server_.emit({{"e", "binary"}, {"id", id}});
      }
      // async_read appends to the buffer; left as it is, the next message would begin with this
      // one.
      buffer.clear();
    }
  }

  asio::awaitable<void> write_loop(std::shared_ptr<LinkConnection> /*keep*/) {
    for (;;) {
      if (ended_) co_return;
      if (outbox_.empty()) {
        // This expiry is never reached; cancel() from push or end is what ends the wait.
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(tuple_awaitable);
        continue;
      }
      // Moved out into a local because the asynchronous write uses op.data in place until it
      // completes.
      Op op = std::move(outbox_.front());
      outbox_.pop_front();
      boost::system::error_code ec;
      switch (op.kind) {
        case Op::Text:
        case Op::Binary: {
          ws_.text(op.kind == Op::Text);
          auto [e, n] = co_await ws_.async_write(asio::buffer(op.data), tuple_awaitable);
          (void)n;
          ec = e;
          break;
        }
        case Op::Ping: {
          auto [e] = co_await ws_.async_ping({}, tuple_awaitable);
          ec = e;
          break;
        }
        case Op::Close: {
          // Waits for the peer's close as well. If the read loop meets that close first, its end()
          // gives the reason and the one below does nothing.
          auto [e] = co_await ws_.async_close(websocket::close_code::normal, tuple_awaitable);
          ec = e;
          end("closed");
          break;
        }
      }
      if (ec && !ended_) end(ec.message());
    }
  }

  Server& server_;
  Ws ws_;
  asio::steady_timer wake_;
  std::deque<Op> outbox_;
  bool ended_ = false;
  bool silent_ = false;
};

// Keeps a connection open without answering until the peer goes.
template <class Stream>
asio::awaitable<void> hold(Stream& stream) {
  // What arrives is thrown away; reading is how the peer's departure is noticed.
  char byte[256];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(byte), tuple_awaitable);
    (void)n;
    if (ec) co_return;
  }
}

// A download: the file's bytes, or 404 when it cannot be read.
template <class Stream>
asio::awaitable<void> serve_file(Server& server, Stream& stream,
                                 const http::request<http::string_body>& request,
                                 const std::filesystem::path& file, int tcp_id) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The iterators read the stream's buffer directly and leave its state alone, so it is a failed
  // open that shows here. An empty file is a 200 with 0 bytes.
  const bool read = static_cast<bool>(in) || in.eof();
  http::response<http::string_body> response{read ? http::status::ok : http::status::not_found,
                                             request.version()};
  response.set(http::field::content_type, "application/octet-stream");
  response.body() = read ? std::move(bytes) : std::string("no");
  const std::size_t body = response.body().size();
  response.prepare_payload();
  response.keep_alive(false);
  auto [ec, n] = co_await http::async_write(stream, response, tuple_awaitable);
  (void)n;
  server.emit({{"e", "download"},
               {"tcp", tcp_id},
               {"path", std::string(request.target())},
               {"status", read ? 200 : 404},
               {"bytes", body},
               {"error", ec ? ec.message() : ""}});
  boost::system::error_code ignored;
  beast::get_lowest_layer(stream).close(ignored);
}

// One request per connection. The stream is owned by this coroutine, so a plain return closes it,
// until it is moved into the WebSocket.
template <class Stream>
asio::awaitable<void> serve_http(Server& server, Stream stream, int tcp_id) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  auto [ec, n] = co_await http::async_read(stream, buffer, request, tuple_awaitable);
  (void)n;
  if (ec) co_return;
  std::string path(request.target());
  std::string authorization(request[http::field::authorization]);
  Json up{{"e", "upgrade"},
          {"tcp", tcp_id},
          {"path", path},
          {"user_agent", std::string(request[http::field::user_agent])}};
  if (request.count(http::field::authorization))
    up["authorization"] = authorization;
  else
    up["authorization"] = nullptr;
  server.emit(up);

  // A copy: commands that arrive during the delay apply to later connections, not to this one. The
  // registry and accounts are read live.
  const Script script = server.script();
  if (script.delay_ms) {
    asio::steady_timer timer(server.io(), std::chrono::milliseconds(script.delay_ms));
    co_await timer.async_wait(tuple_awaitable);
  }
  if (script.upgrade == "hang") {
    co_await hold(stream);
    co_return;
  }
  // Comes before the path, token and "refuse" checks, so those do not affect downloads; the delay
  // and the hang above do. An upgrade request for the same path is not a download and goes on.
  if (auto file = server.registry().files.find(path);
      file != server.registry().files.end() && request.method() == http::verb::get &&
      !websocket::is_upgrade(request)) {
    co_await serve_file(server, stream, request, file->second, tcp_id);
    co_return;
  }
  std::string kind;
  if (path == "/api/v1/ws/device") kind = "device";
  if (path == "/api/v1/ws/viewer") kind = "viewer";
  // Zero means accept. A scripted refusal wins over 404, and 404 over 401; substr(7) skips "Bearer
  // ", whose presence is tested first.
  unsigned status = 0;
  if (script.upgrade == "refuse")
    status = script.status;
  else if (kind.empty() || !websocket::is_upgrade(request))
    status = 404;
  else if (kind == "viewer" && (!authorization.starts_with("Bearer ") ||
                                !server.config().accounts.contains(authorization.substr(7))))
    status = 401;
  if (status) {
    http::response<http::string_body> response{static_cast<http::status>(status),
                                               request.version()};
    response.set(http::field::content_type, "text/plain");
    response.body() = status == 401 ? "testigo no válido" : "no";
    response.prepare_payload();
    response.keep_alive(false);
    co_await http::async_write(stream, response, tuple_awaitable);
    server.emit({{"e", "refused"}, {"tcp", tcp_id}, {"status", status}});
    boost::system::error_code ignored;
    beast::get_lowest_layer(stream).close(ignored);
    co_return;
  }
  websocket::stream<Stream> ws(std::move(stream));
  auto [aec] = co_await ws.async_accept(request, tuple_awaitable);
  if (aec) co_return;
  auto link = std::make_shared<LinkConnection<websocket::stream<Stream>>>(server, std::move(ws));
  link->kind = kind;
  if (kind == "viewer") link->token = authorization.substr(7);
  // The order matters: the id has to exist for the events, and "open" has to go out before start()
  // can report anything from the link.
  int id = server.add_connection(link);
  server.emit({{"e", "open"}, {"id", id}, {"tcp", tcp_id}, {"kind", kind}});
  link->start(script.read);
}

asio::awaitable<void> serve_tcp(Server& server, asio::ssl::context* tls, tcp::socket socket,
                                int tcp_id) {
  if (server.script().tls_hang) {
    co_await hold(socket);
    co_return;
  }
  if (!tls) {
    co_await serve_http(server, std::move(socket), tcp_id);
    co_return;
  }
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
  if (ec) {
    server.emit({{"e", "tls_failed"}, {"tcp", tcp_id}, {"error", ec.message()}});
    co_return;
  }
  co_await serve_http(server, std::move(stream), tcp_id);
}

asio::awaitable<void> accept_loop(Server& server, asio::ssl::context* tls, tcp::acceptor& acceptor,
                                  bool hang) {
  // Shared by the accept loops, so a number names one connection across the normal and the hanging
  // addresses.
  static int next_tcp = 1;
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
    if (ec) co_return;
    int tcp_id = next_tcp++;
    server.emit({{"e", "tcp"}, {"tcp", tcp_id}, {"hang", hang}});
    if (hang) {
      asio::co_spawn(
          server.io(),
          [s = std::move(socket)]() mutable -> asio::awaitable<void> { co_await hold(s); },
          asio::detached);
    } else {
      asio::co_spawn(server.io(), serve_tcp(server, tls, std::move(socket), tcp_id),
                     asio::detached);
    }
  }
}

}  // namespace

// Answers come in the order of the commands, one line each. Events use the same socket; as both
// are written by blocking calls on one thread, lines do not mix.
struct ControlClient {
  static asio::awaitable<void> run(Server& server, std::shared_ptr<tcp::socket> socket) {
    asio::streambuf buffer;
    for (;;) {
      auto [ec, n] = co_await asio::async_read_until(*socket, buffer, '\n', tuple_awaitable);
      if (ec) co_return;
      // The buffer may already hold part of the next line. n counts up to and including the
      // newline, so only that much is taken and consumed.
      std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
      buffer.consume(n);
      auto c = nlohmann::json::parse(line, nullptr, false);
      Json answer =
          c.is_object() ? server.command(c) : Json{{"e", "error"}, {"message", "no es JSON"}};
      std::string out = answer.dump() + "\n";
      boost::system::error_code ignored;
      asio::write(*socket, asio::buffer(out), ignored);
    }
  }
};

// "t1:7:Nombre:Taller:3" gives token t1 with uid 7, name Nombre, org Taller and oid 3; "t1" alone
// gives a default account. Two, three or more than five parts throw, as does a number that stoull
// cannot read.
std::pair<std::string, Account> parse_token_option(const std::string& text) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    auto at = text.find(':', from);
    parts.push_back(text.substr(from, at - from));
    if (at == std::string::npos) break;
    from = at + 1;
  }
  Account account;
  if (parts.size() == 1) return {text, account};
  if (parts.size() != 4 && parts.size() != 5)
    throw std::invalid_argument("--token: TESTIGO o TESTIGO:UID:NOMBRE:ORGANIZACIÓN[:ID_ORG]");
  account.uid = std::stoull(parts[1]);
  account.name = parts[2];
  account.org = parts[3];
  if (parts.size() == 5) account.oid = std::stoull(parts[4]);
  return {parts[0], account};
}

namespace {
std::int64_t clock_offset = 0;
}

std::uint64_t unix_now() {
  const std::int64_t t = static_cast<std::int64_t>(std::time(nullptr)) + clock_offset;
  // A negative time would wrap to a huge number when made unsigned; it becomes 0.
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

proto::Ice relay_credentials(const Config& config, const std::string& user) {
  // One hour on the server's own clock, so a "clock" offset moves it too: with offset_s at -7200
  // the credentials are already an hour past by real time.
  const std::uint64_t expires = unix_now() + 3600;
  if (config.turn_secret.empty()) return proto::Ice{config.turn_relay, "prueba", "clave", expires};
  auto [name, password] =
      testing::rest_credentials(config.turn_secret, user, static_cast<std::int64_t>(expires));
  return proto::Ice{config.turn_relay, name, password, expires};
}

namespace {
void send_recorded(Server& server, Connection& link, std::string text) {
  server.emit({{"e", "sent"}, {"id", link.id}, {"t", Json::parse(text)["t"]}, {"text", text}});
  link.send_text(std::move(text));
}
}  // namespace

void send_message(Server& server, Connection& link, const proto::ServerToDevice& message) {
  send_recorded(server, link, proto::serialize_server_to_device(message));
}

void send_message(Server& server, Connection& link, const proto::ServerToViewer& message) {
  send_recorded(server, link, proto::serialize_server_to_viewer(message));
}

// The handler holds the timer, which would otherwise be destroyed and cancelled on return. f
// cannot be called off, so it must cope with a link that has gone meanwhile.
void Server::after(unsigned ms, std::function<void()> f) {
  auto timer = std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(ms));
  timer->async_wait([timer, f = std::move(f)](const boost::system::error_code&) { f(); });
}

Server::Server(Config config) : config_(std::move(config)) {
  if (config_.seed_hex.empty()) {
    os::random_bytes(seed_);
  } else {
    auto bytes = testing::from_hex(config_.seed_hex);
    if (bytes.size() != seed_.size())
      throw std::invalid_argument("--server-seed: 64 cifras hexadecimales");
    std::copy(bytes.begin(), bytes.end(), seed_.begin());
  }
  if (config_.cert && config_.key) {
    tls_.emplace(asio::ssl::context::tls_server);
    tls_->use_certificate_chain_file(config_.cert->string());
    tls_->use_private_key_file(config_.key->string(), asio::ssl::context::pem);
  }
  add_device_messages(*this);
  add_session_messages(*this);
  commands_["server_key"] = [this](const nlohmann::json&) {
    return Json{{"public_key", proto::encode_public_key(ticket_key())}, {"kid", config_.kid}};
  };
  commands_["account"] = [this](const nlohmann::json& c) {
    Account a;
    a.uid = c.value("uid", a.uid);
    a.name = c.value("name", a.name);
    a.org = c.value("org", a.org);
    a.oid = c.value("oid", a.oid);
    config_.accounts[c.value("token", "")] = a;
    return Json::object();
  };
  // Replaces the whole list. With a and b accepted, tokens [b, c] drops a, keeps b's account and
  // gives c a default one. Links already open stay, as tokens are checked at the upgrade.
  commands_["tokens"] = [this](const nlohmann::json& c) {
    std::map<std::string, Account> kept;
    for (const auto& t : c.value("tokens", nlohmann::json::array())) {
      auto it = config_.accounts.find(t);
      kept[t] = it == config_.accounts.end() ? Account{} : it->second;
    }
    config_.accounts = std::move(kept);
    return Json::object();
  };
  // {"offset_s": N}: the server's clock runs N seconds from the real one.
  commands_["clock"] = [](const nlohmann::json& c) {
    clock_offset = c.value("offset_s", std::int64_t{0});
    return Json::object();
  };
  commands_["versions"] = [this](const nlohmann::json& c) {
    registry_.latest_version = c.value("latest_version", registry_.latest_version);
    registry_.min_version = c.value("min_version", registry_.min_version);
    registry_.download_url = c.value("download_url", registry_.download_url);
    return Json::object();
  };
  // {"id"}: fresh relay credentials ("ice") to that link.
  commands_["ice"] = [this](const nlohmann::json& c) {
    auto link = connection(c.value("id", 0));
    if (!link) throw CommandError("no hay enlace");
    auto ice = relay_credentials(config_, c.value("user", std::string("prueba")));
    send_message(*this, *link, proto::ServerToDevice{proto::server_to_device::Ice{ice}});
    return Json::object();
  };
  commands_["turn"] = [this](const nlohmann::json& c) {
    config_.turn_secret = c.value("secret", config_.turn_secret);
    config_.turn_relay = c.value("relay", config_.turn_relay);
    return Json::object();
  };
}

Server::~Server() = default;

// Nothing is stored: a control client gets the events from its own connection on. The write blocks
// until the socket takes the line, so clients have to keep reading. A failed write is ignored for
// the sake of the other clients.
void Server::emit(Json event) {
  std::string line = event.dump() + "\n";
  for (auto& c : controls_) {
    boost::system::error_code ignored;
    asio::write(*c, asio::buffer(line), ignored);
  }
}

int Server::add_connection(std::shared_ptr<Connection> c) {
  c->id = next_id_++;
  connections_[c->id] = c;
  return c->id;
}

void Server::remove_connection(int id) {
  // Dropped later: the connection may still be running the code that removed it.
  auto it = connections_.find(id);
  if (it == connections_.end()) return;
  asio::post(io_, [keep = it->second] {});
  connections_.erase(it);
}

std::shared_ptr<Connection> Server::connection(int id) {
  auto it = connections_.find(id);
  return it == connections_.end() ? nullptr : it->second;
}

Json Server::command(const nlohmann::json& c) {
  // A command with a value of the wrong kind is refused, never the end of the server.
  try {
    return run_command(c);
  } catch (const std::exception& e) {
    return Json{{"e", "error"}, {"message", e.what()}};
  }
}

Json Server::run_command(const nlohmann::json& c) {
  auto fail = [](std::string m) { return Json{{"e", "error"}, {"message", m}}; };
  std::string name = c.value("c", "");
  if (auto it = commands_.find(name); it != commands_.end()) {
    Json answer{{"e", "ok"}, {"c", name}};
    const Json extra = it->second(c);
    for (const auto& [k, v] : extra.items()) answer[k] = v;
    return answer;
  }
  // These settings are read when a connection comes in, so open links keep theirs; device_flow is
  // the exception, being read at each hello and prove.
  if (name == "upgrade") {
    script_.upgrade = c.value("mode", "accept");
    script_.status = c.value("status", 503u);
  } else if (name == "tls") {
    script_.tls_hang = c.value("mode", "normal") == "hang";
  } else if (name == "delay") {
    script_.delay_ms = c.value("ms", 0u);
  } else if (name == "device_flow") {
    script_.device_flow = c.value("on", true);
  } else if (name == "read") {
    script_.read = c.value("on", true);
  } else {
    // The link is looked up before the name is judged, so an unknown command without a valid id is
    // answered as a missing link.
    auto link = connection(c.value("id", 0));
    if (!link) return fail(fmt::format("no hay enlace {}", c.value("id", 0)));
    if (name == "send")
      link->send_text(c.value("text", ""));
    else if (name == "binary")
      link->send_binary();
    else if (name == "ping")
      link->send_ping();
    else if (name == "close")
      link->send_close();
    else if (name == "drop")
      link->drop();
    else if (name == "reset")
      link->reset();
    else if (name == "silent")
      link->silence();
    else
      return fail(fmt::format("orden desconocida: {}", name));
  }
  // For a link command, ok means queued or begun, not that the peer has it.
  return Json{{"e", "ok"}, {"c", name}};
}

int Server::run() {
  auto address = asio::ip::make_address(config_.listen);
  tcp::acceptor main(io_, tcp::endpoint(address, config_.port));
  // With port 0 the system picks one, and the hanging addresses need that same number.
  std::uint16_t port = main.local_endpoint().port();
  std::vector<std::unique_ptr<tcp::acceptor>> hangs;
  for (const auto& h : config_.hang_listen)
    hangs.push_back(
        std::make_unique<tcp::acceptor>(io_, tcp::endpoint(asio::ip::make_address(h), port)));
  tcp::acceptor control(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));

  // The loops hold references to acceptors that are locals of run; they stay valid because
  // io_.run() below does not return while the accepts are pending.
  asio::co_spawn(io_, accept_loop(*this, tls_ ? &*tls_ : nullptr, main, false), asio::detached);
  for (auto& h : hangs) asio::co_spawn(io_, accept_loop(*this, nullptr, *h, true), asio::detached);
  asio::co_spawn(
      io_,
      [this, &control]() -> asio::awaitable<void> {
        for (;;) {
          auto [ec, socket] = co_await control.async_accept(tuple_awaitable);
          if (ec) co_return;
          auto shared = std::make_shared<tcp::socket>(std::move(socket));
          // Joined to controls_ before its first command is read, so it sees the events that
          // command causes.
          controls_.push_back(shared);
          asio::co_spawn(io_, ControlClient::run(*this, shared), asio::detached);
        }
      },
      asio::detached);

  std::string ports = fmt::format("{} {}\n", port, control.local_endpoint().port());
  // Written when the acceptors already listen, so whoever reads the ports can connect at once; the
  // system queues the connection until io_.run() accepts it.
  if (config_.ports_file) {
    if (auto written = core::write_via_tmp(*config_.ports_file, ports); !written) {
      std::cerr << written.error() << "\n";
      return 1;
    }
  }
  std::cout << ports
            << fmt::format("clave del servidor {} {}\n", config_.kid,
                           proto::encode_public_key(ticket_key()))
            << std::flush;
  io_.run();
  return 0;
}

}  // namespace tarvix::testserver
