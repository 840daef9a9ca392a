// The signalling server for tests: device and viewer WebSocket links over TLS, with a control
// channel through which a test watches what happens and scripts the server's behaviour.
//
// Control channel: one JSON object per line over TCP on 127.0.0.1. The server writes events
// ({"e": ...}); the test writes commands ({"c": ...}), each answered by {"e":"ok"} or
// {"e":"error","message":...} in order with the events. See README.md beside this file.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarvix::testserver {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

struct Config {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;
  // Further addresses on the same port that accept TCP and never answer.
  std::vector<std::string> hang_listen;
  std::optional<std::filesystem::path> cert, key;   // TLS when both are given
  std::optional<std::filesystem::path> ports_file;  // "PORT CONTROL_PORT\n"
  std::set<std::string> tokens;                     // bearer tokens of the viewer link
};

class Connection;

// What the server does with a link's message, by its "t" tag. Adding a message is adding an
// entry to one of these tables.
using Handler = std::function<void(Connection&, std::string_view text)>;

// Behaviour that the control channel changes for connections that come later.
struct Script {
  std::string upgrade = "accept";  // "accept", "refuse" (with `status`) or "hang"
  unsigned status = 503;
  bool tls_hang = false;                // accept TCP, never run TLS
  unsigned delay_ms = 0;                // before answering an upgrade
  bool device_flow = true;              // challenge, proof and welcome on the device link
  bool read = true;                     // read frames of new links (false: never answers Pings)
  std::uint32_t tarvix_id = 123456789;  // the number that "welcome" gives a device
};

class Server {
 public:
  explicit Server(Config config);
  ~Server();
  // Binds, writes the ports file and serves until the process ends.
  int run();

  void emit(Json event);
  Script& script() { return script_; }
  const Config& config() const { return config_; }
  asio::io_context& io() { return io_; }
  std::map<std::string, Handler>& device_handlers() { return device_handlers_; }
  std::map<std::string, Handler>& viewer_handlers() { return viewer_handlers_; }
  int add_connection(std::shared_ptr<Connection> c);
  void remove_connection(int id);
  std::shared_ptr<Connection> connection(int id);

 private:
  friend struct ControlClient;
  Json command(const nlohmann::json& c);

  Config config_;
  asio::io_context io_{1};
  std::optional<asio::ssl::context> tls_;
  Script script_;
  std::map<std::string, Handler> device_handlers_, viewer_handlers_;
  std::map<int, std::shared_ptr<Connection>> connections_;
  int next_id_ = 1;
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> controls_;
};

// One accepted WebSocket link, seen by handlers and commands.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void send_text(std::string text) = 0;
  virtual void send_binary() = 0;
  virtual void send_ping() = 0;
  virtual void send_close() = 0;
  virtual void drop() = 0;     // TCP ended (FIN) without a Close frame
  virtual void reset() = 0;    // TCP reset (RST)
  virtual void silence() = 0;  // stop reading: no more Pongs, no more texts
  int id = 0;
  std::string kind;  // "device" or "viewer"
  // Per-link state of the message handlers.
  std::string nonce, public_key;
};

// Registers the device-link messages (hello, prove) on the server.
void add_device_messages(Server& server);

}  // namespace tarvix::testserver
