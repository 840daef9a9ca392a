// A small process for the runtime tests: makes OpenSSL ready as the program does, keeps a few
// threads busy with TLS contexts, randomness and digests, and returns from main under them, as
// the program does while "enlace" may still be closing a TLS link.
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <chrono>
#include <thread>

#include "core/net/runtime.hpp"

int main() {
  tarvix::core::install_crypto_provider();
  for (int i = 0; i < 4; ++i) {
    std::thread([] {
      unsigned char bytes[4096], digest[EVP_MAX_MD_SIZE];
      unsigned int length = 0;
      for (;;) {
        SSL_CTX* context = SSL_CTX_new(TLS_client_method());
        RAND_bytes(bytes, sizeof bytes);
        EVP_Digest(bytes, sizeof bytes, digest, &length, EVP_sha256(), nullptr);
        SSL_CTX_free(context);
      }
    }).detach();
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return 0;
}
