// tarvix_apiserver: the server's HTTP JSON API for tests, over TLS (or plain HTTP), with one
// test account and a control channel through which a test scripts misbehaviour.
//
// Options:
//   --listen ADDR        address of the API (127.0.0.1)
//   --port N             its port (0: any free one)
//   --hang-listen ADDR   another address on the same port that accepts TCP and never answers
//   --cert F --key F     TLS certificate chain and key (without them: plain HTTP)
//   --ports-file F       where "PORT CONTROL_PORT" is written once listening
//   --email E --password P --totp-secret S   the test account (S in base32)
//   --name N --org O     the account's name and organisation ("Ana Pérez", "Soporte Norte")
//   --totp-enabled       the account already has its authenticator (sign-in asks for a code)
//   --pass P             a one-time pass for device 7 (repeatable)
//   --token T            every sign-in hands out T
//   --ws-backend PORT    the signalling paths (/api/v1/ws/...) go on, byte for byte, to a plain
//                        WebSocket server on 127.0.0.1:PORT: one address serves a window both
//
// Control channel: one JSON object per line over TCP on 127.0.0.1, each answered by one line
// ({"e":"ok",...} or {"e":"error","message":...}):
//   {"c":"script","path":P,"mode":M,...}   how to answer requests for the path P from now on:
//       "status"   status S ("status"), body B ("body" verbatim, or "body_hex"), "content_type"
//       "redirect" status 302 to "location"
//       "big"      a valid session record padded with blanks to "size" bytes
//       "broken"   a 200 that announces "size" bytes, sends "body" and closes
//       "hang"     reads the request and never answers
//       "close"    closes the connection without answering
//   {"c":"clear"}                          back to the normal answers
//   {"c":"file","path":P,"size":N}         serves N bytes (byte i = (7i + 3) mod 256) at GET P
//   {"c":"requests"}                       {"e":"ok","requests":[{method,path,body,
//                                          user_agent,authorization,content_type}...]}
//   {"c":"devices","devices":[...]}        GET /api/v1/devices answers that list from now on
//   {"c":"expire"}                         every session ends, as when it runs out ("token":T
//                                          ends only that one)
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <ctime>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "core/log.hpp"
#include "proto/json.hpp"
#include "tests/support/api_totp.hpp"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

struct Account {
  std::string email = "ana@example.com";
  std::string password = "clave-de-prueba";
  std::string secret = "JBSWY3DPEHPK3PXP";
  std::string name = "Ana Pérez";
  std::string org = "Soporte Norte";
  std::string role = "admin";
  bool totp_enabled = false;
};

struct Rule {
  std::string mode;
  unsigned status = 200;
  std::string body, content_type = "application/json", location;
  std::uint64_t size = 0;
};

struct Reply {
  Reply() = default;
  Reply(unsigned s, std::string b, std::string ct = "application/json", std::string loc = {})
      : status(s), body(std::move(b)), content_type(std::move(ct)), location(std::move(loc)) {}
  unsigned status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string location;
};

class ApiServer {
 public:
  asio::io_context io{1};
  Account account;
  std::map<std::string, std::string> passes;    // unused passes
  std::map<std::string, std::string> sessions;  // token -> state
  std::map<std::string, Rule> rules;
  std::map<std::string, std::uint64_t> files;
  nlohmann::json requests = nlohmann::json::array();
  // The organisation's computers; the two of every run until a test gives its own.
  Json devices = Json::array({Json{{"id", 1},
                                   {"name", "recepcion"},
                                   {"group", "planta baja"},
                                   {"version", "0.1.14"},
                                   {"platform", "windows"},
                                   {"online", true},
                                   {"inside", Json::array({"Luis"})}},
                              Json{{"id", 4294967295u},
                                   {"online", false},
                                   {"seen_ago", 86400},
                                   {"group", nullptr}}});

  // Set: every sign-in hands out this token, so that a signalling server started beside this
  // one can be told in advance which token the technician will bring.
  std::optional<std::string> fixed_token;
  // Where the signalling paths go on to (0: nowhere, they are answered 404).
  std::uint16_t ws_backend = 0;

  std::string new_token() {
    if (fixed_token) return *fixed_token;
    static std::mt19937_64 random{std::random_device{}()};
    return fmt::format("t-{:016x}", random());
  }

  Json user() const {
    return {{"name", account.name},
            {"org", account.org},
            {"email", account.email},
            {"role", account.role}};
  }
  Json session(const std::string& state) const {
    return {{"state", state}, {"user", user()}, {"expires_in", 3600}};
  }
  static Reply error(unsigned status, const std::string& code, const std::string& message) {
    return {status, Json{{"code", code}, {"message", message}}.dump()};
  }
  static Reply ok(const Json& j) { return {200, j.dump()}; }

