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

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "proto/crypto.hpp"
#include "proto/signal.hpp"

namespace tarvix::testserver {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;

// The technician that a bearer token stands for.
struct Account {
  std::uint64_t uid = 1;
  std::string name = "Técnica de prueba";
  std::string org = "Soporte de prueba";
  std::uint64_t oid = 1;
};
// "TOKEN" or "TOKEN:UID:NAME:ORG[:OID]".
std::pair<std::string, Account> parse_token_option(const std::string& text);

struct Config {
  std::string listen = "127.0.0.1";
  std::uint16_t port = 0;
  // Further addresses on the same port that accept TCP and never answer.
  std::vector<std::string> hang_listen;
  std::optional<std::filesystem::path> cert, key;   // TLS when both are given
  std::optional<std::filesystem::path> ports_file;  // "PORT CONTROL_PORT\n"
  std::map<std::string, Account> accounts;          // bearer tokens of the viewer link
  std::string seed_hex;                             // the ticket key's Ed25519 seed (else new)
  std::uint32_t kid = 1;                            // its number in tickets
  std::string turn_secret;                          // coturn's REST shared secret
  std::string turn_relay = "127.0.0.1";             // relay host given with the credentials
};

class Connection;

// What the server does with a link's message, by its "t" tag. Adding a message is adding an
// entry to one of these tables.
using Handler = std::function<void(Connection&, std::string_view text)>;
// A control command: its JSON in, extra fields of the "ok" answer out (an "error" answer when
// it throws CommandError).
using Command = std::function<Json(const nlohmann::json&)>;
struct CommandError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Behaviour that the control channel changes for connections that come later.
struct Script {
  std::string upgrade = "accept";  // "accept", "refuse" (with `status`) or "hang"
  unsigned status = 503;
  bool tls_hang = false;    // accept TCP, never run TLS
  unsigned delay_ms = 0;    // before answering an upgrade
  bool device_flow = true;  // challenge, proof and welcome on the device link
  bool read = true;         // read frames of new links (false: never answers Pings)
};

// What the server keeps about devices, codes and legs across links.
struct Registry {
  // Device numbers by public key: a device keeps its number across links.
  std::map<std::string, std::uint32_t> numbers;
  std::uint32_t next_number = 123456789;
  // Enrolment codes registered through the control channel.
  struct Code {
    std::uint64_t org_id = 0;
    std::string org_name, group;
    std::string refuse;   // reason to refuse it with, when not empty
    std::string used_by;  // public key of the device it enrolled
  };
  std::map<std::string, Code> codes;
  std::map<std::string, std::uint64_t> enrolled;  // public key -> organisation id
  // The answer to "check_update"; none: no answer.
  std::optional<proto::server_to_device::Update> update =
      proto::server_to_device::Update{"stable", std::nullopt, std::nullopt};
  // What both welcomes announce.
  std::string latest_version = "0.1.14", min_version = "0.1.0", download_url;
  // Error that greets every later hello (code, message) instead of the challenge or welcome.
  std::optional<std::pair<std::string, std::string>> hello_error;
  // Downloads over the links' port: a GET of the path gets the file's bytes.
  std::map<std::string, std::filesystem::path> files;
  // Program versions whose device hellos go unanswered: such a device never registers.
  std::set<std::string> unanswered_versions;
};

class Server {
 public:
  explicit Server(Config config);
  ~Server();
  // Binds, writes the ports file and serves until the process ends.
  int run();

  void emit(Json event);
  Script& script() { return script_; }
  Registry& registry() { return registry_; }
  const proto::Ed25519Seed& ticket_seed() const { return seed_; }
  proto::Ed25519Public ticket_key() const { return proto::ed25519_public_of(seed_); }
  asio::io_context& io() { return io_; }
  std::map<std::string, Handler>& device_handlers() { return device_handlers_; }
  std::map<std::string, Handler>& viewer_handlers() { return viewer_handlers_; }
  std::map<std::string, Command>& commands() { return commands_; }
  Config& config() { return config_; }
  int add_connection(std::shared_ptr<Connection> c);
  void remove_connection(int id);
  std::shared_ptr<Connection> connection(int id);
  const std::map<int, std::shared_ptr<Connection>>& connections() const { return connections_; }
  // Runs `f` after `ms` milliseconds on the server's thread (at once, still later, for 0).
  void after(unsigned ms, std::function<void()> f);
  // Called when a link ends, after its "gone" event.
  std::vector<std::function<void(Connection&)>>& on_gone() { return on_gone_; }

 private:
  friend struct ControlClient;
  Json command(const nlohmann::json& c);
  Json run_command(const nlohmann::json& c);

  Config config_;
  asio::io_context io_{1};
  std::optional<asio::ssl::context> tls_;
  Script script_;
  Registry registry_;
  proto::Ed25519Seed seed_{};
  std::map<std::string, Handler> device_handlers_, viewer_handlers_;
  std::map<std::string, Command> commands_;
  std::vector<std::function<void(Connection&)>> on_gone_;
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
  std::string nonce, public_key;  // device proof
  std::string token;              // viewer: the bearer token of the upgrade
  bool welcomed = false;
  std::uint32_t tarvix_id = 0;   // device: its number once welcomed
  std::string name;              // device: the name of its hello
  bool installed = false;        // device: from its hello
  std::uint32_t own_device = 0;  // viewer: the "device_id" of its hello
};

// Sends a message on a link and records it as a "sent" event {id, t, text}.
void send_message(Server& server, Connection& link, const proto::ServerToDevice& message);
void send_message(Server& server, Connection& link, const proto::ServerToViewer& message);

// Relay credentials for one user: coturn's REST scheme when a secret is set, else fixed ones.
proto::Ice relay_credentials(const Config& config, const std::string& user);
// The server's clock: Unix seconds plus the offset that the "clock" command sets.
std::uint64_t unix_now();

// Registers the device-link greeting (hello, prove), enrolment and update messages.
void add_device_messages(Server& server);
// Registers the viewer greeting, connect requests, legs and the peer relay on both links.
void add_session_messages(Server& server);

}  // namespace tarvix::testserver
