#include "core/log.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "os/clock.hpp"
#include "os/invariant.hpp"
#include "os/known_folders.hpp"
#include "proto/utf8.hpp"

namespace tarvix::core {
namespace {

Clock::time_point process_start() {
  static const Clock::time_point start = Clock::now();
  return start;
}

struct LogTarget {
  std::mutex mutex;
  int fd = -1;
};

LogTarget& target() {
  static LogTarget t;
  return t;
}

void write_all(int fd, std::string_view bytes) {
  write_all_bytes(fd, bytes);  // a log line that cannot be written is lost, silently
}

std::uint64_t micros_between(Clock::time_point from, Clock::time_point to) {
  auto d = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  return d < 0 ? 0 : static_cast<std::uint64_t>(d);
}

std::string line_now(std::string_view text) {
  std::string line = format_log_line(clock_seconds(), text);
  line.push_back('\n');
  return line;
}

void write_to_file(const std::string& line) {
  auto& t = target();
  std::lock_guard lock(t.mutex);
  if (t.fd >= 0) write_all(t.fd, line);
}

}  // namespace

std::string format_log_line(double elapsed_seconds, std::string_view text) {
  // A name or a peer's text with a line end must not start a line of its own.
  return fmt::format("[{:9.3f}] {}", elapsed_seconds, proto::with_visible_controls(text));
}

std::string run_header(std::int64_t unix_seconds) {
  return fmt::format("\n=== {} ===\n", utc_text(unix_seconds));
}

void log_line(std::string_view text) {
  std::string line = line_now(text);
  write_all(STDERR_FILENO, line);
  write_to_file(line);
}

// A broken invariant anywhere in the program is a log line: it reaches the log file too.
[[maybe_unused]] const bool g_invariants_logged = (os::set_invariant_reporter(&log_line), true);

void log_line_file_only(std::string_view text) {
  write_to_file(line_now(text));
}

bool open_log_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  write_all(fd, run_header(std::chrono::duration_cast<std::chrono::seconds>(now).count()));
  auto& t = target();
  std::lock_guard lock(t.mutex);
  if (t.fd >= 0) ::close(t.fd);
  t.fd = fd;
  return true;
}

std::uint64_t clock_us() {
  return micros_between(process_start(), Clock::now());
}

double clock_seconds() {
  return static_cast<double>(clock_us()) / 1'000'000.0;
}

std::uint64_t instant_to_us(Clock::time_point instant) {
  struct Reference {
    Clock::time_point at;
    std::uint64_t us;
  };
  static const Reference ref = [] {
    process_start();
    auto now = Clock::now();
    return Reference{now, micros_between(process_start(), now)};
  }();
  if (instant >= ref.at) return ref.us + micros_between(ref.at, instant);
  std::uint64_t back = micros_between(instant, ref.at);
  return back >= ref.us ? 0 : ref.us - back;
}

CivilDate civil_from_days(std::int64_t days) {
  // Days-from-civil inverted over 400-year eras; day 0 of the shifted count is 0000-03-01.
  std::int64_t z = days + 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  return {yoe + 400 * era + (month <= 2 ? 1 : 0), static_cast<unsigned>(month),
          static_cast<unsigned>(day)};
}

std::string utc_text(std::int64_t unix_seconds) {
  if (unix_seconds < 0) unix_seconds = 0;
  std::int64_t sod = unix_seconds % 86400;
  CivilDate d = civil_from_days(unix_seconds / 86400);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02} UTC", d.year, d.month, d.day, sod / 3600,
                     (sod % 3600) / 60, sod % 60);
}