  bool code_ok(const std::string& code) const {
    auto now = static_cast<std::int64_t>(std::time(nullptr));
    for (std::int64_t d : {-30, 0, 30})
      if (!code.empty() && tarvix::testing::totp_code(account.secret, now + d) == code) return true;
    return false;
  }

  Reply handle(const http::request<http::string_body>& req) {
    const std::string path(req.target());
    const bool post = req.method() == http::verb::post;
    const bool get = req.method() == http::verb::get;
    if (auto f = files.find(path); f != files.end() && get) {
      std::string body(f->second, '\0');
      for (std::uint64_t i = 0; i < f->second; ++i) body[i] = static_cast<char>((7 * i + 3) % 256);
      return {200, std::move(body), "application/octet-stream"};
    }
    // Bodies are read strictly: one JSON object of strings.
    std::map<std::string, std::string> fields;
    if (post) {
      auto v = tarvix::proto::json::parse(req.body());
      if (!v || !v->is_object())
        return error(400, "bad_request", "cuerpo que no es un objeto JSON");
      for (const auto& m : v->members)
        if (m.value.is_string()) fields[m.key] = m.value.text;
    }
    if (path == "/api/v1/auth/login" && post) {
      if (fields["email"] != account.email || fields["password"] != account.password)
        return error(401, "invalid_credentials", "correo o contraseña incorrectos");
      std::string state = account.totp_enabled ? "totp_pending" : "setup_pending";
      std::string token = new_token();
      sessions[token] = state;
      return ok({{"token", token}, {"state", state}, {"user", user()}});
    }
    if (path == "/api/v1/auth/pass" && post) {
      auto p = passes.find(fields["pass"]);
      if (p == passes.end()) return error(401, "bad_pass", "pase no válido o ya usado");
      passes.erase(p);
      std::string token = new_token();
      sessions[token] = "full";
      return ok({{"token", token}, {"user", user()}, {"device", 7}, {"external_ref", "caso-7"}});
    }
    const bool known = path == "/api/v1/auth/logout" || path == "/api/v1/auth/totp/setup" ||
                       path == "/api/v1/auth/totp/enable" || path == "/api/v1/auth/totp/verify" ||
                       path == "/api/v1/auth/me" || path == "/api/v1/devices";
    if (!known) return error(404, "not_found", "no existe");
    std::string auth(req[http::field::authorization]);
    auto s = auth.starts_with("Bearer ") ? sessions.find(auth.substr(7)) : sessions.end();
    if (s == sessions.end()) return error(401, "unauthorized", "sesión no válida");
    std::string& state = s->second;
    if (path == "/api/v1/auth/me" && get) return ok(session(state));
    if (path == "/api/v1/auth/logout" && post) {
      sessions.erase(s);
      return ok({{"ok", true}});
    }
    if (path == "/api/v1/auth/totp/setup" && post) {
      if (state != "setup_pending") return error(409, "totp_state", "no toca configurar el código");
      return ok({{"secret", account.secret},
                 {"uri", fmt::format("otpauth://totp/Tarvix:{}?secret={}&issuer=Tarvix",
                                     account.email, account.secret)}});
    }
    if ((path == "/api/v1/auth/totp/enable" || path == "/api/v1/auth/totp/verify") && post) {
      const bool enable = path.ends_with("enable");
      if (state != (enable ? "setup_pending" : "totp_pending"))
        return error(409, "totp_state", "no toca este paso");
      if (!code_ok(fields["code"])) return error(401, "invalid_code", "código incorrecto");
      if (enable) account.totp_enabled = true;
      state = "full";
      return ok(session(state));
    }
    if (path == "/api/v1/devices" && get) {
      if (state != "full") return error(403, "not_signed_in", "falta el segundo paso");
      return ok({{"devices", devices}});
    }
    return error(405, "bad_method", "método no admitido");
  }
};

template <class Stream>
asio::awaitable<void> hold(Stream& stream) {
  char byte[256];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(byte), tuple_awaitable);
    (void)n;
    if (ec) co_return;
  }
}

// Copies one direction of a passed-on connection until either side ends it.
template <class From, class To>
asio::awaitable<void> pump(From& from, To& to) {
  char chunk[16384];
  for (;;) {
    auto [ec, n] = co_await from.async_read_some(asio::buffer(chunk), tuple_awaitable);
    if (ec || n == 0) break;
    auto [wec, wn] = co_await asio::async_write(to, asio::buffer(chunk, n), tuple_awaitable);
    (void)wn;
    if (wec) break;
  }
  boost::system::error_code ignored;
  to.lowest_layer().shutdown(tcp::socket::shutdown_both, ignored);
}

