/*
 * Gathers the figures of one session attempt and turns them into a text block at the end of a
 * history file. new_session_report starts the record, session_stats_tick feeds it from the viewer
 * state while the session runs, and append_session_report formats it through session_report_block,
 * trims the file if it has grown too large and appends. All of them work on the caller's
 * SessionReport, which has no lock of its own. Failures to write go to the log and never reach the
 * caller.
 */
#include "desktop/ui/report.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <expected>
#include <fstream>
#include <sstream>
#include <system_error>
#include <variant>

#include "capture/helpers.hpp"
#include "core/log.hpp"
#include "core/net/api.hpp"
#include "proto/invitation.hpp"
#include "proto/num.hpp"
#include "proto/text.hpp"

namespace tarvix::desktop::ui {
namespace {

// Cut down to whole seconds, and a negative span counts as 0: 59.9 s gives "59 s", 125 s gives "2
// min 5 s".
std::string duration_text(ReportInstant from, ReportInstant to) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
  if (secs < 0) secs = 0;
  if (secs < 60) return fmt::format("{} s", secs);
  return fmt::format("{} min {} s", secs / 60, secs % 60);
}

// No decimals, exact halves to the even neighbour.
std::int64_t whole(double v) {
  // 2.5 becomes 2 and 3.5 becomes 4, under the default rounding mode that nearbyint follows.
  return proto::saturating_cast<std::int64_t>(std::nearbyint(v));
}

std::string cannot_write(const std::filesystem::path& file, std::string_view why) {
  return fmt::format("no se puede escribir en {}: {}", file.string(), why);
}

// Drops the older half of an oversized file, keeping whole blocks: from the first block header
// that starts a line at or after the middle byte. The search is over bytes, so neither a
// character cut in two by the middle nor a damaged byte elsewhere costs the newer half; the file
// is emptied only when no header follows the middle. It is replaced through a temporary file,
// so that a crash leaves the old content rather than nothing. The failure is the reason alone.
std::expected<void, std::string> trim_report_file(const std::filesystem::path& file) {
  std::error_code ec;
  auto size = std::filesystem::file_size(file, ec);
  // A size that cannot be read, as before the first block is ever written, means there is nothing
  // to trim and is no failure.
  if (ec || size <= kReportFileLimit) return {};
  std::ifstream in(file, std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  if (!in) return std::unexpected(std::string("no se puede leer"));
  const std::string text = all.str();
  std::string kept;
  std::size_t middle = text.size() / 2;
  // The pattern begins with the line break before a header, so the search starts one byte early:
  // with 600000 bytes it starts at 299999 and still finds a header that begins exactly at 300000.
  // The cut at header + 1 then drops that line break.
  std::size_t header = text.find("\n=== ", middle == 0 ? 0 : middle - 1);
  if (header != std::string::npos) kept = text.substr(header + 1);
  if (auto w = core::write_via_tmp(file, kept); !w) {
    std::string why = w.error();
    // The caller puts the file's path in front of the reason through cannot_write, so a path
    // already in the message would appear twice.
    const std::string prefix = fmt::format("no se puede escribir {}: ", file.string());
    if (why.starts_with(prefix)) why.erase(0, prefix.size());
    return std::unexpected(why);
  }
  return {};
}

}  // namespace

SessionReport new_session_report(const std::filesystem::path& data_folder, std::uint32_t computer,
                                 ReportInstant now) {
  SessionReport r;
  r.file = data_folder / kReportFile;
  r.started = core::utc_timestamp_text();
  r.computer = computer;
  r.start = now;
  // Due at once, so the first tick inside the session already takes a sample.
  r.next_sample = now;
  return r;
}

void session_stats_tick(SessionReport& report, const core::viewer::ViewerState& state,
                        ReportInstant now) {
  namespace phase = core::viewer::phase;
  if (std::holds_alternative<phase::Inside>(state.phase)) {
    // Set once and kept through reconnections, so the time inside includes the interruptions.
    if (!report.inside_since) report.inside_since = now;
    report.reconnecting = false;
    if (now >= report.next_sample) {
      // Counted from now and not from the missed moment, so a long pause between frames gives one
      // sample and not a burst of them.
      report.next_sample = now + std::chrono::seconds(1);
      core::samples_push(report.fps, state.stats.fps);
      core::samples_push(report.kbps, state.stats.total_kbps);
      if (state.stats.rtt_ms) core::samples_push(report.round_trip_ms, *state.stats.rtt_ms);
    }
  } else if (std::holds_alternative<phase::Reconnecting>(state.phase)) {
    // The flag is cleared only by Inside, so the many frames of one stay add a single
    // reconnection.
    if (!report.reconnecting) {
      report.reconnecting = true;
      ++report.reconnections;
    }
  }
  // Compared first so that an unchanged list costs no copy.
  if (!state.path_lines.empty() && report.notes != state.path_lines)
    report.notes = state.path_lines;
  // An empty name never replaces one already known.
  if (!state.device_name.empty() && report.name != state.device_name)
    report.name = state.device_name;
}

std::string session_report_block(const SessionReport& report, std::string_view end_text,
                                 ReportInstant now) {
  std::vector<std::string> lines;
  // The line has to keep its "=== " start, by which trim_report_file finds where a block begins.
  lines.push_back(fmt::format("=== {} · Tarvix {} en {} ===", report.started, core::program_version,
                              capture::windows_version()));
  lines.push_back(fmt::format("Equipo: {}{}", proto::format_device_id(report.computer),
                              report.name.empty() ? "" : fmt::format(" ({})", report.name)));
  for (const auto& note : report.notes) lines.push_back(proto::collapse_white_space(note));
  if (!report.inside_since)
    lines.push_back(
        fmt::format("No llegó a entrar; lo intentó {}", duration_text(report.start, now)));
  else
    lines.push_back(fmt::format("Dentro: {}; reconexiones: {}",
                                duration_text(*report.inside_since, now), report.reconnections));
  // Pictures per second and throughput are sampled together, so one test covers both. The low end
  // is the bad one for pictures, hence the 10th percentile; for the round trip it is the high end,
  // hence the 95th.
  if (!report.fps.values.empty()) {
    lines.push_back(fmt::format("Imágenes por segundo: mediana {}, la peor de cada diez {}",
                                whole(core::samples_percentile(report.fps, 50)),
                                whole(core::samples_percentile(report.fps, 10))));
    lines.push_back(fmt::format("Caudal: mediana {} kbit/s, máximo {}",
                                whole(core::samples_percentile(report.kbps, 50)),
                                whole(core::samples_max(report.kbps))));
  }
  if (!report.round_trip_ms.values.empty())
    lines.push_back(fmt::format("Ida y vuelta: mediana {} ms, p95 {}, máximo {}",
                                whole(core::samples_percentile(report.round_trip_ms, 50)),
                                whole(core::samples_percentile(report.round_trip_ms, 95)),
                                whole(core::samples_max(report.round_trip_ms))));
  lines.push_back(fmt::format("Fin: {}", end_text));
  return fmt::format("{}\n\n", fmt::join(lines, "\n"));
}

void append_session_report(SessionReport& report, std::string_view end_text, ReportInstant now) {
  if (report.written) return;
  // Set before anything can fail, which is what makes a failed attempt final.
  report.written = true;
  const std::string block = session_report_block(report, end_text, now);
  // Trimming comes before the append, so the file may exceed the limit by the block just added
  // until the next one. If trimming fails the block is dropped.
  if (auto t = trim_report_file(report.file); !t) {
    core::log_line(cannot_write(report.file, t.error()));
    return;
  }
  (void)core::make_private_folder(report.file.parent_path());
  int fd = ::open(report.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    core::log_line(cannot_write(report.file, std::strerror(errno)));
    return;
  }
  // The block goes out in a single write, so that O_APPEND puts it at the end in one piece; a
  // short write is logged and not continued.
  ssize_t n = ::write(fd, block.data(), block.size());
  int err = errno;
  // errno is saved before close can overwrite it, and a failing close counts only when the write
  // itself had succeeded, so the first cause is the one logged.
  if (::close(fd) != 0 && n >= 0) {
    n = -1;
    err = errno;
  }
  if (n < 0 || static_cast<std::size_t>(n) != block.size())
    core::log_line(cannot_write(report.file, n < 0 ? std::strerror(err) : "escritura incompleta"));
}

}  // namespace tarvix::desktop::ui
