// The device link's conversation: hello, challenge, prove (the device proof), welcome.
#include <ctime>

#include "proto/base64.hpp"
#include "proto/crypto.hpp"
#include "proto/signal.hpp"
#include "proto/signed.hpp"
#include "tests/server/server.hpp"

namespace tarvix::testserver {
namespace {

namespace to_device = proto::server_to_device;
namespace from_device = proto::device_to_server;

std::uint64_t unix_now() {
  return static_cast<std::uint64_t>(std::time(nullptr));
}

template <class Message>
const Message* read_as(std::string_view text, proto::DeviceToServer& storage) {
  auto read = proto::deserialize_device_to_server(text);
  if (!read) return nullptr;
  storage = std::move(*read);
  return std::get_if<Message>(&storage);
}

void send(Connection& link, proto::ServerToDevice message) {
  link.send_text(proto::serialize_server_to_device(message));
}

}  // namespace

void add_device_messages(Server& server) {
  auto& table = server.device_handlers();
  table["hello"] = [&server](Connection& link, std::string_view text) {
    proto::DeviceToServer storage;
    auto* hello = read_as<from_device::Hello>(text, storage);
    if (!server.script().device_flow || !hello) return;
    link.public_key = hello->public_key;
    std::vector<std::uint8_t> nonce(32);
    proto::random_bytes(nonce);
    link.nonce = proto::base64url_encode(nonce);
    send(link, to_device::Challenge{link.nonce, unix_now()});
  };
  table["prove"] = [&server](Connection& link, std::string_view text) {
    proto::DeviceToServer storage;
    auto* prove = read_as<from_device::Prove>(text, storage);
    if (!server.script().device_flow || !prove) return;
    auto key = proto::parse_public_key(link.public_key);
    if (link.nonce.empty() || !key ||
        !proto::verify_signed_text(*key, proto::device_proof_message(link.nonce, *key),
                                   prove->signature)) {
      server.emit({{"e", "bad_proof"}, {"id", link.id}});
      send(link, to_device::Error{"bad_proof", "prueba no válida"});
      link.send_close();
      return;
    }
    to_device::Welcome welcome;
    welcome.tarvix_id = server.script().tarvix_id;
    welcome.ice = proto::Ice{"127.0.0.1", "prueba", "clave", unix_now() + 3600};
    welcome.latest_version = "0.1.14";
    welcome.min_version = "0.1.0";
    send(link, welcome);
    server.emit({{"e", "welcome"}, {"id", link.id}, {"public_key", link.public_key}});
  };
}

}  // namespace tarvix::testserver
