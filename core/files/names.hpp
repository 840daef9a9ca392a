// The engine's naming rules: names that a peer offers, free names beside taken ones, sizes for
// people, and the names of session recordings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::core::files {

// Longest stored name in UTF-16 units, leaving room for " (n)" and ".tarvix-parcial" within
// the 255 units a folder entry may have.
inline constexpr std::size_t MAX_NAME_UNITS = 200;
// The same room counted in bytes, for file systems that count a name's UTF-8 bytes.
inline constexpr std::size_t MAX_NAME_BYTES = 220;
inline constexpr std::string_view PARTIAL_SUFFIX = ".tarvix-parcial";

// The name under which an offered file may be stored, or none when it is refused: only the
// last component, without control and invisible format characters or "*:<>?|, trimmed of
// blanks and trailing dots until nothing more changes, shortened, and never a device name.
std::optional<std::string> safe_file_name(std::string_view name);
// Control characters and <>:"/\|?* become blanks.
std::string sanitize_file_name(std::string_view text);
// CON, PRN, AUX, NUL, COM0-9, LPT0-9 (also with superscript digits), CONIN$, CONOUT$, with or
// without an extension, in any case: names that open a device instead of a file.
bool is_reserved_device_name(std::string_view name);

// "0 bytes", "1,5 kB", "2,5 GB".
std::string format_size(std::uint64_t bytes);

// folder/name when nothing is there, else "stem (n).ext" for the first free n from 2.
std::filesystem::path free_file_name(const std::filesystem::path& folder, std::string_view name);
// The candidate names that free_file_name tries, n = 1 being the name itself.
std::string numbered_name(std::string_view name, std::uint64_t n);

std::string recording_file_name(std::string_view host_name, std::string_view stamp);
std::filesystem::path unique_file_path(const std::filesystem::path& folder,
                                       std::string_view file_name);

// Lowercases every letter (full Unicode), for sorting listings.
std::string unicode_lower(std::string_view text);
// The path's text as valid UTF-8.
std::string path_text(const std::filesystem::path& path);

}  // namespace tarvix::core::files
