// Small helpers that the system capture platform shares: error texts, UTF-16 text, the request
// for Ctrl+Alt+Del to the system service and the system's version text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tarvix::capture {

// The name of the service's event that asks for Ctrl+Alt+Del.
inline constexpr std::string_view kSasEventName = "Global\\TarvixSas";

// "{message} (0x{code:08X})", with trailing blanks and line breaks of the message removed.
std::string os_error_text(std::string_view message, std::uint32_t code);
// The result code of a system error number: 0x8007 followed by its low 16 bits (0 stays 0).
std::uint32_t result_from_error(std::uint32_t error);

// UTF-16 units to text; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_string(std::u16string_view units);

// Signals the service's Ctrl+Alt+Del event.
std::expected<void, std::string> request_sas();

// "{product} ({build})", or the product alone when the build is empty; a product that begins
// with "Windows 10" on build 22000 or later is Windows 11.
std::string version_text(std::string product, std::string_view build);
// The system's version text from its product name and build (here: the distribution's name
// and the kernel release).
std::string windows_version();

}  // namespace tarvix::capture
