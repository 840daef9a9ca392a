// Data protection for secrets at rest (stands in for DPAPI). Bytes are sealed with
// AES-256-GCM under a key that belongs to one scope: the user's account or the machine.
// Only a process of the same scope can open them again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::os {

enum class ProtectScope { User, Machine };

// Seals the bytes; the error text is the platform's own sentence (no prefix).
std::expected<std::vector<std::uint8_t>, std::string> protect(std::string_view bytes,
                                                              ProtectScope scope);
// Opens bytes sealed by `protect`; an empty, damaged or foreign blob is an error.
std::expected<std::vector<std::uint8_t>, std::string> unprotect(std::string_view blob,
                                                                ProtectScope scope);

// Where each scope's key lives: the user's under the local application data, the machine's
// under the program data (os/known_folders.hpp). Made on first use with mode 0600.
std::filesystem::path protect_key_path(ProtectScope scope);

}  // namespace tarvix::os
