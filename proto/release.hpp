// Release manifests, their checks, version comparison and the digest of a downloaded file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "proto/crypto.hpp"
#include "proto/signed.hpp"

namespace tarvix::proto {

inline constexpr std::string_view RELEASE_LABEL = "tarvix-release-v1";
// The vendor's release key, number 1: the development signing key of this tree; a vendor
// build replaces it with its own.
inline constexpr std::string_view BUILTIN_RELEASE_KEY =
    "Nf-52wd8KA6SoXXlPXMP8zusi4dPR5NpfkSYmwtkODM";

struct Manifest {
  std::uint32_t v = 0;
  std::uint32_t kid = 0;
  std::string product;
  std::string os;
  std::string arch;
  std::string version;
  std::string file;
  std::uint64_t size = 0;
  std::string sha256;
  std::string min_from;
  std::uint64_t iat = 0;
  friend bool operator==(const Manifest&, const Manifest&) = default;

  static constexpr std::string_view debug_name = "Manifest";
  static constexpr bool array_form = true;
  static constexpr auto wire_fields() {
    using wire::required;
    return std::tuple{required("v", &Manifest::v),
                      required("kid", &Manifest::kid),
                      required("product", &Manifest::product),
                      required("os", &Manifest::os),
                      required("arch", &Manifest::arch),
                      required("version", &Manifest::version),
                      required("file", &Manifest::file),
                      required("size", &Manifest::size),
                      required("sha256", &Manifest::sha256),
                      required("min_from", &Manifest::min_from),
                      required("iat", &Manifest::iat)};
  }
};

// A plain file name: ASCII letters, digits, ".", "-" and "_", not starting with ".".
bool manifest_file_name_ok(std::string_view name);

// The payload of a manifest's signed text read as a Manifest (object or array form).
std::expected<Manifest, std::string> read_manifest(std::string_view payload);
// The signed manifest text checked against a key list; the error is one of five texts.
std::expected<Manifest, std::string> check_manifest(std::string_view text,
                                                    const std::vector<TrustedKey>& keys);
// The compiled-in release keys, entries with an unreadable key text left out.
std::vector<TrustedKey> release_keys();
std::expected<Manifest, std::string> verify_release_manifest(std::string_view text);

// Nothing when the release applies to the running program; else why not.
std::optional<std::string> check_manifest_applies(const Manifest& m, std::string_view os,
                                                  std::string_view arch, std::string_view version);
// Dotted versions compared part by part as numbers; unreadable parts count as 0.
bool version_less(std::string_view a, std::string_view b);

std::string hex_lower(ByteView bytes);

struct FileDigest {
  std::uint64_t size = 0;
  std::string sha256;  // 64 lower-case hex characters
};
// Streams the file through one 64 KiB buffer.
std::expected<FileDigest, std::error_code> file_sha256_hex(const std::filesystem::path& path);

}  // namespace tarvix::proto
