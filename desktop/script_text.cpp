/*
 * Turns script text into steps and values, and builds the texts that steps print. read_text_file
 * delivers a whole checked file, script_lines cuts such text into trimmed steps, and the parse
 * functions read points, seconds and whole numbers out of strings. The readers that can fail
 * return std::expected, with a Spanish message as the error except in parse_whole, whose error is
 * empty. Nothing is kept between calls.
 */
#include "desktop/script_text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "proto/text.hpp"
#include "proto/utf8.hpp"

namespace tarvix::desktop {

// Only the first space splits a line: "a  b" gives the word "a" and the arguments " b". A "#"
// later in a line is ordinary text. A final newline adds no step, because the loop ends once
// nothing is left.
std::vector<ScriptLine> script_lines(std::string_view text) {
  std::vector<ScriptLine> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    // Trimming also takes the carriage return of a CR LF line end.
    std::string_view line = proto::trim_white_space(raw);
    if (line.empty() || line.front() == '#') continue;
    std::size_t blank = line.find(' ');
    ScriptLine step{std::string(line), std::string(line.substr(0, blank)), {}};
    if (blank != std::string_view::npos) step.args = std::string(line.substr(blank + 1));
    lines.push_back(std::move(step));
  }
  return lines;
}

std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path) {
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("no se puede leer {}: {}", path.string(), why));
  };
  // Without waiting for a writer, should the path be a pipe; only a plain file is a script.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(std::generic_category().message(errno));
  // Closes the descriptor on every return below, errors included.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor, not the path, so the answer holds for the very file that is read.
  if (::fstat(fd, &st) != 0) return fail(std::generic_category().message(errno));
  // Opening a directory for reading succeeds, so its usual system message must be chosen by hand.
  if (S_ISDIR(st.st_mode)) return fail(std::generic_category().message(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("no es un archivo");
  std::string text;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::generic_category().message(errno));
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  // Checked on the whole text, since a character of several bytes may be split between two reads.
  if (!proto::is_valid_utf8(text)) return fail("el archivo no es texto UTF-8 válido");
  return text;
}

namespace {

// A decimal float as a 32-bit value: 0.5, .5, 1e-1, +0.5, inf and nan; values beyond the
// range become infinite or zero, as a correctly rounded reader gives them.
std::optional<float> read_float(std::string_view piece) {
  // std::from_chars takes no leading plus, so it is removed first. The second sign check keeps
  // "+-1" from being read as -1.
  if (!piece.empty() && piece.front() == '+') {
    piece.remove_prefix(1);
    if (!piece.empty() && (piece.front() == '+' || piece.front() == '-')) return std::nullopt;
  }
  if (piece.empty()) return std::nullopt;
  const char* first = piece.data();
  const char* last = first + piece.size();
  float value = 0;
  auto [end, ec] = std::from_chars(first, last, value);
  if (end != last) return std::nullopt;
  if (ec == std::errc()) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // The failed float read does not tell too large from too small. A double does: 1e39 is above the
  // largest float and becomes infinite, 1e-60 becomes zero, each with its sign.
  double wide = 0;
  auto [wide_end, wide_ec] = std::from_chars(first, last, wide);
  bool negative = piece.front() == '-';
  if (wide_ec == std::errc() && wide_end == last) {
    if (std::fabs(wide) > std::numeric_limits<float>::max()) {
      return negative ? -std::numeric_limits<float>::infinity()
                      : std::numeric_limits<float>::infinity();
    }
    return negative ? -0.0f : 0.0f;
  }
  // Beyond even a double: a negative exponent means a tiny value, else a huge one.
  std::size_t e = piece.find_first_of("eE");
  bool tiny = e != std::string_view::npos && e + 1 < piece.size() && piece[e + 1] == '-';
  if (tiny) return negative ? -0.0f : 0.0f;
  return negative ? -std::numeric_limits<float>::infinity()
                  : std::numeric_limits<float>::infinity();
}

// Follows read_float, but has no wider type to ask, so the exponent's sign decides at once: 1e-400
// becomes zero, 1e400 infinite.
std::optional<double> read_double(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (end != text.data() + text.size()) return std::nullopt;
  if (ec == std::errc()) return value;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  std::size_t e = text.find_first_of("eE");
  bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
  bool negative = text.front() == '-';
  if (tiny) return negative ? -0.0 : 0.0;
  return negative ? -std::numeric_limits<double>::infinity()
                  : std::numeric_limits<double>::infinity();
}

}  // namespace

