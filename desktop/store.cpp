/*
 * Fills a Store from two JSON files, changes it in memory and writes it back, and turns stored
 * times into text for the window. Each change to the list of computers is made in memory first and
 * then goes through save_known_computers, which sorts and trims before write_file runs. A failed
 * write therefore returns an error text while the store keeps the change. The date texts share
 * local_time, which splits a time and an offset into a day number and a second of that day.
 */
#include "desktop/store.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include "core/log.hpp"
#include "os/known_folders.hpp"
#include "os/time_zone.hpp"
#include "proto/text.hpp"

namespace tarvix::desktop {
namespace {

constexpr std::string_view kSettingsFile = "ajustes.json";
constexpr std::string_view kKnownFile = "equipos.json";

Saved write_file(const std::filesystem::path& folder, std::string_view name,
                 const std::string& text) {
  // The folder may not exist yet on a first save, so it is made before the file; a failure here
  // stops the save with its own text.
  std::error_code ec = core::make_private_folder(folder);
  if (ec)
    return std::unexpected(
        fmt::format("no se puede crear la carpeta {}: {}", folder.string(), ec.message()));
  return save_state_file(folder / name, text);
}

void sort_and_trim(KnownList& known) {
  std::stable_sort(known.begin(), known.end(),
                   [](const Known& a, const Known& b) { return a.last > b.last; });
  // Each turn drops one entry, searching from the back, where the oldest are after the sort. With
  // 203 entries of which 202 are favourites, the first turn removes the one other entry and the
  // second finds none and stops at 202.
  while (known.size() > kKnownLimit) {
    auto oldest =
        std::find_if(known.rbegin(), known.rend(), [](const Known& k) { return !k.favourite; });
    if (oldest == known.rend()) break;  // all favourites: every one is kept
    // A reverse iterator's base() points one element further on, so it is advanced once first to
    // make base() land on the entry found.
    known.erase(std::next(oldest).base());
  }
}

// The pointer goes into the vector: use it before anything adds, sorts or erases entries. Null
// when the number is not in the list.
Known* find_known(Store& store, std::uint32_t id) {
  auto it = std::find_if(store.known.begin(), store.known.end(),
                         [id](const Known& k) { return k.id == id; });
  return it == store.known.end() ? nullptr : &*it;
}

// Seconds kept far inside the 64-bit range, so that adding an offset cannot overflow; that is
// still millions of years either way.
std::int64_t clamp_secs(std::int64_t secs) {
  constexpr std::int64_t kFar = std::int64_t{1} << 52;
  return std::clamp(secs, -kFar, kFar);
}

struct LocalTime {
  std::int64_t day;     // days since 1970-01-01, local
  std::int64_t second;  // of that day
};

LocalTime local_time(std::int64_t secs, std::int64_t offset) {
  std::int64_t t = clamp_secs(secs) + clamp_secs(offset);
  std::int64_t day = t / 86400;
  // Division cuts towards zero: for t = -1 it gives day 0 and remainder -1, so the day becomes -1
  // and the second 86399.
  if (t % 86400 < 0) --day;  // floor, so that times before 1970 work
  return {day, t - 86400 * day};
}

}  // namespace

Store load_store(const std::filesystem::path& folder) {
  Store store;
  store.folder = folder;
  if (auto s = load_state_file<Settings>(folder / kSettingsFile)) store.settings = std::move(*s);
  if (auto k = load_state_file<KnownList>(folder / kKnownFile)) store.known = std::move(*k);
  return store;
}

std::filesystem::path mock_up_folder() {
  return os::temp_folder() / "tarvix-maqueta";
}

Store demo_store() {
  struct Sample {
    std::uint32_t id;
    std::string_view name;
    std::uint64_t age;
    bool favourite;
  };
  static constexpr Sample kSamples[] = {
      {512884109, "Servidor del almacén", 1200, true},
      {238117640, "PC de administración", 7200, false},
      {771305222, "Portátil de comercial", 86400, false},
      {604952318, "Servidor de bases de datos", 259200, true},
      {419660075, "Equipo de recepción", 777600, false},
  };
  Store store;
  store.folder = mock_up_folder();
  // Ages are taken from the clock at each call, so the samples keep showing a recent time, a
  // weekday and older dates. The subtraction is guarded because the values are unsigned.
  std::uint64_t now = unix_now_secs();
  for (const Sample& s : kSamples)
    store.known.push_back(
        {s.id, std::string(s.name), now >= s.age ? now - s.age : 0, s.favourite, true});
  return store;
}

Saved save_settings(const Store& store) {
  return write_file(store.folder, kSettingsFile, to_pretty_json(store.settings));
}

Saved save_known_computers(Store& store) {
  sort_and_trim(store.known);
  return write_file(store.folder, kKnownFile, to_pretty_json(store.known));
}

Saved forget_known_computer(Store& store, std::uint32_t id) {
  std::erase_if(store.known, [id](const Known& k) { return k.id == id; });
  return save_known_computers(store);
}

Saved rename_known_computer(Store& store, std::uint32_t id, std::string_view name) {
  std::string_view trimmed = proto::trim_white_space(name);
  Known* k = find_known(store, id);
  // Nothing to do counts as success, so the caller gets no error for an unknown number or a blank
  // name.
  if (k == nullptr || trimmed.empty()) return {};
  k->name = std::string(trimmed);
  k->renamed = true;
  return save_known_computers(store);
}

Saved remember_computer(Store& store, std::uint32_t id, std::string_view name,
                        std::uint64_t now_secs) {
  if (Known* k = find_known(store, id)) {
    k->last = now_secs;
    // A name the user chose outlives what the computer reports, and an empty report does not wipe
    // a known name.
    if (!name.empty() && !k->renamed) k->name = std::string(name);
  } else {
    store.known.push_back({id, std::string(name), now_secs, false, false});
  }
  return save_known_computers(store);
}

std::uint64_t unix_now_secs() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs > 0 ? static_cast<std::uint64_t>(secs) : 0;
}

