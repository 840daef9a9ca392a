/*
 * Runs coturn's turnserver as a child process and makes what its clients need: a self-signed
 * certificate and credentials that expire. The constructor turns the options into a command line,
 * starts it and watches the log until the server is up or has exited. Credentials are computed
 * here from the secret that the server was started with, so the two agree without exchanging a
 * message. When the server does not come up, ready() returns false.
 */
#include "tests/support/net_coturn.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdlib>
#include <ctime>
#include <memory>

#include <fmt/format.h>

#include "core/net/runtime.hpp"

namespace tarvix::testing {

TestCertificate TestCertificate::make(const std::filesystem::path& dir,
                                      const std::vector<std::string>& names) {
  TestCertificate c{dir / "relay.crt", dir / "relay.key"};
  std::string san = "subjectAltName=";
  for (std::size_t i = 0; i < names.size(); ++i) {
    bool ip = names[i].find_first_not_of("0123456789.:") == std::string::npos;
    san += fmt::format("{}{}:{}", i ? "," : "", ip ? "IP" : "DNS", names[i]);
  }
  // CA:TRUE lets the certificate act as its own trust anchor. The list needs at least one name,
  // because at(0) throws on an empty one.
  run({"openssl",
       "req",
       "-x509",
       "-newkey",
       "ec",
       "-pkeyopt",
       "ec_paramgen_curve:prime256v1",
       "-nodes",
       "-keyout",
       c.key.string(),
       "-out",
       c.cert.string(),
       "-days",
       "2",
       "-subj",
       "/CN=" + names.at(0),
       "-addext",
       san,
       "-addext",
       "basicConstraints=critical,CA:TRUE"});
  return c;
}

const TestCertificate& trusted_test_certificate() {
  // As the program does first of all: the tests that use these certificates end with TLS
  // links still closing on "enlace".
  core::install_crypto_provider();
  static TempDir dir;
  // Sets the same variable as trusted_test_certificates, so in a process that calls both, the
  // later first call decides its value.
  static const TestCertificate cert = [] {
    auto c = TestCertificate::make(
        dir.path(), {"relay.test", "127.0.0.1", "203.0.113.1", "198.51.100.1", "192.0.2.1"});
    ::setenv("SSL_CERT_FILE", c.cert.c_str(), 1);
    return c;
  }();
  return cert;
}

std::pair<std::string, std::string> rest_credentials(const std::string& secret,
                                                     const std::string& name,
                                                     std::int64_t expiry_unix) {
  // Expiry 1700000000 and name "equipo" give "1700000000:equipo". The MAC covers that whole text,
  // so a changed expiry no longer fits the password.
  std::string user = fmt::format("{}:{}", expiry_unix, name);
  unsigned char mac[20];
  unsigned int len = 20;
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(user.data()), user.size(), mac, &len);
  // 20 bytes encode to 28 characters, and EVP_EncodeBlock adds the closing NUL that the string
  // conversion below relies on.
  unsigned char b64[64] = {};
  EVP_EncodeBlock(b64, mac, 20);
  return {user, reinterpret_cast<char*>(b64)};
}

Coturn::Coturn(CoturnOptions options) : options_(std::move(options)) {
  std::vector<std::string> argv = {"turnserver",
                                   "-n",
                                   "--listening-ip=" + options_.listening_ip,
                                   fmt::format("--listening-port={}", options_.udp_port),
                                   "--no-tcp",
                                   "--no-dtls",
                                   "--use-auth-secret",
                                   "--static-auth-secret=" + options_.secret,
                                   "--realm=" + options_.realm,
                                   "--no-cli",
                                   "--log-file=stdout",
                                   "--simple-log",
                                   "--relay-threads=1",
                                   fmt::format("--min-port={}", options_.min_port),
                                   fmt::format("--max-port={}", options_.max_port),
                                   "--pidfile=" + (dir_ / "turnserver.pid").string(),
                                   "--userdb=" + (dir_ / "turndb").string()};
  // TLS needs both the port and the certificate; with either missing, its listener stays off.
  if (options_.tls_port && options_.certificate) {
    argv.push_back(fmt::format("--tls-listening-port={}", *options_.tls_port));
    argv.push_back("--cert=" + options_.certificate->cert.string());
    argv.push_back("--pkey=" + options_.certificate->key.string());
  } else {
    argv.push_back("--no-tls");
  }
  if (options_.allow_loopback_peers) argv.push_back("--allow-loopback-peers");
  argv.insert(argv.end(), options_.extra.begin(), options_.extra.end());
  // Wrapped last, because exec puts its own words in front of the complete command.
  if (options_.ns) argv = options_.ns->exec(argv);
  Child::Options o;
  o.stdout_file = dir_ / "turnserver.log";
  o.stderr_file = dir_ / "turnserver.err";
  child_ = Child(argv, o);
  // Also stops waiting when the child exits, so a rejected option does not cost the full ten
  // seconds.
  ready_ = wait_until(
      [&] { return log().find("Total General servers") != std::string::npos || !child_.running(); },
      std::chrono::seconds(10));
  // The log line may come from a server that has exited since.
  ready_ = ready_ && child_.running();
  // The listeners are created right after that line.
  if (ready_) {
    struct timespec ts {
      0, 100000000
    };
    nanosleep(&ts, nullptr);
  }
}

Coturn::~Coturn() {
  child_.stop();
}

// The server logs to stdout, which the constructor sends to this file.
std::string Coturn::log() const {
  return read_file(dir_ / "turnserver.log");
}

std::pair<std::string, std::string> Coturn::credentials(const std::string& name) const {
  return rest_credentials(options_.secret, name,
                          static_cast<std::int64_t>(std::time(nullptr)) + 3600);
}

}  // namespace tarvix::testing