// Hands a signalling request, and everything after it on the connection, to the backend.
template <class Stream>
asio::awaitable<void> pass_on(ApiServer& server, Stream& stream,
                              http::request<http::string_body> req, beast::flat_buffer& buffer) {
  tcp::socket backend(server.io);
  auto [cec] = co_await backend.async_connect(
      tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.ws_backend), tuple_awaitable);
  if (cec) co_return;
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(backend, req, tuple_awaitable);
  (void)wn;
  if (wec) co_return;
  if (buffer.size() > 0) {
    auto [bec, bn] = co_await asio::async_write(backend, buffer.data(), tuple_awaitable);
    (void)bn;
    if (bec) co_return;
    buffer.consume(buffer.size());
  }
  // Both directions at once, and both over before the sockets go: each direction's end shuts
  // the other side down, so the second one ends soon after the first.
  using namespace asio::experimental::awaitable_operators;
  co_await (pump(stream, backend) && pump(backend, stream));
}

template <class Stream>
asio::awaitable<void> serve_http(ApiServer& server, Stream& stream) {
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(1 << 20);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable);
    (void)n;
    if (ec) co_return;
    auto req = parser.release();
    const std::string path(req.target());
    if (server.ws_backend != 0 && path.starts_with("/api/v1/ws/")) {
      co_await pass_on(server, stream, std::move(req), buffer);
      co_return;
    }
    server.requests.push_back({{"method", std::string(req.method_string())},
                               {"path", path},
                               {"body", req.body()},
                               {"user_agent", std::string(req[http::field::user_agent])},
                               {"authorization", std::string(req[http::field::authorization])},
                               {"content_type", std::string(req[http::field::content_type])}});
    Reply reply;
    if (auto r = server.rules.find(path); r != server.rules.end()) {
      const Rule rule = r->second;
      if (rule.mode == "hang") {
        co_await hold(stream);
        co_return;
      }
      if (rule.mode == "close") co_return;
      if (rule.mode == "broken") {
        std::string raw = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: "
            "{}\r\n\r\n{}",
            rule.size, rule.body);
        co_await asio::async_write(stream, asio::buffer(raw), tuple_awaitable);
        co_return;
      }
      if (rule.mode == "redirect") {
        reply = Reply(302, "", "text/plain", rule.location);
      } else if (rule.mode == "big") {
        std::string body = server.session("full").dump();
        if (body.size() < rule.size) body.append(rule.size - body.size(), ' ');
        reply = Reply(200, std::move(body));
      } else {
        reply = Reply(rule.status, rule.body, rule.content_type);
      }
    } else {
      reply = server.handle(req);
    }
    http::response<http::string_body> response{static_cast<http::status>(reply.status),
                                               req.version()};
    response.set(http::field::content_type, reply.content_type);
    if (!reply.location.empty()) response.set(http::field::location, reply.location);
    response.body() = std::move(reply.body);
    response.keep_alive(req.keep_alive());
    response.prepare_payload();
    auto [wec, wn] = co_await http::async_write(stream, response, tuple_awaitable);
    (void)wn;
    if (wec || !req.keep_alive()) co_return;
  }
}

asio::awaitable<void> serve_tcp(ApiServer& server, asio::ssl::context* tls, tcp::socket socket) {
  if (!tls) {
    co_await serve_http(server, socket);
    co_return;
  }
  asio::ssl::stream<tcp::socket> stream(std::move(socket), *tls);
  auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, tuple_awaitable);
  if (ec) co_return;
  co_await serve_http(server, stream);
  boost::system::error_code ignored;
  stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> accept_loop(ApiServer& server, asio::ssl::context* tls,
                                  tcp::acceptor& acceptor, bool hang) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(tuple_awaitable);
    if (ec) co_return;
    if (hang) {
      asio::co_spawn(
          server.io,
          [s = std::move(socket)]() mutable -> asio::awaitable<void> { co_await hold(s); },
          asio::detached);
    } else {
      asio::co_spawn(server.io, serve_tcp(server, tls, std::move(socket)), asio::detached);
    }
  }
}

