/*
 * Obtains reference values by running the openssl program, independently of the code under test.
 * Each operation writes its input to files in its own TempDir, names them in the arguments, and
 * reads the result from an output file or from captured output. Ed25519 seeds are wrapped as DER
 * first, since openssl takes key files and not bare seeds.
 */
#include "tests/support/signal_openssl.hpp"

#include <fstream>
#include <stdexcept>

#include "tests/support/child.hpp"

namespace tarvix::testing {
namespace {

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  // Binary mode keeps the bytes exact, and the stream is closed on return, so openssl finds the
  // whole file.
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string as_string(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

std::vector<std::uint8_t> as_bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

std::string run_openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = run(argv);
  // Throwing keeps a failed command from passing off empty output as a reference value.
  if (r.status != 0) throw std::runtime_error("openssl failed");
  return r.out;
}

// PKCS#8 DER of an Ed25519 seed: a fixed prefix and the 32 bytes.
std::string private_der(const std::vector<std::uint8_t>& seed) {
  // The prefix has its lengths built in, so a seed of any size but 32 gives malformed DER.
  return as_string(from_hex("302e020100300506032b657004220420")) + as_string(seed);
}

}  // namespace

std::vector<std::uint8_t> from_hex(std::string_view hex) {
  std::vector<std::uint8_t> out;
  // Setting bit 0x20 folds upper case to lower: 'F' becomes 'f', giving 15. Characters are not
  // validated.
  auto val = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  // An odd last digit is ignored: "abc" yields the single byte 0xab.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(val(hex[i]) * 16 + val(hex[i + 1])));
  return out;
}

std::string to_hex(const std::uint8_t* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(digits[data[i] >> 4]);
    out.push_back(digits[data[i] & 15]);
  }
  return out;
}

std::vector<std::uint8_t> openssl_ed25519_sign(const std::vector<std::uint8_t>& seed,
                                               std::string_view message) {
  TempDir dir;
  write_bytes(dir / "key.der", private_der(seed));
  write_bytes(dir / "msg", message);
  // With -rawin openssl takes the message itself and not a digest of it, as plain Ed25519
  // requires.
  run_openssl({"pkeyutl", "-sign", "-rawin", "-keyform", "DER", "-inkey",
               (dir / "key.der").string(), "-in", (dir / "msg").string(), "-out",
               (dir / "sig").string()});
  return as_bytes(read_file(dir / "sig"));
}

std::vector<std::uint8_t> openssl_ed25519_public(const std::vector<std::uint8_t>& seed) {
  TempDir dir;
  write_bytes(dir / "key.der", private_der(seed));
  run_openssl({"pkey", "-inform", "DER", "-in", (dir / "key.der").string(), "-pubout", "-outform",
               "DER", "-out", (dir / "pub.der").string()});
  std::string der = read_file(dir / "pub.der");
  // The DER form ends with the raw key, so its last 32 bytes are the key.
  return as_bytes(der.substr(der.size() - 32));
}

std::vector<std::uint8_t> openssl_digest(std::string_view algo, std::string_view message) {
  TempDir dir;
  write_bytes(dir / "msg", message);
  std::string out = run_openssl({"dgst", "-" + std::string(algo), "-binary", "-out",
                                 (dir / "d").string(), (dir / "msg").string()});
  return as_bytes(read_file(dir / "d"));
}

std::vector<std::uint8_t> openssl_hmac_sha256(const std::vector<std::uint8_t>& key,
                                              std::string_view message) {
  TempDir dir;
  write_bytes(dir / "msg", message);
  // The key is passed in hex because an argument cannot carry zero bytes.
  run_openssl({"dgst", "-sha256", "-mac", "HMAC", "-macopt", "hexkey:" + to_hex(key), "-binary",
               "-out", (dir / "d").string(), (dir / "msg").string()});
  return as_bytes(read_file(dir / "d"));
}

std::string openssl_base64url(std::string_view bytes) {
  TempDir dir;
  write_bytes(dir / "in", bytes);
  // -A keeps the output on one line however long the input is.
  std::string out = run_openssl({"base64", "-A", "-in", (dir / "in").string()});
  std::string url;
  for (char c : out) {
    if (c == '=' || c == '\n') continue;
    // The bytes fb ff encode as "+/8=" and come out as "-_8".
    url.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  return url;
}

}  // namespace tarvix::testing