// Exactly two numbers must remain after dropping: "0.25,0.75" and "x,0.25,0.75" give the same
// point, while "0.5" fails.
std::expected<ScriptPoint, std::string> parse_point(std::string_view text) {
  std::vector<float> numbers;
  std::string_view rest = text;
  while (true) {
    std::size_t comma = rest.find(',');
    if (auto v = read_float(proto::trim_white_space(rest.substr(0, comma)))) numbers.push_back(*v);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  auto inside = [](float v) { return v >= 0.0f && v <= 1.0f; };  // false for NaN
  if (numbers.size() == 2 && inside(numbers[0]) && inside(numbers[1])) {
    return ScriptPoint{numbers[0], numbers[1]};
  }
  return std::unexpected(fmt::format("punto no válido: {}", text));
}

std::expected<std::chrono::nanoseconds, std::string> parse_seconds(std::string_view text) {
  auto value = read_double(proto::trim_white_space(text));
  // 2^64 seconds is the first value that no duration holds.
  if (!value || std::isnan(*value) || *value < 0 || *value >= 18446744073709551616.0) {
    return std::unexpected(fmt::format("segundos no válidos: {}", text));
  }
  // 1.5 splits into 1 second and 500000000 nanoseconds. The fraction may round up to a full
  // 1000000000, which the final addition carries.
  double whole = std::floor(*value);
  double nanos = std::round((*value - whole) * 1e9);
  // The limit works out at 9223372035, one below the whole seconds that 64-bit nanoseconds can
  // hold, so the sum below cannot overflow even when the fraction rounds up to a second.
  constexpr double max_seconds =
      static_cast<double>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1);
  if (whole >= max_seconds) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(whole)) +
         std::chrono::nanoseconds(static_cast<std::int64_t>(nanos));
}

std::string format_duration(std::chrono::nanoseconds duration) {
  std::int64_t total = duration.count() < 0 ? 0 : duration.count();
  auto with_fraction = [](std::int64_t whole, std::int64_t fraction, int digits,
                          std::string_view unit) {
    std::string text = fmt::format("{}", whole);
    if (fraction > 0) {
      // Padding must come before the zeros are cut: 1050000000 ns leaves the fraction 50000000,
      // padded to 050000000, and prints 1.05s instead of 1.5s.
      std::string decimals = fmt::format("{:0{}}", fraction, digits);
      while (!decimals.empty() && decimals.back() == '0') decimals.pop_back();
      text += "." + decimals;
    }
    return text + std::string(unit);
  };
  if (total >= 1'000'000'000) {
    return with_fraction(total / 1'000'000'000, total % 1'000'000'000, 9, "s");
  }
  if (total >= 1'000'000) return with_fraction(total / 1'000'000, total % 1'000'000, 6, "ms");
  if (total >= 1'000) return with_fraction(total / 1'000, total % 1'000, 3, "µs");
  return fmt::format("{}ns", total);
}

std::string save_error_text(std::string_view path, std::string_view error) {
  return fmt::format("no se puede guardar {}: {}", path, error);
}

// Moves by whole UTF-8 sequences, so no character is cut in half; a length of zero marks bytes
// that form none.
std::string quoted_text(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = proto::utf8_sequence_length(text, i);
    if (length == 0) {
      // Text from the session is valid already; a stray byte is shown, never passed raw.
      out += proto::replacement_character;
      i += proto::utf8_invalid_length(text, i);
      continue;
    }
    if (text[i] == '"' || text[i] == '\\') {
      out.push_back('\\');
      out.push_back(text[i]);
    } else if (auto escaped = proto::control_escape(text, i, length); !escaped.empty()) {
      out += escaped;
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += "\"";
  return out;
}

// A minus is read only for signed types, so "-1" works as std::int32_t and fails as std::uint32_t.
// Empty text, trailing characters and overflow all give the same error.
template <typename Int>
std::expected<Int, std::monostate> parse_whole(std::string_view text) {
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
      return std::unexpected(std::monostate{});
    }
  }
  Int value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(std::monostate{});
  }
  return value;
}
// The template's body is not in the header, so callers elsewhere can link only against the types
// instantiated here.
template std::expected<std::int32_t, std::monostate> parse_whole(std::string_view);
template std::expected<std::uint32_t, std::monostate> parse_whole(std::string_view);

std::pair<double, double> median_and_worst(std::vector<double> samples) {
  if (samples.empty()) return {0, 0};
  std::sort(samples.begin(), samples.end());
  // An even count takes the upper middle sample: 1, 2, 3, 4 gives 3 and 4.
  return {samples[samples.size() / 2], samples.back()};
}

std::string timed_line(double seconds, std::string_view text) {
  // 12.34 prints as "[   12.3] ": ten columns before the text, which result_line matches with its
  // ten blanks. From 100000 seconds on the prefix grows wider.
  return fmt::format("[{:7.1f}] {}", seconds, text);
}

std::string result_line(std::string_view text) {
  return fmt::format("          {}", text);
}

}  // namespace tarvix::desktop