Json command(ApiServer& server, const nlohmann::json& c) {
  const std::string name = c.value("c", "");
  if (name == "script") {
    Rule rule;
    rule.mode = c.value("mode", "status");
    rule.status = c.value("status", 200u);
    rule.body = c.value("body", "");
    // Bytes that are not UTF-8 travel in hex.
    const std::string hex = c.value("body_hex", "");
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
      rule.body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    rule.content_type = c.value("content_type", "application/json");
    rule.location = c.value("location", "");
    rule.size = c.value("size", std::uint64_t{0});
    server.rules[c.value("path", "")] = rule;
  } else if (name == "clear") {
    server.rules.clear();
  } else if (name == "file") {
    server.files[c.value("path", "")] = c.value("size", std::uint64_t{0});
  } else if (name == "requests") {
    return Json{{"e", "ok"}, {"requests", server.requests}};
  } else if (name == "devices") {
    if (!c.contains("devices") || !c["devices"].is_array())
      return Json{{"e", "error"}, {"message", "falta la lista devices"}};
    server.devices = Json::parse(c["devices"].dump());
  } else if (name == "expire") {
    if (c.contains("token"))
      server.sessions.erase(c.value("token", ""));
    else
      server.sessions.clear();
  } else {
    return Json{{"e", "error"}, {"message", fmt::format("orden desconocida: {}", name)}};
  }
  return Json{{"e", "ok"}};
}

asio::awaitable<void> control_client(ApiServer& server, tcp::socket socket) {
  asio::streambuf buffer;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(socket, buffer, '\n', tuple_awaitable);
    if (ec) co_return;
    std::string line(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + n);
    buffer.consume(n);
    auto c = nlohmann::json::parse(line, nullptr, false);
    Json answer =
        c.is_object() ? command(server, c) : Json{{"e", "error"}, {"message", "no es JSON"}};
    std::string out = answer.dump() + "\n";
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(out), tuple_awaitable);
    (void)wn;
    if (wec) co_return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  ApiServer server;
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;
  std::vector<std::string> hang_listen;
  std::optional<std::string> cert, key, ports_file;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "tarvix_apiserver: falta el valor de " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen")
      listen = value();
    else if (a == "--port")
      port = static_cast<std::uint16_t>(std::stoul(value()));
    else if (a == "--hang-listen")
      hang_listen.push_back(value());
    else if (a == "--cert")
      cert = value();
    else if (a == "--key")
      key = value();
    else if (a == "--ports-file")
      ports_file = value();
    else if (a == "--email")
      server.account.email = value();
    else if (a == "--password")
      server.account.password = value();
    else if (a == "--totp-secret")
      server.account.secret = value();
    else if (a == "--name")
      server.account.name = value();
    else if (a == "--org")
      server.account.org = value();
    else if (a == "--totp-enabled")
      server.account.totp_enabled = true;
    else if (a == "--pass")
      server.passes[value()] = "7";
    else if (a == "--token")
      server.fixed_token = value();
    else if (a == "--ws-backend")
      server.ws_backend = static_cast<std::uint16_t>(std::stoul(value()));
    else {
      std::cerr << "tarvix_apiserver: opción desconocida: " << a << "\n";
      return 2;
    }
  }
  try {
    std::optional<asio::ssl::context> tls;
    if (cert && key) {
      tls.emplace(asio::ssl::context::tls_server);
      tls->use_certificate_chain_file(*cert);
      tls->use_private_key_file(*key, asio::ssl::context::pem);
    }
    tcp::acceptor main_acceptor(server.io, tcp::endpoint(asio::ip::make_address(listen), port));
    port = main_acceptor.local_endpoint().port();
    std::vector<std::unique_ptr<tcp::acceptor>> hangs;
    for (const auto& h : hang_listen)
      hangs.push_back(std::make_unique<tcp::acceptor>(
          server.io, tcp::endpoint(asio::ip::make_address(h), port)));
    tcp::acceptor control(server.io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    asio::co_spawn(server.io, accept_loop(server, tls ? &*tls : nullptr, main_acceptor, false),
                   asio::detached);
    for (auto& h : hangs)
      asio::co_spawn(server.io, accept_loop(server, nullptr, *h, true), asio::detached);
    asio::co_spawn(
        server.io,
        [&]() -> asio::awaitable<void> {
          for (;;) {
            auto [ec, socket] = co_await control.async_accept(tuple_awaitable);
            if (ec) co_return;
            asio::co_spawn(server.io, control_client(server, std::move(socket)), asio::detached);
          }
        },
        asio::detached);
    std::string ports = fmt::format("{} {}\n", port, control.local_endpoint().port());
    if (ports_file) {
      if (auto written = tarvix::core::write_via_tmp(*ports_file, ports); !written) {
        std::cerr << written.error() << "\n";
        return 1;
      }
    }
    std::cout << ports << std::flush;
    server.io.run();
  } catch (const std::exception& e) {
    std::cerr << "tarvix_apiserver: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
