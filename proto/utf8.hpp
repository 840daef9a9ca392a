// Text from outside (peers, the clipboard, file names, the system) made valid UTF-8 where it
// enters, so that everything written later is well-formed and writing never fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvix::proto {

// Length of the valid UTF-8 sequence starting at text[at], or 0 when the bytes there do not
// start one (overlong forms, surrogates and values above U+10FFFF are not valid).
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// Number of bytes to skip for an invalid sequence at text[at]: its maximal valid prefix, at
// least 1, so that each broken sequence becomes one replacement character.
std::size_t utf8_invalid_length(std::string_view text, std::size_t at);

bool is_valid_utf8(std::string_view text);

// Appends text to out, each invalid sequence replaced by U+FFFD.
void append_valid_utf8(std::string& out, std::string_view text);

// The text itself when it is valid; otherwise a copy with U+FFFD for each invalid sequence.
std::string to_valid_utf8(std::string_view text);
std::string to_valid_utf8(std::string&& text);

// The visible form of a control character (C0, DEL or C1) that is the valid sequence of
// `length` bytes at text[at]: "\\n", "\\r", "\\t" or "\\u{hex}"; empty for any other character.
std::string control_escape(std::string_view text, std::size_t at, std::size_t length);

// The text with every control character in that visible form, so that it stays on one line;
// everything else, invalid bytes included, is kept as it is.
std::string with_visible_controls(std::string_view text);

inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

}  // namespace tarvix::proto
