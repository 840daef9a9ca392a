// Reading test scripts: their lines, points, seconds, and the texts that steps print.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tarvix::desktop {

// One step of a script: the word before the first blank, the rest exactly as written.
struct ScriptLine {
  std::string text;  // the trimmed line, as the transcript shows it
  std::string word;
  std::string args;
  friend bool operator==(const ScriptLine&, const ScriptLine&) = default;
};

// The steps of a script's text: empty lines and lines that begin with "#" do not count.
std::vector<ScriptLine> script_lines(std::string_view text);
// The whole plain file (a script, a token) as UTF-8 text, or "no se puede leer {}: {}".
std::expected<std::string, std::string> read_text_file(const std::filesystem::path& path);

struct ScriptPoint {
  float x = 0;
  float y = 0;
  friend bool operator==(const ScriptPoint&, const ScriptPoint&) = default;
};

// "X,Y" with both fractions of the picture in 0..1; pieces that are not numbers are dropped.
std::expected<ScriptPoint, std::string> parse_point(std::string_view text);
// A decimal number of seconds, fractions allowed; saturates at the largest duration.
std::expected<std::chrono::nanoseconds, std::string> parse_seconds(std::string_view text);
// A duration with its unit and no trailing zeros: 5s, 1.5s, 250ms, 3µs, 7ns.
std::string format_duration(std::chrono::nanoseconds duration);
// "no se puede guardar {}: {}".
std::string save_error_text(std::string_view path, std::string_view error);
// The text between double quotes with \" \\ \n \r \t and \u{..} for other control characters.
std::string quoted_text(std::string_view text);
// A whole number with an optional sign ("+" only for unsigned), nothing else.
template <typename Int>
std::expected<Int, std::monostate> parse_whole(std::string_view text);

// The sample at count / 2 of the sorted samples and the largest; 0 and 0 for none.
std::pair<double, double> median_and_worst(std::vector<double> samples);

// The timed transcript line "[{:7.1}] {}".
std::string timed_line(double seconds, std::string_view text);
// A result line: ten blanks, then the text.
std::string result_line(std::string_view text);

}  // namespace tarvix::desktop
