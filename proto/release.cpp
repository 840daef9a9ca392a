/*
 * Decides whether a signed release manifest may be used, and provides the version order and file
 * digest that go with it. A signed text is split, its payload read as JSON, its key number looked
 * up, and the signature verified before the remaining fields are judged. Whether the release suits
 * the running program is a separate question, asked afterwards with the returned manifest. Nothing
 * is kept between calls, and failures come back as values.
 */
#include "proto/release.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "proto/text.hpp"

namespace tarvix::proto {
namespace {

// One dotted part as a number; anything that is not [+]digits within 64 bits counts as 0.
std::uint64_t version_part(std::string_view part) {
  // White space goes first, then one plus sign: " +7" gives 7, while "+" alone and "++7" give 0.
  part = trim_white_space(part);
  if (part.starts_with('+')) part.remove_prefix(1);
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return 0;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently.
    // 18446744073709551615 still passes; with a last digit of 6 the limit drops to
    // 1844674407370955160, the value is one above it, and the part counts as 0.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

// The result has at least one element: "" gives {0}, "1." gives {1, 0} and "1.10" gives {1, 10}.
std::vector<std::uint64_t> version_parts(std::string_view text) {
  std::vector<std::uint64_t> parts;
  std::size_t pos = 0;
  while (true) {
    std::size_t dot = text.find('.', pos);
    parts.push_back(version_part(text.substr(pos, dot == text.npos ? text.npos : dot - pos)));
    if (dot == text.npos) return parts;
    pos = dot + 1;
  }
}

}  // namespace

std::expected<Manifest, std::string> read_manifest(std::string_view payload) {
  auto value = json::parse(payload);
  if (!value) return std::unexpected(std::move(value.error()));
  return wire::read_record<Manifest>(*value);
}

std::expected<Manifest, std::string> check_manifest(std::string_view text,
                                                    const std::vector<TrustedKey>& keys) {
  static const std::string malformed = "manifiesto mal formado";
  auto parts = split_signed_text(trim_white_space(text));
  if (!parts) return std::unexpected(malformed);
  auto manifest = read_manifest(std::string_view(
      reinterpret_cast<const char*>(parts->payload.data()), parts->payload.size()));
  if (!manifest) return std::unexpected(malformed);
  // The key number comes from the payload, so the payload has to be read before the signature can
  // be verified. Until then the number serves only to choose a key from the caller's list.
  const TrustedKey* key = find_key(keys, manifest->kid);
  if (!key) return std::unexpected("manifiesto firmado con una clave de versiones desconocida");
  // The signature covers the label followed directly by the payload bytes as received. Writing the
  // manifest out again as JSON could change those bytes and break verification.
  Bytes message(RELEASE_LABEL.begin(), RELEASE_LABEL.end());
  message.insert(message.end(), parts->payload.begin(), parts->payload.end());
  if (!ed25519_verify(key->key, message, parts->signature))
    return std::unexpected("la firma del manifiesto no es buena");
  if (manifest->v != 1 || manifest->product != "tarvix")
    return std::unexpected("manifiesto de una versión que este programa no entiende");
  if (!manifest_file_name_ok(manifest->file))
    return std::unexpected("el manifiesto nombra un archivo que no puede ser");
  return std::move(*manifest);
}

std::vector<TrustedKey> release_keys() {
  static constexpr std::pair<std::uint32_t, std::string_view> table[] = {{1, BUILTIN_RELEASE_KEY}};
  std::vector<TrustedKey> keys;
  for (const auto& [kid, text] : table)
    if (auto key = parse_public_key(text)) keys.push_back({kid, *key});
  return keys;
}

std::expected<Manifest, std::string> verify_release_manifest(std::string_view text) {
  return check_manifest(text, release_keys());
}

bool manifest_file_name_ok(std::string_view name) {
  // The empty test must come first, since front() needs a character. Refusing a leading dot also
  // rules out "." and "..".
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> check_manifest_applies(const Manifest& m, std::string_view os,
                                                  std::string_view arch, std::string_view version) {
  if (m.os != os || m.arch != arch)
    return fmt::format("la versión {} es para {}-{}, no para {}-{}", m.version, m.os, m.arch, os,
                       arch);
  // Equal versions are refused too: 1.4 does not replace 1.4.0.
  if (!version_less(version, m.version))
    return fmt::format("la versión {} no es más nueva que la {}", m.version, version);
  // An empty min_from reads as version 0 and so sets no lower limit.
  if (version_less(version, m.min_from))
    return fmt::format("a la versión {} solo se llega desde la {}; esta es la {}", m.version,
                       m.min_from, version);
  return std::nullopt;
}

bool version_less(std::string_view a, std::string_view b) {
  auto pa = version_parts(a);
  auto pb = version_parts(b);
  std::size_t n = std::max(pa.size(), pb.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The shorter version is padded with zeros, so 1.2 equals 1.2.0. Numbers are compared, not
    // text, so 1.9 is less than 1.10.
    std::uint64_t x = i < pa.size() ? pa[i] : 0;
    std::uint64_t y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x < y;
  }
  return false;
}

std::string hex_lower(ByteView bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xAF becomes "af".
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

std::expected<FileDigest, std::error_code> file_sha256_hex(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  constexpr std::size_t buffer_size = 65536;
  auto buffer = std::make_unique<std::uint8_t[]>(buffer_size);
  Sha256 hash;
  std::uint64_t total = 0;
  while (true) {
    ssize_t n = ::read(fd, buffer.get(), buffer_size);
    if (n < 0) {
      // A signal interrupted the read before it delivered data, so the same read is tried again.
      if (errno == EINTR) continue;
      // The error code is built before closer runs, so close() cannot overwrite errno first.
      return std::unexpected(std::error_code(errno, std::system_category()));
    }
    if (n == 0) break;
    hash.update(ByteView(buffer.get(), static_cast<std::size_t>(n)));
    // Counts the bytes hashed, so size and digest describe the same data.
    total += static_cast<std::uint64_t>(n);
  }
  Digest32 digest = hash.finish();
  return FileDigest{total, hex_lower(digest)};
}

}  // namespace tarvix::proto
