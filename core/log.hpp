// The process log, the process clock and small process-wide helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "os/clock.hpp"
#include "os/invariant.hpp"

namespace tarvix::core {

// One line to standard error and, when a log file is open, to that file.
void log_line(std::string_view text);
// A broken invariant of the program itself: its short English text as a log line, then the
// process stops.
using os::broken_invariant;
// The same line to the log file only; nothing when no file is open.
void log_line_file_only(std::string_view text);
// Appends the run header and makes the file the log target; false when it cannot be opened.
// A new file is the user's alone: logs name people, computers and connections.
bool open_log_file(const std::filesystem::path& path);

// The line as written (without the line feed), for a given elapsed time in seconds.
std::string format_log_line(double elapsed_seconds, std::string_view text);
// "\n=== YYYY-MM-DD HH:MM:SS UTC ===\n" for the given time.
std::string run_header(std::int64_t unix_seconds);

// Microseconds since the process clock started (its first reading by anyone).
std::uint64_t clock_us();
// An instant of the monotonic clock on the scale of clock_us (never below 0).
std::uint64_t instant_to_us(Instant instant);
// Seconds since the process clock started, as the log shows them.
double clock_seconds();

// The proleptic Gregorian date of a day counted from 1970-01-01 (day 0; earlier days negative).
struct CivilDate {
  std::int64_t year;
  unsigned month, day;  // 1-12, 1-31
};
CivilDate civil_from_days(std::int64_t days);

// "YYYY-MM-DD HH:MM:SS UTC" for a number of seconds since 1970 (negative counts as 0).
std::string utc_text(std::int64_t unix_seconds);
// The current system time as utc_text.
std::string utc_timestamp_text();

// Processor time (user plus kernel) used by the whole process, in seconds; 0.0 when unknown.
double process_cpu_seconds();
// Logical processors this process may use, at least 1: those of its CPU affinity, fewer when
// its control group (or one above it) has a processor quota.
unsigned processor_count();
// The processors a cgroup "cpu.max" text allows ("QUOTA PERIOD", rounded up), none for "max" or
// a text that does not read.
std::optional<unsigned> cpu_max_processors(std::string_view cpu_max);
// The count for an affinity count and the cgroup folder of the process (its quota and those of
// the folders above it, up to `root`).
unsigned processor_count_for(unsigned affinity, const std::filesystem::path& root,
                             const std::filesystem::path& group);

// The user's local application data (os/known_folders.hpp) joined with "Tarvix"; only
// computed.
std::filesystem::path data_folder();
// Creates the folder and its missing parents for this user alone (0700), as a data folder
// holds settings, known computers and the history of connections; folders that are there
// already keep their mode. An error when it cannot be made or is not a folder.
std::error_code make_private_folder(const std::filesystem::path& folder);

// Writes every byte, going on after short writes and interruptions; 0, or the errno of the
// failure.
int write_all_bytes(int fd, std::string_view bytes);

// The path whose extension is replaced by "tmp" (added when there is none).
std::filesystem::path tmp_path_for(const std::filesystem::path& target);
// Replaces the file whole through its tmp file and a rename; the folder must exist. The file
// is the user's alone unless the caller gives a wider mode.
std::expected<void, std::string> write_via_tmp(const std::filesystem::path& target,
                                               std::string_view bytes, unsigned mode = 0600);

}  // namespace tarvix::core
