// Code signing of program files: a publisher's Ed25519 signature block appended to the file,
// over the digest of every byte before it and the publisher's name. Verification needs nothing
// from the network, so it gives the same answer offline; who signed is told by the public key
// (anybody can choose a name, nobody else can sign with the publisher's key).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarvix::os {

using PublisherKey = std::array<std::uint8_t, 32>;

// Verification results as the system's trust provider numbers them.
inline constexpr std::uint32_t kTrustNoSignature = 0x800B0100;
inline constexpr std::uint32_t kTrustBadDigest = 0x80096010;

struct ProgramSigner {
  std::string name;  // as signed: bytes, not checked as text
  PublisherKey key{};
};

// The verified signer of a file, or the verification result: kTrustNoSignature without a
// signature block, kTrustBadDigest when the file or the block was changed after signing, a
// read failure as 0x8007XXXX with the system's error number.
std::expected<ProgramSigner, std::uint32_t> verify_program_signature(
    const std::filesystem::path& file);

// Signs the file in place with the private key in `key_file` (PEM), replacing an earlier
// signature; the file's mode is kept. The public key of the signer on success.
std::expected<PublisherKey, std::string> sign_program(const std::filesystem::path& file,
                                                      std::string_view publisher_name,
                                                      const std::filesystem::path& key_file);

// A new private key in `key_file` (PEM, mode 0600), for tests and development builds.
std::expected<PublisherKey, std::string> make_signing_key(const std::filesystem::path& key_file);

}  // namespace tarvix::os
