/*
 * Converts device numbers, codes and connect links between typed text and checked values. The
 * parsers return nothing on the first rule broken, so a caller gets a whole valid value or none. A
 * link is cut into scheme, path and query; its number then goes through the same reader as a typed
 * one, while a code in a file name is cut out by character count and checked against the code
 * alphabet.
 */
#include "proto/invitation.hpp"

#include <fmt/format.h>

#include "proto/text.hpp"

namespace tarvix::proto {
namespace {

bool in_code_alphabet(char c) {
  return CODE_ALPHABET.find(c) != std::string_view::npos;
}

bool is_ascii_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

std::string format_device_id(std::uint32_t id) {
  // 123456789 splits into 123, 123456 % 1000 = 456 and 789. Small ids are padded, so 5 gives "000
  // 000 005", which parse_device_id refuses.
  return fmt::format("{:03} {:03} {:03}", id / 1000000, id / 1000 % 1000, id % 1000);
}

std::optional<std::uint32_t> parse_device_id(std::string_view text) {
  std::uint32_t value = 0;
  int digits = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      // Stopping at the tenth digit keeps value at 999999999 or less, so the 32-bit arithmetic
      // cannot wrap.
      if (++digits > 9) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
    } else if (c == ' ' || c == '-' || c == '.') {
      continue;
    } else if (c == '\xC2' && i + 1 < text.size() && text[i + 1] == '\xA0') {
      ++i;  // U+00A0 no-break space
    } else {
      return std::nullopt;
    }
  }
  // A leading zero shows up as a small value: "012345678" has nine digits but gives 12345678.
  if (digits != 9 || value < 100000000) return std::nullopt;
  return value;
}

std::string normalise_code(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != ' ' && c != '-') out.push_back(ascii_upper(c));
  return out;
}

std::optional<std::string> parse_enrolment_code(std::string_view text) {
  std::string code = normalise_code(text);
  if (code.size() != ENROLMENT_CODE_LEN) return std::nullopt;
  for (char c : code)
    if (!in_code_alphabet(c)) return std::nullopt;
  return code;
}

std::string take_upper(std::string_view text, std::size_t n) {
  std::string out;
  std::size_t chars = 0;
  for (char c : text) {
    bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
    // Breaks at the first byte of character n + 1, not after n bytes, so the continuation bytes of
    // the n-th character are still copied.
    if (!continuation && chars++ == n) break;
    out.push_back(ascii_upper(c));
  }
  return out;
}

std::optional<std::string> parse_invitation_code(std::string_view file_name) {
  static constexpr std::string_view prefix = "tarvix-";
  if (file_name.size() < prefix.size() ||
      !equals_ignoring_ascii_case(file_name.substr(0, prefix.size()), prefix))
    return std::nullopt;
  std::string_view rest = file_name.substr(prefix.size());
  std::string code = take_upper(rest, INVITATION_CODE_LEN);
  // Catches a short name, and also a multi-byte character among the eight, which makes the byte
  // count exceed 8.
  if (code.size() != INVITATION_CODE_LEN) return std::nullopt;
  for (char c : code)
    if (!in_code_alphabet(c)) return std::nullopt;
  // The eight characters were ASCII, so the ninth starts at byte 8.
  if (rest.size() > INVITATION_CODE_LEN && is_ascii_alnum(rest[INVITATION_CODE_LEN]))
    return std::nullopt;
  return code;
}

std::optional<std::string_view> link_pass_param(std::string_view query) {
  static constexpr std::string_view name = "pass=";
  std::size_t pos = 0;
  while (true) {
    std::size_t amp = query.find('&', pos);
    std::string_view param =
        query.substr(pos, amp == std::string_view::npos ? query.npos : amp - pos);
    // "pass=" yields an empty view, not nothing; parse_connect_link refuses that itself. The view
    // points into the caller's query.
    if (param.starts_with(name)) return param.substr(name.size());
    if (amp == std::string_view::npos) return std::nullopt;
    pos = amp + 1;
  }
}

std::optional<ConnectLink> parse_connect_link(std::string_view text) {
  std::string_view link = trim_white_space(text);
  if (link.size() > CONNECT_LINK_MAX_BYTES) return std::nullopt;
  std::size_t colon = link.find(':');
  if (colon == std::string_view::npos ||
      !equals_ignoring_ascii_case(link.substr(0, colon), "tarvix"))
    return std::nullopt;
  std::string_view rest = link.substr(colon + 1);
  while (rest.starts_with('/')) rest.remove_prefix(1);
  std::size_t q = rest.find('?');
  std::string_view path = rest.substr(0, q);
  std::string_view query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
  while (path.ends_with('/')) path.remove_suffix(1);
  std::size_t slash = path.find('/');
  if (slash == std::string_view::npos ||
      !equals_ignoring_ascii_case(path.substr(0, slash), "connect"))
    return std::nullopt;
  std::string number;
  // Only "%20" is decoded. Any other escape leaves its "%" in the number, and parse_device_id then
  // refuses it.
  for (std::string_view n = path.substr(slash + 1); !n.empty();) {
    if (n.starts_with("%20")) {
      number.push_back(' ');
      n.remove_prefix(3);
    } else {
      number.push_back(n.front());
      n.remove_prefix(1);
    }
  }
  auto device = parse_device_id(number);
  if (!device) return std::nullopt;
  auto pass = link_pass_param(query);
  if (!pass || pass->empty()) return std::nullopt;
  // The pass is not percent-decoded, so an escaped character fails here on its "%".
  for (char c : *pass)
    if (!is_ascii_alnum(c) && c != '-' && c != '_') return std::nullopt;
  return ConnectLink{*device, std::string(*pass)};
}

}  // namespace tarvix::proto
