// Reading a script's transcript for the figures that the end-to-end tests print beside it: one
// "cifras: ..." line per run, made of the times and rates the transcript already tells.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "os/clock.hpp"

namespace tarvix::testing {

inline double seconds_between(Instant from, Instant to) {
  return std::chrono::duration<double>(to - from).count();
}

// The transcript time of the first timed line whose text matches `text` (a regular expression).
inline std::optional<double> time_of(const std::string& transcript, const std::string& text) {
  std::smatch m;
  const std::regex line("(^|\n)\\[ *([0-9.]+)\\] " + text + "\n");
  if (!std::regex_search(transcript, m, line)) return std::nullopt;
  return std::stod(m[2].str());
}

// One figure per match of `pattern` in the transcript, as `figure` writes it; equal figures
// once (each "archivos" lists the whole transfer table again).
template <class F>
std::vector<std::string> figures_of(const std::string& transcript, const std::regex& pattern,
                                    F figure) {
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(transcript.begin(), transcript.end(), pattern);
       it != std::sregex_iterator(); ++it) {
    std::string one = figure(*it);
    if (std::ranges::find(out, one) == out.end()) out.push_back(std::move(one));
  }
  return out;
}

// The times of all the transcript's timed lines, in order.
inline std::vector<double> step_times(const std::string& transcript) {
  std::vector<double> times;
  const std::regex line(R"((^|\n)\[ *([0-9.]+)\] )");
  for (auto it = std::sregex_iterator(transcript.begin(), transcript.end(), line);
       it != std::sregex_iterator(); ++it)
    times.push_back(std::stod((*it)[2].str()));
  return times;
}

// The widest gap between two timed lines that follow each other.
inline double widest_step_gap(const std::string& transcript) {
  const std::vector<double> times = step_times(transcript);
  double widest = 0;
  for (std::size_t i = 1; i < times.size(); ++i) widest = std::max(widest, times[i] - times[i - 1]);
  return widest;
}

// "dentro a los X s" from the "conectado" line; "sin conexión" when there is none.
inline std::string inside_figure(const std::string& transcript) {
  const auto at = time_of(transcript, "conectado");
  return at ? fmt::format("dentro a los {:.1f} s", *at) : std::string("sin conexión");
}

// Every round-trip report of the transcript ("ida-y-vuelta" and the one after "archivos").
inline std::vector<std::string> trip_figures(const std::string& transcript) {
  static const std::regex line(
      R"(\n {10}ida y vuelta del control(?: mientras tanto)?: ([0-9]+) ms de mediana, )"
      R"(([0-9]+) ms la peor(?:; vídeo ([0-9]+) fps)?\n)");
  return figures_of(transcript, line, [](const std::smatch& m) {
    std::string figure = fmt::format("ida y vuelta {} ms (peor {} ms)", m[1].str(), m[2].str());
    if (m[3].matched) figure += fmt::format(", vídeo {} fps", m[3].str());
    return figure;
  });
}

// Each finished transfer's time and rate, from its "hecho en" line:
// "enviar «a.bin» 3,1 MB en 0.4 s (7,8 MB/s)".
inline std::vector<std::string> transfer_figures(const std::string& transcript) {
  static const std::regex line(
      R"(\n {10}(enviar|traer) «([^»]*)» \(([^)]*)\): hecho en ([0-9.]+) s(?:, ([^:]+/s))?:)");
  return figures_of(transcript, line, [](const std::smatch& m) {
    std::string figure =
        fmt::format("{} «{}» {} en {} s", m[1].str(), m[2].str(), m[3].str(), m[4].str());
    if (m[5].matched) figure += fmt::format(" ({})", m[5].str());
    return figure;
  });
}

// The sound confirmations and what "oye" heard: "sonido encendido a los 0.1 s", "98 trozos de
// 20 ms de 100".
inline std::vector<std::string> sound_figures(const std::string& transcript) {
  static const std::regex line(
      R"(\n {10}(sonido (?:encendido|apagado) a los [0-9.]+ s|[0-9]+ trozos de 20 ms de [0-9]+))");
  return figures_of(transcript, line, [](const std::smatch& m) { return m[1].str(); });
}

// A restart's two times: "se reinicia: fuera a los 1 s, 9 s sin conexión".
inline std::vector<std::string> restart_figures(const std::string& transcript) {
  static const std::regex lines(
      R"(\] el equipo se reinicia; la conexión se ha ido a los ([0-9]+) s\n)"
      R"(\[ *[0-9.]+\] dentro otra vez, ([0-9]+) s sin conexión\n)");
  return figures_of(transcript, lines, [](const std::smatch& m) {
    return fmt::format("se reinicia: fuera a los {} s, {} s sin conexión", m[1].str(), m[2].str());
  });
}

// The figures line: "cifras: " and the parts joined by "; ".
inline std::string figures_line(const std::vector<std::string>& parts) {
  return fmt::format("cifras: {}\n", fmt::join(parts, "; "));
}

// The inside time, a restart, the round trips, the transfers and the sound of one transcript, then
// `more`.
inline std::string transcript_figures(const std::string& transcript,
                                      std::vector<std::string> more = {}) {
  std::vector<std::string> parts{inside_figure(transcript)};
  for (auto& f : restart_figures(transcript)) parts.push_back(std::move(f));
  for (auto& f : trip_figures(transcript)) parts.push_back(std::move(f));
  for (auto& f : transfer_figures(transcript)) parts.push_back(std::move(f));
  for (auto& f : sound_figures(transcript)) parts.push_back(std::move(f));
  for (auto& f : more) parts.push_back(std::move(f));
  return figures_line(parts);
}

}  // namespace tarvix::testing
