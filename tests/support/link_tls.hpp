// Throw-away TLS certificates for tests, made with the openssl command line: a CA and a
// server certificate signed by it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvix::testing {

struct TestCertificates {
  std::filesystem::path ca_cert, ca_key;          // PEM
  std::filesystem::path server_cert, server_key;  // PEM; the chain file holds the server cert
};

// A new CA and a server certificate for the names (DNS names and IP addresses) in `folder`.
std::expected<TestCertificates, std::string> make_test_certificates(
    const std::filesystem::path& folder,
    const std::vector<std::string>& names = {"localhost", "127.0.0.1"});

// The process's trusted test CA (localhost and 127.0.0.1): made on the first call in a
// scratch folder that lives until the process ends, and trusted by pointing SSL_CERT_FILE at
// its CA. Call it before the first TLS connection of the process: the TLS client reads the
// store once.
const TestCertificates& trusted_test_certificates();

}  // namespace tarvix::testing
