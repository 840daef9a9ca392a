// Conversions between UTF-8, UTF-16 and code points; anything that is not valid becomes U+FFFD.
#pragma once

#include <string>
#include <string_view>

namespace tarvix::os {

// UTF-16 units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16_to_utf8(std::u16string_view units);
// UTF-8 bytes to UTF-16; each invalid sequence becomes U+FFFD.
std::u16string utf8_to_utf16(std::string_view bytes);
// UTF-8 bytes to code points; each invalid sequence becomes U+FFFD.
std::u32string utf8_to_utf32(std::string_view bytes);
// Code points to UTF-8.
std::string utf32_to_utf8(std::u32string_view points);
// Latin-1 bytes to UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// Appends one Unicode scalar value as UTF-8, or as UTF-16 units (a surrogate pair above
// U+FFFF).
void append_utf8(char32_t c, std::string& out);
void append_utf16(char32_t c, std::u16string& out);

}  // namespace tarvix::os
