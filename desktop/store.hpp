// The window's own store: the user's settings ("ajustes.json") and the computers this
// technician connected to ("equipos.json"), held in memory and written back at each change.
// It belongs to the thread that draws the window and has no lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "desktop/json_forms.hpp"
#include "desktop/ui/texts.hpp"

namespace tarvix::desktop {

// At most this many known computers are written; favourites are never dropped to get there.
inline constexpr std::size_t kKnownLimit = 200;

struct Store {
  std::filesystem::path folder;  // the data folder; made with its parents before each write
  KnownList known;               // newest first by `last` after every save
  Settings settings;
};

using Saved = std::expected<void, std::string>;

// Each file on its own: a missing or unreadable one, or one that does not read, gives all-absent
// settings or an empty list.
Store load_store(const std::filesystem::path& folder);
// The mock-up's sample store in mock_up_folder(), which is not made until something is saved.
Store demo_store();
// "tarvix-maqueta" in the system's folder for temporary files.
std::filesystem::path mock_up_folder();

// Both files are replaced whole through a temporary file and a rename, so that a crash while
// writing leaves the previous content rather than a cut file that would read as empty.
Saved save_settings(const Store& store);
// Sorts newest first (stable), trims to kKnownLimit from the oldest non-favourite, writes.
Saved save_known_computers(Store& store);
// Removes every entry of the number and saves, also when there was none.
Saved forget_known_computer(Store& store, std::uint32_t id);
// A name trimmed of white space and not empty, on a number in the list: the user's own name
// for it from now on; anything else changes and writes nothing.
Saved rename_known_computer(Store& store, std::uint32_t id, std::string_view name);
// The last connection (and the reported name, unless empty or renamed) of a known computer,
// or a new entry; then saves.
Saved remember_computer(Store& store, std::uint32_t id, std::string_view name,
                        std::uint64_t now_secs);

// Whole seconds since 1970 of the system clock, cut; 0 before 1970.
std::uint64_t unix_now_secs();
// How far local time is from UTC now, in seconds, from the system's time zone.
std::int64_t local_utc_offset_secs();
// "2025-03-07 09.05.03": the local date and time, full stops between the time's parts.
std::string format_date_time(std::int64_t unix_secs, std::int64_t utc_offset_secs);
// "hoy, 09:05", "ayer", a weekday, "5 ene" or "5 ene 2023".
std::string format_last_seen(ui::TextTable texts, std::int64_t then_secs, std::int64_t now_secs,
                             std::int64_t utc_offset_secs);

}  // namespace tarvix::desktop
