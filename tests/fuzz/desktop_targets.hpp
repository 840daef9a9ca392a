// The checks that the fuzz targets of the window's files, the agent's pipe messages and test
// scripts run on one input; the GCC test build runs the same checks on the seed inputs and on
// every input that once made a target fail.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <ranges>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "desktop/json_forms.hpp"
#include "desktop/script_keys.hpp"
#include "desktop/script_text.hpp"
#include "desktop/store.hpp"
#include "proto/utf8.hpp"
#include "tests/fuzz/targets.hpp"

namespace tarvix::fuzz {

namespace forms_check {

// A form that reads writes compact and pretty texts that both read back to it (the same value,
// where its type compares).
template <class T, bool kCompares = true>
void check_form(std::string_view text) {
  auto value = desktop::from_json<T>(text);
  if (!value) return;
  const std::string compact = desktop::to_compact_json(*value);
  const std::string pretty = desktop::to_pretty_json(*value);
  require(!pretty.empty() && pretty.back() != '\n');
  for (const std::string& written : {compact, pretty}) {
    auto again = desktop::from_json<T>(written);
    require(again.has_value() && desktop::to_compact_json(*again) == compact);
    if constexpr (kCompares) require(*again == *value);
  }
}

}  // namespace forms_check

// Every state file form and every pipe message form on the same text.
inline void check_state_files(const std::uint8_t* data, std::size_t size) {
  using namespace desktop;
  using forms_check::check_form;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_form<Settings>(text);
  check_form<KnownList>(text);
  check_form<Trial>(text);
  check_form<NotPut>(text);
  check_form<Failures>(text);
  check_form<ReturnList>(text);
  check_form<UpdateNews>(text);
  check_form<core::host::HostEvent>(text);
  check_form<core::host::HostCommand, false>(text);
  if (auto e = deserialize_host_event(text)) {
    const std::string line = serialize_host_event(*e);
    require(line.find('\n') == std::string::npos && deserialize_host_event(line) == e);
  }
  if (auto c = deserialize_host_command(text)) {
    const std::string line = serialize_host_command(*c);
    auto again = deserialize_host_command(line);
    require(line.find('\n') == std::string::npos && again &&
            serialize_host_command(*again) == line);
  }
}

// The window's store loaded from the text as both of its files: what loads is what the forms
// read, and each change the user makes is written and loads back the same.
inline void check_store(const std::uint8_t* data, std::size_t size) {
  using namespace desktop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto folder = scratch_folder() / "datos";
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  write_bytes(folder / "ajustes.json", text);
  write_bytes(folder / "equipos.json", text);
  Store s = load_store(folder);
  require(s.settings == from_json<Settings>(text).value_or(Settings{}));
  require(s.known == from_json<KnownList>(text).value_or(KnownList{}));
  const auto favourites =
      std::ranges::count_if(s.known, [](const Known& k) { return k.favourite; });
  auto same_on_disk = [&] {
    const Store again = load_store(folder);
    require(again.settings == s.settings && again.known == s.known);
    require(std::ranges::is_sorted(s.known, std::greater{}, &Known::last));
  };
  require(save_settings(s).has_value() && save_known_computers(s).has_value());
  require(s.known.size() <=
          std::max<std::size_t>(kKnownLimit, static_cast<std::size_t>(favourites)));
  require(std::ranges::count_if(s.known, [](const Known& k) { return k.favourite; }) == favourites);
  same_on_disk();
  const std::uint32_t id = s.known.empty() ? 123456789 : s.known.back().id;
  require(rename_known_computer(s, id, " Nombre\tnuevo ").has_value());
  same_on_disk();
  require(remember_computer(s, id, "Equipo", 1700000000).has_value());
  same_on_disk();
  require(forget_known_computer(s, id).has_value());
  require(std::ranges::none_of(s.known, [&](const Known& k) { return k.id == id; }));
  same_on_disk();
  const auto texts = ui::text_table(ui::Language::Spanish);
  for (const Known& k : s.known) {
    const auto then = static_cast<std::int64_t>(
        std::min<std::uint64_t>(k.last, std::numeric_limits<std::int64_t>::max()));
    require(!format_last_seen(texts, then, 1700000000, 3600).empty());
    require(!format_date_time(then, -3600).empty());
  }
}

namespace script_check {

// A whole number as the script readers write it back.
template <class Int>
void check_whole(std::string_view text) {
  auto n = desktop::parse_whole<Int>(text);
  if (n) require(desktop::parse_whole<Int>(fmt::format("{}", *n)) == n);
}

inline void check_args(std::string_view args) {
  using namespace desktop;
  if (auto p = parse_point(args)) {
    require(p->x >= 0 && p->x <= 1 && p->y >= 0 && p->y <= 1);
    require(parse_point(fmt::format("{},{}", p->x, p->y)) == p);
  }
  if (auto s = parse_seconds(args)) {
    require(s->count() >= 0);
    (void)format_duration(*s);
    // Below a thousand seconds a double holds every nanosecond.
    if (*s < std::chrono::seconds(1000)) {
      const auto text = fmt::format("{}.{:09}", s->count() / 1000000000, s->count() % 1000000000);
      require(parse_seconds(text) == s);
    }
  }
  check_whole<std::int32_t>(args);
  check_whole<std::uint32_t>(args);
  if (auto keys = parse_key_combination(args))
    require(keys->size() == static_cast<std::size_t>(std::ranges::count(args, '+')) + 1);
  if (auto vk = key_name_to_vk(args)) require(*vk > 0 && *vk < 256);
  require(proto::is_valid_utf8(quoted_text(args)));
}

}  // namespace script_check

// A script's text: its steps are whole lines without their blanks at either end, the word
// before the first blank and the rest as written; each step's arguments as every step
// reads them.
inline void check_script(const std::uint8_t* data, std::size_t size) {
  using namespace desktop;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto lines = script_lines(text);
  std::size_t from = 0;
  for (const ScriptLine& line : lines) {
    require(!line.text.empty() && line.text.front() != '#');
    require(line.text.find('\n') == std::string::npos && line.word.find(' ') == std::string::npos);
    if (line.text.find(' ') == std::string::npos)
      require(line.word == line.text && line.args.empty());
    else
      require(line.text == line.word + " " + line.args);
    const auto at = text.find(line.text, from);
    require(at != std::string_view::npos);
    from = at + line.text.size();
    script_check::check_args(line.args);
  }
  require(script_lines(fmt::format(
              "{}", fmt::join(lines | std::views::transform(&ScriptLine::text), "\n"))) == lines);
}

}  // namespace tarvix::fuzz
