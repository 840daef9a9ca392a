/*
 * Makes a short-lived certificate authority and a server certificate by running the openssl
 * program. make_test_certificates needs three runs in order, the last of which signs with the CA
 * and the request that the first two wrote. The first run to fail ends the work, with its output
 * as the error. trusted_test_certificates does this once per process and exports the CA through
 * SSL_CERT_FILE.
 */
#include "tests/support/link_tls.hpp"

#include <arpa/inet.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>

#include "core/net/runtime.hpp"
#include "tests/support/child.hpp"

namespace tarvix::testing {
namespace {

// inet_pton does the parsing; 16 bytes hold an IPv6 address, the larger of the two forms.
bool is_ip(const std::string& name) {
  unsigned char buf[16];
  return inet_pton(AF_INET, name.c_str(), buf) == 1 || inet_pton(AF_INET6, name.c_str(), buf) == 1;
}

std::expected<void, std::string> openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = run(argv, std::chrono::seconds(30));
  if (r.status != 0) return std::unexpected("openssl " + args.front() + " falló: " + r.out);
  return {};
}

}  // namespace

std::expected<TestCertificates, std::string> make_test_certificates(
    const std::filesystem::path& folder, const std::vector<std::string>& names) {
  TestCertificates c{folder / "ca.pem", folder / "ca.key", folder / "server.pem",
                     folder / "server.key"};
  std::string san = "subjectAltName=";
  for (std::size_t i = 0; i < names.size(); ++i)
    san += (i ? "," : "") + std::string(is_ip(names[i]) ? "IP:" : "DNS:") + names[i];
  auto ext = folder / "server.ext";
  {
    // The block closes the stream, so the extensions are in the file before openssl reads it.
    std::ofstream f(ext);
    f << san << "\nbasicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
      << "extendedKeyUsage=serverAuth\n";
  }
  auto csr = (folder / "server.csr").string();
  if (auto r =
          openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-keyout", c.ca_key.string(), "-out", c.ca_cert.string(), "-days", "3", "-subj",
                   "/CN=Tarvix prueba CA", "-addext", "basicConstraints=critical,CA:TRUE",
                   "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
      !r)
    return std::unexpected(r.error());
  if (auto r = openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", c.server_key.string(), "-out", csr, "-subj",
                        "/CN=" + (names.empty() ? std::string("localhost") : names.front())});
      !r)
    return std::unexpected(r.error());
  // The extensions come from the file because `x509 -req` does not by default copy those of the
  // request. The serial falls between 1000 and 1000000999.
  if (auto r = openssl({"x509", "-req", "-in", csr, "-CA", c.ca_cert.string(), "-CAkey",
                        c.ca_key.string(), "-set_serial",
                        std::to_string(std::random_device{}() % 1000000000u + 1000u), "-days", "3",
                        "-extfile", ext.string(), "-out", c.server_cert.string()});
      !r)
    return std::unexpected(r.error());
  return c;
}

const TestCertificates& trusted_test_certificates() {
  // As the program does first of all: the tests that use these certificates end with TLS
  // links still closing on "enlace".
  core::install_crypto_provider();
  static TempDir folder;
  // A throw leaves the static uninitialised, so the next call tries again.
  static const TestCertificates certs = [] {
    auto made = make_test_certificates(folder.path());
    if (!made) throw std::runtime_error(made.error());
    setenv("SSL_CERT_FILE", made->ca_cert.c_str(), 1);
    return *made;
  }();
  return certs;
}

}  // namespace tarvix::testing
