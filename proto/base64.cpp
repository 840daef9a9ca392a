/*
 * Turns bytes into Base64 text and back for two alphabets. Both encoders share one loop that
 * differs only in alphabet and padding, and both decoders end in decode_unpadded with a table
 * built from the matching alphabet; the padded form strips its "=" signs first. No state is kept
 * between calls, and malformed text gives nullopt.
 */
#include "proto/base64.hpp"

#include <array>

namespace tarvix::proto {

namespace {

constexpr std::string_view standard_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view url_alphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

using Table = std::array<std::int8_t, 256>;

// Inverts an alphabet at compile time: a character's entry is its position ('B' gives 1), and -1
// marks every byte outside the alphabet, "=" included.
constexpr Table make_table(std::string_view alphabet) {
  Table t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return t;
}

constexpr Table standard_table = make_table(standard_alphabet);
constexpr Table url_table = make_table(url_alphabet);

std::string encode(const std::uint8_t* p, std::size_t n, std::string_view alphabet, bool pad) {
  std::string out;
  // Four characters for every started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8. This
  // is exact with padding and at most two too many without.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  // One byte left over needs two characters, two bytes need three; the unused low bits go out as
  // zeros, which decode_unpadded insists on. The byte 77 gives "TQ".
  const std::size_t rest = n - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{p[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// Decodes characters of the alphabet only; `text` holds no padding here. A length that
// leaves one character over, or set bits that carry no data, is refused.
std::optional<std::vector<std::uint8_t>> decode_unpadded(std::string_view text, const Table& t) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
    const std::int8_t v = t[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Drops the bits just written, so acc holds only those still waiting. After "TQ" it is 0;
      // "TR" yields the same byte but leaves 1 and is refused below.
      acc &= (1u << bits) - 1;
    }
  }
  if (acc != 0) return std::nullopt;  // leftover bits must be zero
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                standard_alphabet, true);
}
std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  return encode(bytes.data(), bytes.size(), standard_alphabet, true);
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  if (!text.empty() && text.back() == '=') pad = 1;
  if (text.size() >= 2 && text[text.size() - 2] == '=') {
    if (pad == 0) return std::nullopt;  // "x=" followed by a data character
    pad = 2;
  }
  // Any further "=" stays in the text and is refused by its -1 entry, as in "====".
  return decode_unpadded(text.substr(0, text.size() - pad), standard_table);
}

std::string base64url_encode(std::string_view bytes) {
  return encode(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(), url_alphabet,
                false);
}
std::string base64url_encode(const std::vector<std::uint8_t>& bytes) {
  return encode(bytes.data(), bytes.size(), url_alphabet, false);
}

std::optional<std::vector<std::uint8_t>> base64url_decode(std::string_view text) {
  return decode_unpadded(text, url_table);
}

}  // namespace tarvix::proto
