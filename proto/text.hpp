// Small text helpers shared by the readers of codes, links, versions and signed texts.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvix::proto {

// Whether the code point has the Unicode White_Space property.
bool is_unicode_white_space(char32_t c);
// Removes every leading and trailing character with the White_Space property. Bytes that do
// not form a UTF-8 character stop the trimming on their side.
std::string_view trim_white_space(std::string_view text);
// Every run of White_Space characters becomes one blank, and none is left at either end.
std::string collapse_white_space(std::string_view text);
// The first word (words split at White_Space) that begins with `prefix`, if any.
std::optional<std::string> first_word_starting(std::string_view text, std::string_view prefix);
// ASCII letters a-z to A-Z, every other byte kept.
char ascii_upper(char c);
char ascii_lower(char c);
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace tarvix::proto
