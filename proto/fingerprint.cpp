/*
 * Turns certificate fingerprints into one comparable spelling and pulls the single agreed
 * fingerprint out of an SDP text. The SDP scan passes the value of each matching line to the
 * single-value parser, then compares the normalised results, so repeated lines may differ in
 * letter case.
 */
#include "proto/fingerprint.hpp"

#include "proto/text.hpp"

namespace tarvix::proto {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

}  // namespace

std::optional<std::string> parse_fingerprint(std::string_view value) {
  std::string_view text = trim_white_space(value);
  std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos || blank == 0) return std::nullopt;
  std::string_view name = text.substr(0, blank);
  // The second trim lets extra white space stand between name and digest.
  std::string_view digest = trim_white_space(text.substr(blank + 1));
  // Pairs joined by single colons: length 3k-1, a colon at every third place.
  if (digest.empty() || digest.size() % 3 != 2) return std::nullopt;
  // In "AB:CD", size 5 and 5 % 3 = 2; index 2 must be the colon, the other four hex digits.
  for (std::size_t i = 0; i < digest.size(); ++i) {
    bool colon_place = i % 3 == 2;
    if (colon_place ? digest[i] != ':' : !is_hex(digest[i])) return std::nullopt;
  }
  std::string out;
  out.reserve(name.size() + 1 + digest.size());
  for (char c : name) out.push_back(ascii_lower(c));
  out.push_back(' ');
  for (char c : digest) out.push_back(ascii_upper(c));
  return out;
}

std::optional<std::string> sdp_fingerprint(std::string_view sdp) {
  static constexpr std::string_view prefix = "a=fingerprint:";
  std::optional<std::string> found;
  std::size_t pos = 0;
  // A final newline leaves pos equal to the size, where substr still gives an empty line rather
  // than throwing.
  while (pos <= sdp.size()) {
    std::size_t nl = sdp.find('\n', pos);
    std::string_view line = sdp.substr(pos, nl == std::string_view::npos ? sdp.npos : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim_white_space(line);
    if (line.starts_with(prefix)) {
      auto fp = parse_fingerprint(line.substr(prefix.size()));
      if (!fp || (found && *found != *fp)) return std::nullopt;
      found = std::move(fp);
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return found;
}

}  // namespace tarvix::proto
