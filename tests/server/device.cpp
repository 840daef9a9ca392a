// The device link's conversation: hello, challenge, prove (the device proof), welcome.
#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <ctime>

#include "tests/server/server.hpp"
#include "tests/support/link_proof.hpp"

namespace tarvix::testserver {

using testing::base64url_encode;
using testing::verify_device_proof;

void add_device_messages(Server& server) {
  auto& table = server.device_handlers();
  table["hello"] = [&server](Connection& link, const nlohmann::json& m) {
    if (!server.script().device_flow) return;
    link.public_key = m.value("public_key", "");
    unsigned char bytes[32];
    RAND_bytes(bytes, sizeof bytes);
    link.nonce = base64url_encode(std::string_view(reinterpret_cast<char*>(bytes), sizeof bytes));
    Json challenge{{"t", "challenge"},
                   {"nonce", link.nonce},
                   {"server_time", static_cast<std::uint64_t>(std::time(nullptr))}};
    link.send_text(challenge.dump());
  };
  table["prove"] = [&server](Connection& link, const nlohmann::json& m) {
    if (!server.script().device_flow) return;
    if (link.nonce.empty() ||
        !verify_device_proof(link.public_key, link.nonce, m.value("signature", ""))) {
      server.emit({{"e", "bad_proof"}, {"id", link.id}});
      link.send_text(
          Json{{"t", "error"}, {"code", "bad_proof"}, {"message", "prueba no válida"}}.dump());
      link.send_close();
      return;
    }
    Json welcome{{"t", "welcome"},
                 {"tarvix_id", 123456789},
                 {"ice",
                  {{"relay", "127.0.0.1"},
                   {"username", "prueba"},
                   {"password", "clave"},
                   {"expires", static_cast<std::uint64_t>(std::time(nullptr)) + 3600}}},
                 {"latest_version", "0.1.14"},
                 {"min_version", "0.1.0"},
                 {"download_url", ""}};
    link.send_text(welcome.dump());
    server.emit({{"e", "welcome"}, {"id", link.id}, {"public_key", link.public_key}});
  };
}

}  // namespace tarvix::testserver
