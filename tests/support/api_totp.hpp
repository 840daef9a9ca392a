// Time-based one-time codes (HMAC-SHA1, 30-second steps, six digits) over a base32 secret,
// shared by the test server and the tests that type the codes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvix::testing {

// RFC 4648 base32 without padding (upper or lower case); nothing when malformed.
std::optional<std::vector<std::uint8_t>> base32_decode(std::string_view text);

// The six-digit code for the secret at a Unix time (seconds).
std::string totp_code(std::string_view secret_base32, std::int64_t unix_time);
// The code for now.
std::string totp_now(std::string_view secret_base32);

}  // namespace tarvix::testing
