/*
 * Turns names that come from a peer or a host into names for files, and finds a free name beside
 * those already taken. Text is decoded to code points, filtered and measured there, and encoded
 * again, so a cut cannot split a character. safe_file_name may refuse a name, while
 * sanitize_file_name just replaces characters and leaves the blanks for recording_file_name to
 * join. The searches for a free name look at the folder but create nothing in it.
 */
#include "core/files/names.hpp"

#include <fmt/format.h>
#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "os/utf.hpp"
#include "proto/text.hpp"
#include "proto/utf8.hpp"

namespace tarvix::core::files {

namespace {

// Code points of valid UTF-8 (invalid bytes become U+FFFD).
std::u32string decode(std::string_view text) {
  // The loop trusts the lead byte and reads the bytes after it without a bounds check, so the text
  // has to be valid UTF-8 first.
  const std::string valid = proto::to_valid_utf8(text);
  std::u32string out;
  for (std::size_t i = 0; i < valid.size();) {
    const auto c = static_cast<unsigned char>(valid[i]);
    const std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    // Example: E2 82 AC starts with 0xE2, so n is 3 and cp goes through 0x02 and 0x82 to 0x20AC.
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

std::string encode(std::u32string_view cps) {
  std::string out;
  for (char32_t cp : cps) os::append_utf8(cp, out);
  return out;
}

bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Characters that show nothing but change how text reads (Unicode category Cf), so that a
// name cannot pretend to end in another extension.
bool is_format(char32_t c) {
  return c == 0x00AD || c == 0x061C || c == 0x070F || c == 0x180E || (c >= 0x0600 && c <= 0x0605) ||
         c == 0x06DD || c == 0x08E2 || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
         (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         c == 0x110BD || c == 0x110CD || (c >= 0x13430 && c <= 0x1343F) ||
         (c >= 0x1BCA0 && c <= 0x1BCA3) || (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001 ||
         (c >= 0xE0020 && c <= 0xE007F);
}

bool is_space(char32_t c) {
  return c == ' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::size_t utf16_units(std::u32string_view cps) {
  std::size_t n = 0;
  for (char32_t c : cps) n += c >= 0x10000 ? 2 : 1;
  return n;
}

void trim(std::u32string& s) {
  while (!s.empty() && is_space(s.back())) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && is_space(s[start])) ++start;
  s.erase(0, start);
}

std::size_t utf8_bytes(std::u32string_view cps) {
  std::size_t n = 0;
  for (char32_t c : cps) n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  return n;
}

// Either limit can be the tighter one: 200 ASCII letters reach the unit limit with 200 bytes,
// while 74 euro signs are 74 units but 222 bytes.
bool fits(std::u32string_view s) {
  return utf16_units(s) <= MAX_NAME_UNITS && utf8_bytes(s) <= MAX_NAME_BYTES;
}

// Keeps the extension (up to 32 characters) and shortens the stem until the name fits.
void cap_length(std::u32string& s) {
  if (fits(s)) return;
  const auto dot = s.rfind(U'.');
  std::u32string ext;
  // A leading dot starts no extension, and the 32 include the dot. At four bytes a character that
  // is 128 bytes at most, so the extension fits by itself and part of the stem remains. 300
  // letters plus ".txt" keep 196 letters.
  if (dot != std::u32string::npos && dot > 0 && s.size() - dot <= 32) ext = s.substr(dot);
  std::u32string stem = s.substr(0, s.size() - ext.size());
  while (!stem.empty() && !fits(stem + ext)) stem.pop_back();
  s = stem + ext;
}

}  // namespace

bool is_reserved_device_name(std::string_view name) {
  // Windows looks at what comes before the first dot, ignoring trailing blanks.
  std::u32string base = decode(name.substr(0, std::min(name.find('.'), name.size())));
  while (!base.empty() && (base.back() == ' ')) base.pop_back();
  std::u32string up;
  for (char32_t c : base)
    up.push_back(c < 0x80 ? static_cast<char32_t>(std::toupper(static_cast<int>(c))) : c);
  static constexpr std::array<std::u32string_view, 6> plain = {U"CON", U"PRN",    U"AUX",
                                                               U"NUL", U"CONIN$", U"CONOUT$"};
  if (std::ranges::find(plain, std::u32string_view(up)) != plain.end()) return true;
  // The length must be exactly four: "com1.txt" is reserved through "COM1", but "COM10" is not.
  if (up.size() == 4 && (up.starts_with(U"COM") || up.starts_with(U"LPT"))) {
    const char32_t d = up[3];
    return (d >= U'0' && d <= U'9') || d == 0xB9 || d == 0xB2 || d == 0xB3;
  }
  return false;
}

std::optional<std::string> safe_file_name(std::string_view name) {
  std::u32string s = decode(name);
  // Both separators cut on every platform: "a/b\c.txt" gives "c.txt", and a name that ends in a
  // separator becomes empty and is refused below.
  if (const auto cut = s.find_last_of(U"/\\"); cut != std::u32string::npos) s.erase(0, cut + 1);
  // Each step can expose work for another ("a. ." loses its dot only after its blank), so the
  // steps run until the name no longer changes.
  for (;;) {
    // The steps only take characters away, so the loop ends.
    const std::u32string before = s;
    std::erase_if(s, [](char32_t c) {
      return is_control(c) || is_format(c) ||
             std::u32string_view(U"\"*:<>?|").find(c) != std::u32string_view::npos;
    });
    trim(s);
    while (!s.empty() && s.back() == U'.') s.pop_back();
    // Cutting a name without an extension can leave a blank or a dot at its end, which the next
    // turn removes.
    cap_length(s);
    if (s == before) break;
  }
  if (s.empty() || s == U"." || s == U"..") return std::nullopt;
  std::string out = encode(s);
  // Tested on the finished name, since cleaning can produce a device name: "C*ON" becomes "CON".
  if (is_reserved_device_name(out)) return std::nullopt;
  return out;
}

// Replaces one for one and neither trims nor refuses, so the result can be nothing but blanks.
std::string sanitize_file_name(std::string_view text) {
  std::u32string s = decode(text);
  for (char32_t& c : s)
    if (is_control(c) || std::u32string_view(U"<>:\"/\\|?*").find(c) != std::u32string_view::npos)
      c = U' ';
  return encode(s);
}

std::string format_size(std::uint64_t n) {
  if (n < 1000) return fmt::format("{} bytes", n);
  double x = static_cast<double>(n) / 1000.0;
  std::string_view unit = "kB";
  if (x >= 1000) {
    x /= 1000;
    unit = "MB";
    if (x >= 1000) {
      x /= 1000;
      unit = "GB";
    }
  }
  std::string text = fmt::format("{:.1f} {}", x, unit);
  std::ranges::replace(text, '.', ',');
  return text;
}

namespace {

// symlink_status does not follow links, so a link whose target is gone still counts as taken.
bool exists_here(const std::filesystem::path& p) {
  std::error_code ec;
  (void)std::filesystem::symlink_status(p, ec);
  return !ec;
}

}  // namespace

std::string numbered_name(std::string_view name, std::uint64_t n) {
  if (n <= 1) return std::string(name);
  // The last dot splits unless it leads the name: "a.tar.gz" with 2 gives "a.tar (2).gz", and
  // ".profile" gives ".profile (2)".
  const auto dot = name.rfind('.');
  const bool split = dot != std::string_view::npos && dot > 0;
  const std::string_view stem = split ? name.substr(0, dot) : name;
  const std::string_view ext = split ? name.substr(dot) : std::string_view{};
  return fmt::format("{} ({}){}", stem, n, ext);
}

std::filesystem::path free_file_name(const std::filesystem::path& folder, std::string_view name) {
  for (std::uint64_t n = 1;; ++n) {
    auto candidate = folder / numbered_name(name, n);
    if (!exists_here(candidate)) return candidate;
  }
}

std::string recording_file_name(std::string_view host_name, std::string_view stamp) {
  std::u32string s = decode(sanitize_file_name(host_name));
  std::u32string joined;
  bool gap = false;
  for (char32_t c : s) {
    if (is_space(c)) {
      // A blank is held back until another character follows, so runs become one blank and those
      // at either end vanish: "  PC   Sala 2 " gives "PC Sala 2".
      gap = !joined.empty();
      continue;
    }
    if (gap) joined.push_back(U' ');
    gap = false;
    joined.push_back(c);
  }
  while (!joined.empty() && joined.back() == U'.') joined.pop_back();
  while (!joined.empty() && joined.front() == U'.') joined.erase(0, 1);
  // Nothing left, as with a host name of dots alone, gives "Tarvix"; otherwise at most 80 code
  // points stay.
  std::string name =
      joined.empty() ? std::string("Tarvix") : encode(std::u32string_view(joined).substr(0, 80));
  return fmt::format("{} {}.webm", name, stamp);
}

std::filesystem::path unique_file_path(const std::filesystem::path& folder,
                                       std::string_view file_name) {
  auto first = folder / std::string(file_name);
  if (!exists_here(first)) return first;
  std::string_view stem = file_name;
  if (stem.ends_with(".webm")) stem.remove_suffix(5);
  for (int n = 2; n <= 999; ++n) {
    auto candidate = folder / fmt::format("{} ({}).webm", stem, n);
    if (!exists_here(candidate)) return candidate;
  }
  // With 2 to 999 taken, the first path comes back although something is there.
  return first;
}

std::string unicode_lower(std::string_view text) {
  // Made once and kept for the process, so that lowercasing does not follow the user's locale.
  // Without it, ASCII letters alone are lowered.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::u32string s = decode(text);
  for (char32_t& c : s) {
    if (utf8 != static_cast<locale_t>(nullptr))
      c = static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8));
    else if (c < 0x80)
      c = static_cast<char32_t>(proto::ascii_lower(static_cast<char>(c)));
  }
  return encode(s);
}

std::string path_text(const std::filesystem::path& path) {
  return proto::to_valid_utf8(path.native());
}

}  // namespace tarvix::core::files
