// Signs a program file as its publisher, for the build and the tests:
//   tarvix_firmar KEY.pem NAME PROGRAM      signs PROGRAM in place as NAME with the key
//   tarvix_firmar --nueva-clave KEY.pem     makes a new key and prints its public key
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "os/program_signature.hpp"

namespace {

std::string hex(const tarvix::os::PublisherKey& key) {
  std::string out;
  for (auto b : key) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::expected<tarvix::os::PublisherKey, std::string> done;
  if (argc == 3 && std::string(argv[1]) == "--nueva-clave") {
    done = tarvix::os::make_signing_key(argv[2]);
  } else if (argc == 4) {
    done = tarvix::os::sign_program(argv[3], argv[2], argv[1]);
  } else {
    std::fputs("uso: tarvix_firmar CLAVE.pem NOMBRE PROGRAMA | --nueva-clave CLAVE.pem\n", stderr);
    return 2;
  }
  if (!done) {
    std::fprintf(stderr, "tarvix_firmar: %s\n", done.error().c_str());
    return 1;
  }
  std::printf("%s\n", hex(*done).c_str());
  return 0;
}
