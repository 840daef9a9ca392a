/*
 * Converts text between UTF-8, UTF-16, UTF-32 and Latin-1; the string conversions replace
 * malformed input with U+FFFD and go on instead of reporting it. Two small encoders write a single
 * code point, and most conversions decode their input and hand each result to one of them. UTF-8
 * is decoded in one place only, so the way to UTF-32 leads through UTF-16.
 */
#include "os/utf.hpp"

#include <algorithm>
#include <cstdint>

namespace tarvix::os {
namespace {

// Does not check c: surrogates and values above 0x10FFFF must be replaced before the call, as the
// conversions below do.
void put_utf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void put_utf16(char32_t c, std::u16string& out) {
  if (c >= 0x10000) {
    // U+1F600 leaves 0xF600: the upper ten bits, 0x3D, give D83D and the lower ten, 0x200, give
    // DE00.
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(c));
  }
}

}  // namespace

void append_utf8(char32_t c, std::string& out) {
  put_utf8(c, out);
}
void append_utf16(char32_t c, std::u16string& out) {
  put_utf16(c, out);
}

std::string utf16_to_utf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] < 0xE000) {
      put_utf8(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00), out);
      ++i;
    } else if (u >= 0xD800 && u < 0xE000) {
      // A surrogate without its partner; only this unit is used up, so the next one is still read
      // normally.
      put_utf8(0xFFFD, out);
    } else {
      put_utf8(u, out);
    }
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  std::size_t i = 0, n = bytes.size();
  while (i < n) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    int extra = 0;
    char32_t c = 0, min = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      extra = 1, c = b & 0x1F, min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2, c = b & 0x0F, min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3, c = b & 0x07, min = 0x10000;
    } else {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool ok = true;
    for (int k = 0; k < extra; ++k, ++j) {
      if (j >= n || (static_cast<unsigned char>(bytes[j]) & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (static_cast<unsigned char>(bytes[j]) & 0x3F);
    }
    // min catches overlong forms: E0 80 80 decodes to 0, below 0x800, and is refused.
    if (!ok || c < min || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
      out.push_back(0xFFFD);
      // After a broken sequence reading resumes at the byte that broke it, which may start a
      // character: E2 82 41 gives U+FFFD and then A. A complete but forbidden one, such as ED A0
      // 80, is skipped whole as one U+FFFD.
      i = ok ? j : std::max(j, i + 1);
      continue;
    }
    put_utf16(c, out);
    i = j;
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  // A Latin-1 byte is its own code point, but it must be read as unsigned: E9 becomes C3 A9.
  for (unsigned char c : bytes) put_utf8(c, out);
  return out;
}

std::u32string utf8_to_utf32(std::string_view bytes) {
  // Through UTF-16, whose surrogates are always paired when they come from decoding.
  std::u16string units = utf8_to_utf16(bytes);
  std::u32string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t u = units[i];
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < units.size()) {
      out.push_back(0x10000 + ((u - 0xD800) << 10) + (units[i + 1] - 0xDC00));
      ++i;
    } else {
      out.push_back(u);
    }
  }
  return out;
}

std::string utf32_to_utf8(std::u32string_view points) {
  std::string out;
  out.reserve(points.size());
  for (char32_t c : points) put_utf8(c > 0x10FFFF || (c >= 0xD800 && c < 0xE000) ? 0xFFFD : c, out);
  return out;
}

}  // namespace tarvix::os
