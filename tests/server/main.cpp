// tarvix_server: the signalling server that the tests start. Options:
//   --listen ADDR        address of the links (127.0.0.1)
//   --port N             their port (0: any free one)
//   --hang-listen ADDR   another address on the same port that accepts TCP and never answers
//   --cert F --key F     TLS certificate chain and key (without them: plain WebSocket)
//   --ports-file F       where "PORT CONTROL_PORT" is written once listening
//   --token T            a bearer token that the viewer link accepts (repeatable), either
//                        "TOKEN" or "TOKEN:UID:NAME:ORG[:ORG_ID]" (the technician it stands for)
//   --server-seed HEX    the Ed25519 seed that signs tickets (else a new one)
//   --server-kid N       its key number in tickets (1)
//   --turn-secret S      coturn's REST shared secret for the relay credentials
//   --turn-relay HOST    the relay host given with them (127.0.0.1); --turn-url is the same
#include <fmt/format.h>

#include <iostream>
#include <string>

#include "tests/server/server.hpp"

int main(int argc, char** argv) try {
  tarvix::testserver::Config config;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "tarvix_server: falta el valor de " << a << "\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen")
      config.listen = value();
    else if (a == "--port")
      config.port = static_cast<std::uint16_t>(std::stoul(value()));
    else if (a == "--hang-listen")
      config.hang_listen.push_back(value());
    else if (a == "--cert")
      config.cert = value();
    else if (a == "--key")
      config.key = value();
    else if (a == "--ports-file")
      config.ports_file = value();
    else if (a == "--token")
      config.accounts.insert(tarvix::testserver::parse_token_option(value()));
    else if (a == "--server-seed")
      config.seed_hex = value();
    else if (a == "--server-kid")
      config.kid = static_cast<std::uint32_t>(std::stoul(value()));
    else if (a == "--turn-secret")
      config.turn_secret = value();
    else if (a == "--turn-relay" || a == "--turn-url")
      config.turn_relay = value();
    else {
      std::cerr << "tarvix_server: opción desconocida: " << a << "\n";
      return 2;
    }
  }
  tarvix::testserver::Server server(std::move(config));
  return server.run();
} catch (const std::exception& e) {
  std::cerr << "tarvix_server: " << e.what() << "\n";
  return 1;
}
