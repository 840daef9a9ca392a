/*
 * Checks UTF-8 for well-formed sequences, substitutes a replacement character for broken ones and
 * writes control characters as visible escapes. valid_prefix examines one lead byte and what
 * follows; utf8_sequence_length and utf8_invalid_length turn its result into the step by which the
 * loops advance. Both need `at` to lie inside the text, since that byte is read without a check.
 */
#include "proto/utf8.hpp"

#include <cstdint>

#include <fmt/format.h>

namespace tarvix::proto {

namespace {

// Allowed range of the second byte for a given lead byte (RFC 3629 table); the later
// continuation bytes are always 0x80..0xBF.
struct Lead {
  // Bytes in the whole sequence, 1 to 4; 0 marks a byte that cannot start one.
  std::uint8_t length;
  std::uint8_t low;
  std::uint8_t high;
};

Lead lead_of(std::uint8_t b) {
  if (b < 0x80) return {1, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  // The narrower ranges reject overlong forms after E0 and F0, surrogates after ED and values
  // above U+10FFFF after F4.
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes from `at` form a valid prefix of a sequence, and whether it is complete.
std::size_t valid_prefix(std::string_view text, std::size_t at, bool& complete) {
  const auto b = static_cast<std::uint8_t>(text[at]);
  const Lead lead = lead_of(b);
  complete = false;
  if (lead.length == 0) return 0;
  if (lead.length == 1) {
    complete = true;
    return 1;
  }
  std::size_t n = 1;
  for (; n < lead.length; ++n) {
    // The text ends inside a character: a final E2 82 returns 2 with `complete` still false.
    if (at + n >= text.size()) return n;
    const auto c = static_cast<std::uint8_t>(text[at + n]);
    const std::uint8_t low = n == 1 ? lead.low : 0x80;
    const std::uint8_t high = n == 1 ? lead.high : 0xBF;
    // The byte that does not fit is left uncounted, so it can start the next character.
    if (c < low || c > high) return n;
  }
  complete = true;
  return n;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
  bool complete = false;
  const std::size_t n = valid_prefix(text, at, complete);
  return complete ? n : 0;
}

std::size_t utf8_invalid_length(std::string_view text, std::size_t at) {
  bool complete = false;
  const std::size_t n = valid_prefix(text, at, complete);
  // At least 1, so a caller skipping bad input always moves on. For E2 82 41 it is 2, and the 'A'
  // survives.
  return n == 0 ? 1 : n;
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_valid_utf8(std::string& out, std::string_view text) {
  std::size_t run = 0;  // start of the pending run of valid bytes
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<std::uint8_t>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8_sequence_length(text, i);
    if (n != 0) {
      i += n;
      continue;
    }
    // Valid bytes are copied a run at a time: for 'a', FF, 'b' this writes "a" and the
    // replacement, and the final append adds "b".
    out.append(text.substr(run, i - run));
    out.append(replacement_character);
    i += utf8_invalid_length(text, i);
    run = i;
  }
  out.append(text.substr(run));
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_valid_utf8(out, text);
  return out;
}

std::string to_valid_utf8(std::string&& text) {
  // Valid text is moved out without copying its characters.
  if (is_valid_utf8(text)) return std::move(text);
  return to_valid_utf8(std::string_view(text));
}

std::string control_escape(std::string_view text, std::size_t at, std::size_t length) {
  const auto c = static_cast<std::uint8_t>(text[at]);
  // `length` is the character's size from utf8_sequence_length; an empty result means the
  // character needs no escape.
  if (length == 1) {
    switch (c) {
      case '\n':
        return "\\n";
      case '\r':
        return "\\r";
      case '\t':
        return "\\t";
      default:
        if (c < 0x20 || c == 0x7F) return fmt::format("\\u{{{:x}}}", c);
        return {};
    }
  }
  // C1 control characters (U+0080..U+009F) are two bytes starting with 0xC2.
  if (length == 2 && c == 0xC2) {
    const auto next = static_cast<std::uint8_t>(text[at + 1]);
    if (next <= 0x9F) return fmt::format("\\u{{{:x}}}", next);
  }
  return {};
}

std::string with_visible_controls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      // A byte that is not part of valid UTF-8 passes through unchanged.
      out.push_back(text[i++]);
      continue;
    }
    const std::string escaped = control_escape(text, i, length);
    if (escaped.empty()) {
      out.append(text.substr(i, length));
    } else {
      out += escaped;
    }
    i += length;
  }
  return out;
}

}  // namespace tarvix::proto
