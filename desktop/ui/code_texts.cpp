/*
 * Looks a code up in a fixed table of text ids and resolves the id through the TextTable that the
 * caller passes in. File and API codes share one lookup, while refusals have their own table
 * because each carries a hint beside its message. A code without a row still gives a sentence with
 * the code inside it, so it can be read out or reported. The two composed texts at the end pick
 * the singular, plural or none form before they fill in numbers and names.
 */
#include "desktop/ui/code_texts.hpp"

#include <fmt/format.h>

#include <utility>

namespace tarvix::desktop::ui {
namespace {

struct CodeRow {
  std::string_view code;
  TextId text;
};

// The row of the code, or nullptr for the fallback.
template <std::size_t N>
const CodeRow* find_code(const CodeRow (&rows)[N], std::string_view code) {
  // The first match wins, and the pointer stays valid after the call because the tables have
  // static storage.
  for (const CodeRow& r : rows)
    if (r.code == code) return &r;
  return nullptr;
}

constexpr CodeRow kFileErrors[] = {
    {"not_found", txt::kDoesNotExist},
    {"denied", txt::kNoPermission},
    {"not_a_file", txt::kNotFile},
    {"no_space", txt::kDiskFull},
    {"busy", txt::kTooManyFiles},
    {"incomplete", txt::kDidNotArrive},
    {"no_user", txt::kNobodySignedComputer},
};

// invalid_code and rate_limited also have rows in kRefusals, with other texts, so a caller must
// pick the function by where the code came from.
constexpr CodeRow kApiErrors[] = {
    {"no_server", txt::kServerCannotReached},  {"invalid_credentials", txt::kEmailPasswordNot},
    {"invalid_code", txt::kCodeNotRight},      {"rate_limited", txt::kTooManyAttempts},
    {"unauthorized", txt::kSessionHasExpired},
};

struct RefusalRow {
  std::string_view code;
  TextId message, hint;
};
constexpr RefusalRow kRefusals[] = {
    {"expired_code", txt::kCodeHasExpired, txt::kAskAnotherOne},
    {"used_code", txt::kCodeHasBeen, txt::kAskAnotherOne},
    {"invalid_code", txt::kThereNoSuch, txt::kTypeAgainSettings},
    {"rate_limited", txt::kTooManyWrong, txt::kTypeAgainSettings},
};

}  // namespace

std::string file_error_text(TextTable texts, std::string_view code) {
  if (const CodeRow* r = find_code(kFileErrors, code)) return std::string(texts[r->text]);
  return fmt::format("{}: {}", texts[txt::kSessionCouldNotBeDone], code);
}

std::string api_error_text(TextTable texts, std::string_view code) {
  if (const CodeRow* r = find_code(kApiErrors, code)) return std::string(texts[r->text]);
  return fmt::format("{} ({})", texts[txt::kCouldNotBeDone], code);
}

RefusalText enrolment_refusal_text(TextTable texts, std::string_view code) {
  for (const RefusalRow& r : kRefusals)
    if (r.code == code) return {std::string(texts[r.message]), std::string(texts[r.hint])};
  return {fill_placeholders(texts[txt::kServerDidNot], "{code}", code),
          std::string(texts[txt::kTypeAgainSettings])};
}

std::string computer_count_text(TextTable texts, std::uint64_t count, std::uint64_t online) {
  // Exactly 1 takes the singular text; 0 goes through the plural one and shows its number.
  std::string count_part =
      count == 1 ? std::string(texts[txt::kOneComputer])
                 : fill_placeholders(texts[txt::kNComputers], "{}", std::to_string(count));
  std::string online_part = online != 0 ? fmt::format("{} {}", online, texts[txt::kOnline])
                                        : std::string(texts[txt::kNoneOnline]);
  return fmt::format("{} · {}", count_part, online_part);
}

std::string inside_names_text(TextTable texts, std::span<const std::string> names) {
  if (names.empty()) return {};
  if (names.size() == 1) return fill_placeholders(texts[txt::kOneIsInside], "{who}", names.front());
  std::string list;
  // Stops before the last name, which the joining word takes: for A, B and C, i runs over 0 and 1,
  // list becomes "A, B", and C is added below.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    if (i > 0) list += ", ";
    list += names[i];
  }
  return fill_placeholders(texts[txt::kSeveralAreInside], "{who}",
                           fmt::format("{} {} {}", list, texts[txt::kAnd], names.back()));
}

}  // namespace tarvix::desktop::ui
