// Text forms of device numbers, enrolment codes, invitation codes and connect links.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvix::proto {

// The 31 characters of enrolment and invitation codes: 2-9 and A-Z without I, L and O.
inline constexpr std::string_view CODE_ALPHABET = "23456789ABCDEFGHJKMNPQRSTUVWXYZ";
inline constexpr std::size_t ENROLMENT_CODE_LEN = 12;
inline constexpr std::size_t INVITATION_CODE_LEN = 8;
inline constexpr std::size_t CONNECT_LINK_MAX_BYTES = 512;

// Three groups of at least three digits separated by single blanks ("123 456 789").
std::string format_device_id(std::uint32_t id);
// Nine digits, first not 0, with blanks, "-", "." or no-break spaces anywhere between.
std::optional<std::uint32_t> parse_device_id(std::string_view text);

// Drops tabs, blanks and "-", turns a-z into capitals, keeps everything else.
std::string normalise_code(std::string_view text);
std::optional<std::string> parse_enrolment_code(std::string_view text);
// The first n characters (code points, not bytes), ASCII letters in capitals.
std::string take_upper(std::string_view text, std::size_t n);
// From the program's own file name: "tarvix-" (any case), eight code characters, and then
// nothing or a character that is not an ASCII letter or digit.
std::optional<std::string> parse_invitation_code(std::string_view file_name);

struct ConnectLink {
  std::uint32_t device = 0;
  std::string pass;
  friend bool operator==(const ConnectLink&, const ConnectLink&) = default;
};
// The value of the first "pass=" parameter of a query (empty parameters counted).
std::optional<std::string_view> link_pass_param(std::string_view query);
// "tarvix://connect/NUMBER?...pass=PASS"; lenient about case, slashes and blanks in the number.
std::optional<ConnectLink> parse_connect_link(std::string_view text);

}  // namespace tarvix::proto
