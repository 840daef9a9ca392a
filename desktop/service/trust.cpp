/*
 * Verifies a program file's signature, compares the signer's key with the publisher's and words
 * the result for people. program_signer does the verification, and check_publisher builds on it;
 * signer_line takes a signer already obtained. The decision rests on the key, while names serve
 * only for messages. The overloads without a publisher use the one set by the build.
 */
#include "desktop/service/trust.hpp"

#include <fmt/format.h>

#include "os/utf.hpp"

// The build's publisher: set by the build (its name, and its public key in hexadecimal).
#ifndef TARVIX_PUBLISHER_NAME
#define TARVIX_PUBLISHER_NAME "Tarvix"
#endif
#ifndef TARVIX_PUBLISHER_KEY
#define TARVIX_PUBLISHER_KEY ""
#endif

namespace tarvix::desktop::service {
namespace {

Publisher build_publisher() {
  Publisher p{TARVIX_PUBLISHER_NAME, {}};
  std::string_view hex = TARVIX_PUBLISHER_KEY;
  // Without a key (a build that nobody signs) no program passes: the key stays all zeros,
  // which no signature verifies against.
  if (hex.size() != 64) return p;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Each pair of hexadecimal digits makes one byte, high digit first: "a3" gives 10 * 16 + 3 =
  // 163.
  for (std::size_t i = 0; i < 32; ++i) {
    int hi = digit(hex[2 * i]), lo = digit(hex[2 * i + 1]);
    // One bad digit discards the bytes decoded so far, so a half-read key is never used.
    if (hi < 0 || lo < 0) return Publisher{p.name, {}};
    p.key[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return p;
}

// Text is valid when replacing its invalid sequences changes nothing.
bool valid_utf8(std::string_view text) {
  return os::replace_invalid_utf8(text) == text;
}

// The first four bytes as eight digits: 1, 171, 0, 255 give "01ab00ff". It is for reading only;
// comparisons use the whole key.
std::string key_fingerprint(const os::PublisherKey& key) {
  std::string out;
  for (std::size_t i = 0; i < 4; ++i) out += fmt::format("{:02x}", key[i]);
  return out;
}

}  // namespace

const Publisher& expected_publisher() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers.
  static const Publisher publisher = build_publisher();
  return publisher;
}

std::expected<os::ProgramSigner, std::string> program_signer(const std::filesystem::path& file) {
  auto signer = os::verify_program_signature(file);
  if (!signer) {
    if (signer.error() == os::kTrustNoSignature)
      return std::unexpected(std::string("no está firmado"));
    return std::unexpected(fmt::format("su firma no vale (0x{:08X})", signer.error()));
  }
  // The name ends up in messages, so a signer whose name is empty or not valid UTF-8 is refused
  // even though the signature verified.
  if (signer->name.empty() || !valid_utf8(signer->name))
    return std::unexpected(std::string("la firma es buena, pero no se puede leer de quién es"));
  return std::move(*signer);
}

std::expected<void, std::string> check_publisher(const std::filesystem::path& file,
                                                 const Publisher& expected) {
  auto signer = program_signer(file);
  if (!signer) return std::unexpected(fmt::format("{}: {}", file.string(), signer.error()));
  // A build without its publisher's key trusts nobody.
  bool no_key = expected.key == os::PublisherKey{};
  if (!no_key && signer->key == expected.key) return {};
  std::string who = signer->name;
  // With the same name and another key, the plain message would say that the file is signed by X
  // and not by X; the fingerprint shows the difference.
  if (who == expected.name)
    who += fmt::format(", con otra clave ({})", key_fingerprint(signer->key));
  return std::unexpected(
      fmt::format("{} está firmado por «{}», no por {}", file.string(), who, expected.name));
}

std::expected<void, std::string> check_publisher(const std::filesystem::path& file) {
  return check_publisher(file, expected_publisher());
}

std::string signer_line(const std::filesystem::path& file, const os::ProgramSigner& signer,
                        const Publisher& expected) {
  // The signer's name is printed only when the key matches; otherwise the line leaves it out and
  // shows the fingerprint.
  if (expected.key != os::PublisherKey{} && signer.key == expected.key)
    return fmt::format("{}: firmado por «{}»", file.string(), signer.name);
  return fmt::format("{}: firmado por un editor desconocido (clave {})", file.string(),
                     key_fingerprint(signer.key));
}

std::string signer_line(const std::filesystem::path& file, const os::ProgramSigner& signer) {
  return signer_line(file, signer, expected_publisher());
}

}  // namespace tarvix::desktop::service
