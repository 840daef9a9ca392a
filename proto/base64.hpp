// Base64 codecs of the wire formats, both strict when reading:
// - standard alphabet with "=" padding (byte fields of control messages);
// - URL-safe alphabet without padding (keys, signatures, tokens, signed texts).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::proto {

std::string base64_encode(std::string_view bytes);
std::string base64_encode(const std::vector<std::uint8_t>& bytes);
// Length a multiple of four, "=" only as the final padding, zero bits left over, nothing
// outside the alphabet (no blanks, no line breaks). The empty text gives no bytes.
std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);
std::string base64url_encode(const std::vector<std::uint8_t>& bytes);
// No "=", no white space, nothing outside the alphabet, never one character over a multiple
// of four, zero bits left over in the last character.
std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text);

}  // namespace tarvix::proto
