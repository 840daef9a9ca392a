/*
 * Trims, collapses and splits UTF-8 text at Unicode white space, and converts or compares ASCII
 * letters byte by byte. The white-space functions read characters through decode_at, so bytes that
 * form no character are never taken for a blank. first_word_starting searches the output of
 * collapse_white_space, which itself trims first.
 */
#include "proto/text.hpp"

#include "proto/utf8.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

namespace tarvix::proto {
namespace {

struct Decoded {
  char32_t c;
  std::size_t len;
};

// The well-formed UTF-8 character that starts at `i`, if any.
std::optional<Decoded> decode_at(std::string_view s, std::size_t i) {
  std::size_t len = utf8_sequence_length(s, i);
  if (len == 0) return std::nullopt;
  auto c0 = static_cast<unsigned char>(s[i]);
  // The shift leaves the payload bits of the lead byte: for three bytes 0x7F >> 3 is 0x0F, so E3
  // 80 80 decodes to U+3000.
  char32_t cp = len == 1 ? c0 : c0 & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return Decoded{cp, len};
}

}  // namespace

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    auto d = decode_at(text, start);
    if (!d || !is_unicode_white_space(d->c)) break;
    start += d->len;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last character (at most 4 bytes).
    std::size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    auto d = decode_at(text, k);
    // A character that ends before `end` has stray continuation bytes behind it, as in "a \x80",
    // and trimming stops there.
    if (!d || k + d->len != end || !is_unicode_white_space(d->c)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

std::string collapse_white_space(std::string_view text) {
  text = trim_white_space(text);
  std::string out;
  out.reserve(text.size());
  bool in_run = false;
  for (std::size_t i = 0; i < text.size();) {
    auto d = decode_at(text, i);
    // A byte that forms no character is copied unchanged and ends the current run of blanks.
    std::size_t len = d ? d->len : 1;
    if (d && is_unicode_white_space(d->c)) {
      if (!in_run) out.push_back(' ');
      in_run = true;
    } else {
      out.append(text.substr(i, len));
      in_run = false;
    }
    i += len;
  }
  return out;
}

std::optional<std::string> first_word_starting(std::string_view text, std::string_view prefix) {
  std::string words = collapse_white_space(text);
  std::string_view rest = words;
  while (!rest.empty()) {
    // Without a further blank, find returns npos and substr takes all that is left.
    std::string_view word = rest.substr(0, rest.find(' '));
    if (word.starts_with(prefix)) return std::string(word);
    // The last word has no blank behind it, so the step is capped at the remaining size.
    rest.remove_prefix(std::min(rest.size(), word.size() + 1));
  }
  return std::nullopt;
}

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}
char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace tarvix::proto