std::int64_t local_utc_offset_secs() {
  return os::utc_offset_secs_now();
}

std::string format_date_time(std::int64_t unix_secs, std::int64_t utc_offset_secs) {
  LocalTime t = local_time(unix_secs, utc_offset_secs);
  core::CivilDate d = core::civil_from_days(t.day);
  // Second 32703 of the day gives 9 hours, 5 minutes and 3 seconds, written 09.05.03.
  return fmt::format("{}-{:02}-{:02} {:02}.{:02}.{:02}", d.year, d.month, d.day, t.second / 3600,
                     t.second % 3600 / 60, t.second % 60);
}

std::string format_last_seen(ui::TextTable texts, std::int64_t then_secs, std::int64_t now_secs,
                             std::int64_t utc_offset_secs) {
  LocalTime then = local_time(then_secs, utc_offset_secs);
  LocalTime now = local_time(now_secs, utc_offset_secs);
  // A time later than now, as after the clock was set back, also reads as today. Days are compared
  // by the calendar, so 23:59 seen at 00:01 is already yesterday.
  if (then.day >= now.day)
    return fmt::format("{}, {:02}:{:02}", texts[ui::txt::kToday], then.second / 3600,
                       then.second % 3600 / 60);
  std::int64_t ago = now.day - then.day;
  if (ago == 1) return std::string(texts[ui::txt::kYesterday]);
  // Stops at six days, since seven would give the name of today's own weekday.
  if (ago <= 6) {
    // Day 0 was a Thursday; 0 is Monday.
    int weekday = static_cast<int>(((then.day + 3) % 7 + 7) % 7);
    // The table must hold the seven weekdays in a row from Monday: day 0 gives 3, the fourth of
    // them.
    return std::string(texts[ui::txt::kMonday + weekday]);
  }
  core::CivilDate d = core::civil_from_days(then.day);
  // Months count from 1, hence the -1; the twelve names must follow kJan in order.
  std::string_view month = texts[ui::txt::kJan + static_cast<int>(d.month) - 1];
  if (d.year == core::civil_from_days(now.day).year) return fmt::format("{} {}", d.day, month);
  return fmt::format("{} {} {}", d.day, month, d.year);
}

}  // namespace tarvix::desktop
