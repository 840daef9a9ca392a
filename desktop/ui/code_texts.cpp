#include "desktop/ui/code_texts.hpp"

#include <fmt/format.h>

#include <utility>

namespace tarvix::desktop::ui {
namespace {

struct CodeRow {
  std::string_view code;
  int text;
};

// The row of the code, or nullptr for the fallback.
template <std::size_t N>
const CodeRow* find_code(const CodeRow (&rows)[N], std::string_view code) {
  for (const CodeRow& r : rows)
    if (r.code == code) return &r;
  return nullptr;
}

constexpr CodeRow kFileErrors[] = {
    {"not_found", 246}, {"denied", 247},     {"not_a_file", 248}, {"no_space", 249},
    {"busy", 250},      {"incomplete", 251}, {"no_user", 252},
};

constexpr CodeRow kApiErrors[] = {
    {"no_server", 159},    {"invalid_credentials", 156}, {"invalid_code", 157},
    {"rate_limited", 158}, {"unauthorized", 160},
};

struct RefusalRow {
  std::string_view code;
  int message, hint;
};
constexpr RefusalRow kRefusals[] = {
    {"expired_code", 78, 83},
    {"used_code", 79, 83},
    {"invalid_code", 80, 84},
    {"rate_limited", 81, 84},
};

}  // namespace

std::string file_error_text(TextTable texts, std::string_view code) {
  if (const CodeRow* r = find_code(kFileErrors, code)) return std::string(texts[r->text]);
  return fmt::format("{}: {}", texts[253], code);
}

std::string api_error_text(TextTable texts, std::string_view code) {
  if (const CodeRow* r = find_code(kApiErrors, code)) return std::string(texts[r->text]);
  return fmt::format("{} ({})", texts[161], code);
}

RefusalText enrolment_refusal_text(TextTable texts, std::string_view code) {
  for (const RefusalRow& r : kRefusals)
    if (r.code == code) return {std::string(texts[r.message]), std::string(texts[r.hint])};
  return {fill_placeholders(texts[82], "{code}", code), std::string(texts[84])};
}

std::string computer_count_text(TextTable texts, std::uint64_t count, std::uint64_t online) {
  std::string count_part = count == 1 ? std::string(texts[29])
                                      : fill_placeholders(texts[30], "{}", std::to_string(count));
  std::string online_part =
      online != 0 ? fmt::format("{} {}", online, texts[32]) : std::string(texts[31]);
  return fmt::format("{} · {}", count_part, online_part);
}

std::string inside_names_text(TextTable texts, std::span<const std::string> names) {
  if (names.empty()) return {};
  if (names.size() == 1) return fill_placeholders(texts[38], "{who}", names.front());
  std::string list;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (i > 0) list += ", ";
    list += names[i];
  }
  return fill_placeholders(texts[39], "{who}",
                           fmt::format("{} {} {}", list, texts[40], names.back()));
}

}  // namespace tarvix::desktop::ui