std::string utc_timestamp_text() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return utc_text(std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

double process_cpu_seconds() {
  rusage u{};
  if (::getrusage(RUSAGE_SELF, &u) != 0) return 0.0;
  auto secs = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

std::optional<unsigned> cpu_max_processors(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  const auto blank = text.find(' ');
  const std::string_view quota_text = text.substr(0, blank);
  const std::string_view period_text =
      blank == std::string_view::npos ? std::string_view("100000") : text.substr(blank + 1);
  auto number = [](std::string_view t) -> std::optional<std::uint64_t> {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    if (ec != std::errc{} || end != t.data() + t.size() || t.empty()) return std::nullopt;
    return v;
  };
  auto quota = number(quota_text);
  auto period = number(period_text);
  if (!quota || !period || *quota == 0 || *period == 0) return std::nullopt;
  const std::uint64_t n = (*quota + *period - 1) / *period;
  return static_cast<unsigned>(std::min<std::uint64_t>(n, 1u << 20));
}

unsigned processor_count_for(unsigned affinity, const std::filesystem::path& root,
                             const std::filesystem::path& group) {
  auto tidy = [](std::filesystem::path p) {
    p = p.lexically_normal();
    return p.has_filename() ? p : p.parent_path();
  };
  unsigned n = std::max(affinity, 1u);
  const std::filesystem::path top = tidy(root);
  std::filesystem::path dir = tidy(root / group.relative_path());
  // A group path that leaves the hierarchy is not followed.
  if (std::mismatch(top.begin(), top.end(), dir.begin(), dir.end()).first != top.end()) return n;
  for (;;) {
    std::ifstream f(dir / "cpu.max");
    std::string text;
    if (f && std::getline(f, text)) {
      if (auto q = cpu_max_processors(text)) n = std::min(n, *q);
    }
    if (dir == top) break;
    dir = dir.parent_path();
  }
  return n;
}

unsigned processor_count() {
  unsigned affinity = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0)
    affinity = static_cast<unsigned>(CPU_COUNT(&set));
  if (affinity == 0) {
    long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    affinity = n > 0 ? static_cast<unsigned>(n) : 1u;
  }
  // The unified (v2) hierarchy: "0::/PATH" in /proc/self/cgroup, under the cgroup2 mount.
  std::ifstream groups("/proc/self/cgroup");
  std::string group;
  for (std::string line; std::getline(groups, line);) {
    if (line.starts_with("0::")) group = line.substr(3);
  }
  if (group.empty()) return affinity;
  std::filesystem::path mount = "/sys/fs/cgroup";
  std::ifstream mounts("/proc/self/mountinfo");
  for (std::string line; std::getline(mounts, line);) {
    // "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS... - FSTYPE SOURCE SUPER"
    const auto dash = line.find(" - cgroup2 ");
    if (dash == std::string::npos) continue;
    std::istringstream fields(line.substr(0, dash));
    std::string id, parent, dev, root, point;
    if (fields >> id >> parent >> dev >> root >> point) mount = point;
    break;
  }
  return processor_count_for(affinity, mount, group);
}

std::filesystem::path data_folder() {
  return os::local_app_data() / "Tarvix";
}

std::error_code make_private_folder(const std::filesystem::path& folder) {
  // Made one level at a time with its final mode, so that no other user can open it in the
  // moment between a wider creation and a narrowing.
  if (folder.empty()) return {};
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path p = folder; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto at = missing.rbegin(); at != missing.rend(); ++at)
    if (::mkdir(at->c_str(), 0700) != 0 && errno != EEXIST)
      return std::error_code(errno, std::generic_category());
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  return ec;
}

int write_all_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

std::filesystem::path tmp_path_for(const std::filesystem::path& target) {
  std::filesystem::path p = target;
  // A target that already ends in ".tmp" would otherwise be truncated in place.
  if (p.extension() == ".tmp") return p += ".tmp";
  p.replace_extension("tmp");
  return p;
}

std::expected<void, std::string> write_via_tmp(const std::filesystem::path& target,
                                               std::string_view bytes, unsigned mode) {
  std::filesystem::path tmp = tmp_path_for(target);
  auto fail = [&](int err) {
    ::unlink(tmp.c_str());
    return std::unexpected(
        fmt::format("no se puede escribir {}: {}", target.string(), std::strerror(err)));
  };
  // A new file every time: what an earlier run left under the tmp name (with its own mode, or
  // a link that would carry a secret elsewhere) goes first.
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(errno);
  // The process's umask must not narrow or widen what the caller asked for.
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    return fail(err);
  }
  if (int err = write_all_bytes(fd, bytes); err != 0) {
    ::close(fd);
    return fail(err);
  }
  // Flushed before the rename so a crash leaves the old content or the new, never an empty file.
  int synced = ::fsync(fd);
  int err = errno;
  if (::close(fd) != 0 && synced == 0) {
    synced = -1;
    err = errno;
  }
  if (synced != 0) return fail(err);
  if (::rename(tmp.c_str(), target.c_str()) != 0) return fail(errno);
  return {};
}

}  // namespace tarvix::core
