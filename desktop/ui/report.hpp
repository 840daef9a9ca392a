// The technician's history of connections: one block of plain Spanish text per attempt of a
// session, appended to "conexiones.txt" in the data folder when the attempt ends. While the
// session runs, its statistics are sampled once a second for the block's figures.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/media/samples.hpp"
#include "core/viewer/viewer.hpp"
#include "os/clock.hpp"

namespace tarvix::desktop::ui {

using ReportInstant = Instant;

inline constexpr std::string_view kReportFile = "conexiones.txt";
// A file larger than this loses its older half (whole blocks) before the next block goes in.
inline constexpr std::uintmax_t kReportFileLimit = 524288;

struct SessionReport {
  std::filesystem::path file;  // the data folder joined with "conexiones.txt"
  std::string started;         // UTC date and time at which the session window opened
  std::uint32_t computer = 0;
  std::string name;                // as the remote computer reports it; empty until known
  std::vector<std::string> notes;  // the session's connection details
  ReportInstant start{};
  std::optional<ReportInstant> inside_since;
  ReportInstant next_sample{};
  core::Samples fps;            // pictures per second, one sample a second while inside
  core::Samples kbps;           // received kbit/s
  core::Samples round_trip_ms;  // when the session knows it
  std::uint32_t reconnections = 0;
  bool reconnecting = false;  // counted once per stay in Reconnecting
  bool written = false;
};

SessionReport new_session_report(const std::filesystem::path& data_folder, std::uint32_t computer,
                                 ReportInstant now = Clock::now());

// Every frame, under the session state's lock. Allocates nothing unless a sample is due or the
// notes or the name changed.
void session_stats_tick(SessionReport& report, const core::viewer::ViewerState& state,
                        ReportInstant now = Clock::now());

// The block as it is appended, ending with an empty line.
std::string session_report_block(const SessionReport& report, std::string_view end_text,
                                 ReportInstant now = Clock::now());

// Appends the block once: later calls do nothing, also after a failure (which is logged).
void append_session_report(SessionReport& report, std::string_view end_text,
                           ReportInstant now = Clock::now());

}  // namespace tarvix::desktop::ui
