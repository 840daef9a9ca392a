// Keys and values of the system's registry (stands in for the Windows registry and reg.exe),
// in-process: no command line is ever built from a key, a name or a value.
//
// Contract:
// - Two hives: Machine (for every user; written by the installer and the service) and User
//   (the calling user's own). Each is one file, found by registry_hive_file.
// - A key is a path of names joined by "\" ("Software\Classes\tarvix"), at most 512 deep as in
//   Windows; no name is empty. Key and value names compare without regard to ASCII case and keep
//   the case first written. The value name "" is the key's default value.
// - Values are texts (REG_SZ) or unsigned 32-bit numbers (REG_DWORD). Writing a value creates
//   its key and every missing parent, and replaces a value of the same name of either kind.
// - Every failure says whether the thing was not there (NotFound: a missing key or value, a
//   missing hive file, which reads as an empty hive) or whether the registry could not be used
//   (Failed: an invalid name, a value of the other kind, a damaged file, no access). Callers
//   that delete something already gone treat NotFound as done; Failed is a real error.
// - A change is a read, a change in memory and a write of the whole hive through a temporary
//   file and a rename, under an exclusive lock of the hive, so changes by several processes
//   never lose one another and a crash leaves the old or the new hive, never a cut one. A
//   damaged hive is never overwritten: the change fails.
// - The machine hive is readable by everyone and written by whoever may write its folder; the
//   user hive is private to its user (mode 0600).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvix::os {

enum class RegistryHive { Machine, User };

struct RegistryError {
  enum class Kind { NotFound, Failed };
  Kind kind = Kind::Failed;
  std::string text;  // a Spanish sentence
  bool not_found() const { return kind == Kind::NotFound; }
};

template <class T>
using RegistryResult = std::expected<T, RegistryError>;

using RegistryValue = std::variant<std::string, std::uint32_t>;

RegistryResult<RegistryValue> registry_read(RegistryHive hive, std::string_view key,
                                            std::string_view name);
// A value of the other kind is Failed.
RegistryResult<std::string> registry_read_string(RegistryHive hive, std::string_view key,
                                                 std::string_view name);
RegistryResult<std::uint32_t> registry_read_dword(RegistryHive hive, std::string_view key,
                                                  std::string_view name);

RegistryResult<void> registry_write(RegistryHive hive, std::string_view key, std::string_view name,
                                    const RegistryValue& value);
// Creates the key and its parents; an existing key is left as it is.
RegistryResult<void> registry_create_key(RegistryHive hive, std::string_view key);
RegistryResult<void> registry_delete_value(RegistryHive hive, std::string_view key,
                                           std::string_view name);
// The key with its values and every key below it.
RegistryResult<void> registry_delete_tree(RegistryHive hive, std::string_view key);

// The names directly below a key, and the names of its values, in the order written.
RegistryResult<std::vector<std::string>> registry_subkeys(RegistryHive hive, std::string_view key);
RegistryResult<std::vector<std::string>> registry_value_names(RegistryHive hive,
                                                              std::string_view key);

// The machine hive lives under the program data in "Tarvix-registro" (beside the program's
// machine data folder, which the uninstall removes, not inside it: the registry is the
// computer's, and keeps values that were there before the install), the user hive under the
// local application data in "Tarvix/registro" (os/known_folders.hpp); setting ProgramData and
// LOCALAPPDATA gives a test its own registry.
std::filesystem::path registry_hive_file(RegistryHive hive);

}  // namespace tarvix::os
