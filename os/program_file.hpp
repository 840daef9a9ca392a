// The running program's own file: its path, and the data that the build put into it after
// linking (a section of the file that is not loaded into memory, read back from the file).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::os {

// The running program's full path; the system's error text when it cannot be told.
std::expected<std::filesystem::path, std::string> running_program();
// A name that always opens the very file this process runs, whatever its own path holds by
// now (another file may have been put there since it started).
std::filesystem::path running_program_image();

// The named section of a program file: none when the file has no such section, a text when the
// file cannot be read or is not a program of this platform.
std::expected<std::optional<std::string>, std::string> program_file_section(
    const std::filesystem::path& file, std::string_view name);

}  // namespace tarvix::os
