// The two secrets of a data folder: the computer's key ("equipo.key") and the technician's
// session token ("sesion.key"), both sealed for the account that runs the process.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "os/file_lock.hpp"
#include "proto/signed.hpp"

namespace tarvix::core {

enum class Direction { Protect, Unprotect };

// Seals or opens bytes in user scope; the error is the platform's sentence alone.
std::expected<std::vector<std::uint8_t>, std::string> dpapi_wrap(std::string_view bytes,
                                                                 Direction direction);

// Reads the folder's key, making and storing one when there is none. A damaged or unreadable
// key is never replaced.
std::expected<proto::DeviceKey, std::string> load_device_key(const std::filesystem::path& folder);

// A host's key with its hold on the key's file: a host keeps the hold while it runs, since two
// hosts on one folder would answer to one number and the older would wait unreached.
struct HeldDeviceKey {
  proto::DeviceKey key;
  os::FileLock hold;
};
inline constexpr std::string_view kHostAlreadyRunning =
    "ya hay un equipo con estos datos en marcha";
// The folder's key (made when there is none) and the hold; kHostAlreadyRunning when another
// host holds it.
std::expected<HeldDeviceKey, std::string> hold_device_key(const std::filesystem::path& folder);
// Whether a host holds the folder's key now.
bool device_key_held(const std::filesystem::path& folder);

std::expected<void, std::string> save_session_token(const std::filesystem::path& folder,
                                                    std::string_view token);
// The stored token, or nothing when there is none that this account can read.
std::optional<std::string> load_session_token(const std::filesystem::path& folder);
void delete_session_token(const std::filesystem::path& folder);

// 32 random bytes as 64 lowercase hexadecimal characters.
std::string random_token();
// A key made from 32 bytes of the platform's random source.
proto::DeviceKey new_device_key();

}  // namespace tarvix::core
