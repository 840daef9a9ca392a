/*
 * Turns the key names of test scripts into Windows virtual-key codes, one name at a time or as a
 * combination joined by "+". A combination is cut at its plus signs and the trimmed pieces go in
 * turn through the single-name lookup, which tries a table of words, then F1 to F12, then one
 * letter or digit. Nothing is kept between calls, and the first unknown piece ends the parse with
 * an error.
 */
#include "desktop/script_keys.hpp"

#include <array>
#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "proto/text.hpp"

namespace tarvix::desktop {

std::optional<std::uint16_t> key_name_to_vk(std::string_view name) {
  std::string lower;
  lower.reserve(name.size());
  for (char c : name) lower.push_back(proto::ascii_lower(c));

  static constexpr std::array<std::pair<std::string_view, std::uint16_t>, 22> named{{
      {"esc", 27},     {"tab", 9},       {"enter", 13},     {"intro", 13},  {"space", 32},
      {"espacio", 32}, {"retroceso", 8}, {"supr", 46},      {"inicio", 36}, {"fin", 35},
      {"repag", 33},   {"avpag", 34},    {"izquierda", 37}, {"arriba", 38}, {"derecha", 39},
      {"abajo", 40},   {"shift", 160},   {"mayus", 160},    {"ctrl", 162},  {"alt", 164},
      {"altgr", 165},  {"win", 91},
  }};
  for (const auto& [word, vk] : named) {
    if (word == lower) return vk;
  }

  if (lower.size() > 1 && lower.front() == 'f') {
    std::string_view digits = std::string_view(lower).substr(1);
    // from_chars takes no plus sign, so one is dropped first: "f+5" alone gives 116, like "f5".
    if (digits.front() == '+') digits.remove_prefix(1);
    unsigned number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (!digits.empty() && ec == std::errc() && end == digits.data() + digits.size() &&
        number >= 1 && number <= 12) {
      // F1 has code 112, so "f12" gives 111 + 12 = 123.
      return static_cast<std::uint16_t>(111 + number);
    }
  }

  if (lower.size() == 1) {
    char c = lower.front();
    // Letter codes equal the capital's ASCII value: "q" gives 81.
    if (c >= 'a' && c <= 'z') return static_cast<std::uint16_t>(c - 'a' + 'A');
    if (c >= '0' && c <= '9') return static_cast<std::uint16_t>(c);
  }
  return std::nullopt;
}

std::expected<std::vector<std::uint16_t>, std::string> parse_key_combination(
    std::string_view text) {
  std::string_view rest = proto::trim_white_space(text);
  std::vector<std::uint16_t> codes;
  while (true) {
    std::size_t plus = rest.find('+');
    std::string_view piece = rest.substr(0, plus);
    auto vk = key_name_to_vk(proto::trim_white_space(piece));
    // An empty text or a doubled "+" leaves an empty piece, which matches no name and fails here.
    if (!vk) return std::unexpected(fmt::format("tecla desconocida: {}", piece));
    codes.push_back(*vk);
    if (plus == std::string_view::npos) return codes;
    rest.remove_prefix(plus + 1);
  }
}

}  // namespace tarvix::desktop
