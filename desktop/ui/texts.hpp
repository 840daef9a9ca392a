// The texts a person reads in the window, in Spanish and English, by a fixed index: entry N of
// one language is the translation of entry N of the other. Screens name an entry by its name
// (text_ids.hpp); logs, console output and codes that travel between programs are not in here.
#pragma once

#include <array>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/ui/text_ids.hpp"

namespace tarvix::desktop::ui {

enum class Language { Spanish, English };

inline constexpr int kTextCount = 289;

// One row of the data: the entry and its two texts.
struct TextEntry {
  TextId id;
  std::string_view spanish;
  std::string_view english;
};

// Every row, in index order (checked when the program is compiled).
extern const std::array<TextEntry, kTextCount> kTextEntries;

// The table of one language. Cheap to copy: a session window keeps the one it was opened with.
class TextTable {
 public:
  constexpr explicit TextTable(Language language) : language_(language) {}
  Language language() const { return language_; }
  // The entry; an index outside 0 to 288 gives the empty text rather than undefined behaviour.
  std::string_view operator[](TextId id) const;
  static constexpr std::size_t size() { return kTextCount; }

 private:
  Language language_;
};

TextTable text_table(Language language);
std::string_view text(Language language, TextId id);

// A message kept on screen by what it says rather than in which language: drawn in the language
// of each frame, so a language switch translates a message already shown.
struct ShownText {
  std::optional<TextId> id;         // an entry of the table, or none for `made`
  std::array<std::string, 2> made;  // Spanish and English, for a text not in the table

  static ShownText entry(TextId id) { return {id, {}}; }
  static ShownText both(std::string spanish, std::string english) {
    return {std::nullopt, {std::move(spanish), std::move(english)}};
  }
  bool empty() const { return !id && made[0].empty() && made[1].empty(); }
  void clear() { *this = {}; }
  std::string in(TextTable t) const {
    if (id) return std::string(t[*id]);
    return made[t.language() == Language::English ? 1 : 0];
  }
};

// Fills placeholders ("{}", "{who}", "{org}", …) in one pass over the entry: every occurrence of
// each placeholder is replaced, and what a value brings in (even "{who}") is never looked at
// again. Where two placeholders start at the same place, the earlier pair wins.
std::string fill_placeholders(
    std::string_view entry,
    std::initializer_list<std::pair<std::string_view, std::string_view>> values);
inline std::string fill_placeholders(std::string_view entry, std::string_view placeholder,
                                     std::string_view value) {
  return fill_placeholders(entry, {{placeholder, value}});
}

}  // namespace tarvix::desktop::ui
