/*
 * Checks the plain-text record kept of a remote session, from its starting values to the history
 * file it ends up in. A report from new_session_report is fed viewer states by session_stats_tick,
 * then turned into text by session_report_block or written out by append_session_report. The
 * instants passed in are offsets from one shared t0, so nothing sleeps and durations come out
 * exact. Tests that write to disk work in a TempDir of their own.
 */
#include "desktop/ui/report.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "capture/helpers.hpp"
#include "tests/support/child.hpp"

namespace tarvix::desktop::ui {
namespace {

namespace fs = std::filesystem;
namespace phase = core::viewer::phase;
using namespace std::chrono_literals;
using core::viewer::ViewerState;
using testing::read_file;

const ReportInstant t0 = Clock::now();

ViewerState state_in(core::viewer::ViewerPhase p, float fps = 0, float kbps = 0,
                     std::optional<float> rtt = std::nullopt) {
  ViewerState s;
  s.phase = std::move(p);
  s.stats.fps = fps;
  s.stats.total_kbps = kbps;
  s.stats.rtt_ms = rtt;
  return s;
}

// The start time is taken from the report and the Windows version from the running system; the
// program version is a literal and has to match what session_report_block writes.
std::string header(const SessionReport& r) {
  return fmt::format("=== {} · Tarvix 0.1.14 en {} ===", r.started, capture::windows_version());
}

TEST(SessionReport, ANewReport) {
  SessionReport r = new_session_report("/datos/Tarvix", 123456789, t0);
  EXPECT_EQ(r.file, fs::path("/datos/Tarvix/conexiones.txt"));
  EXPECT_TRUE(std::regex_match(r.started, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC)")))
      << r.started;
  EXPECT_EQ(r.start, t0);
  EXPECT_EQ(r.next_sample, t0);
  EXPECT_FALSE(r.inside_since);
  EXPECT_FALSE(r.written);
  EXPECT_EQ(r.reconnections, 0u);
}

// One tick: when, in which phase, with which figures.
struct Tick {
  Tick(std::chrono::milliseconds at, core::viewer::ViewerPhase phase, float fps = 0, float kbps = 0,
       std::optional<float> rtt = std::nullopt)
      : at(at), phase(std::move(phase)), fps(fps), kbps(kbps), rtt(rtt) {}
  std::chrono::milliseconds at;
  core::viewer::ViewerPhase phase;
  float fps, kbps;
  std::optional<float> rtt;
};

TEST(SessionReport, TheBlockOfEachKindOfSession) {
  struct Case {
    const char* what;
    std::vector<Tick> ticks;
    std::chrono::milliseconds end;
    std::string name;
    std::vector<std::string> notes;
    std::vector<std::string> lines;  // after the header
  };
  // In the second case the stay runs from the tick at 1 s to the end at 60 s, so 59 s, and the
  // tick at 1500 ms comes too early to be sampled: its 99s leave no trace. In the third, frame
  // rates 10.5, 11.5 and 12.5 have the median 11.5, which rounds to 12, and the lowest, 10.5,
  // rounds to 10, both to the even neighbour. Its 2 min 5 s include the time spent in
  // Reconnecting.
  const std::vector<Case> cases = {
      {"never inside, closed after 75 s",
       {{0ms, phase::Server{}}, {5s, phase::Waiting{}}},
       75s,
       "",
       {},
       {"Equipo: 123 456 789", "No llegó a entrar; lo intentó 1 min 15 s",
        "Fin: el técnico desconecta"}},
      {"inside 59 s, no round trip",
       {{1s, phase::Inside{}, 30, 2000}, {1500ms, phase::Inside{}, 99, 99}},
       60s,
       "Caja 2",
       {"  Camino:\t directo \n  en  la red\u00a0local ", "Conectado en 0,4 s"},
       {"Equipo: 123 456 789 (Caja 2)", "Camino: directo en la red local", "Conectado en 0,4 s",
        "Dentro: 59 s; reconexiones: 0",
        "Imágenes por segundo: mediana 30, la peor de cada diez 30",
        "Caudal: mediana 2000 kbit/s, máximo 2000", "Fin: el técnico desconecta"}},
      {"two stays in Reconnecting, halves to even",
       {{0ms, phase::Inside{}, 10.5f, 2.5f, 20.5f},
        {1s, phase::Reconnecting{}},
        {2s, phase::Reconnecting{}},
        {3s, phase::Inside{}, 11.5f, 3.5f, 21.5f},
        {3500ms, phase::Inside{}, 50, 50, 50},  // within the second: not sampled
        {4s, phase::Reconnecting{}},
        {5s, phase::Inside{}, 12.5f, 1.5f, 22.5f}},
       125s,
       "",
       {},
       {"Equipo: 123 456 789", "Dentro: 2 min 5 s; reconexiones: 2",
        "Imágenes por segundo: mediana 12, la peor de cada diez 10",
        "Caudal: mediana 2 kbit/s, máximo 4", "Ida y vuelta: mediana 22 ms, p95 22, máximo 22",
        "Fin: el técnico desconecta"}},
  };
  for (const auto& c : cases) {
    SessionReport r = new_session_report("/nada", 123456789, t0);
    for (const auto& t : c.ticks) {
      ViewerState s = state_in(t.phase, t.fps, t.kbps, t.rtt);
      s.device_name = c.name;
      // An empty name leaves out the brackets after the number. Runs of white space in a note, the
      // no-break space included, become one space, and those at its ends go.
      s.path_lines = c.notes;
      session_stats_tick(r, s, t0 + t.at);
    }
    std::string want = header(r);
    for (const auto& l : c.lines) want += "\n" + l;
    want += "\n\n";
    EXPECT_EQ(session_report_block(r, "el técnico desconecta", t0 + c.end), want) << c.what;
  }
}

// A reconnection is counted on entering the phase, not per tick: ten ticks in a row give 1.
TEST(SessionReport, OneLongStayInReconnectingCountsOnce) {
  SessionReport r = new_session_report("/nada", 5, t0);
  for (int i = 0; i < 10; ++i)
    session_stats_tick(r, state_in(phase::Reconnecting{}), t0 + std::chrono::seconds(i));
  EXPECT_EQ(r.reconnections, 1u);
  EXPECT_EQ(session_report_block(r, "x", t0).find("Equipo: 000 000 005\n"), header(r).size() + 1);
}

TEST(SessionReport, AppendedOnceWithAnEmptyLineBetweenBlocks) {
  testing::TempDir dir;
  const fs::path data = dir / "datos" / "Tarvix";
  SessionReport first = new_session_report(data, 111111111, t0);
  append_session_report(first, "el técnico vuelve a intentarlo", t0 + 3s);
  // The report is already marked as written, so this call adds nothing and the first reason stays.
  append_session_report(first, "el técnico desconecta", t0 + 4s);  // closing, then quitting
  SessionReport second = new_session_report(data, 111111111, t0);
  append_session_report(second, "Se ha perdido la conexión. (lost)", t0 + 3s);
  EXPECT_EQ(read_file(data / "conexiones.txt"),
            header(first) +
                "\nEquipo: 111 111 111\nNo llegó a entrar; lo intentó 3 s\n"
                "Fin: el técnico vuelve a intentarlo\n\n" +
                header(second) +
                "\nEquipo: 111 111 111\nNo llegó a entrar; lo intentó 3 s\n"
                "Fin: Se ha perdido la conexión. (lost)\n\n");
}

// A history file of the given size made of blocks, each "=== n ===\n" and filler lines.
std::string history(std::size_t size, std::string_view filler = "x") {
  std::string text;
  int n = 0;
  while (text.size() < size) {
    text += fmt::format("=== {} ===\n", n++);
    for (int i = 0; i < 20 && text.size() < size; ++i) text += std::string(filler) + "\n";
  }
  // The loop can overshoot, and the cases at the limit need the exact size.
  text.resize(size);
  return text;
}

TEST(SessionReport, AnOversizedFileLosesItsOlderHalfInWholeBlocks) {
  testing::TempDir dir;
  const fs::path file = dir / "conexiones.txt";
  auto append_one = [&] {
    SessionReport r = new_session_report(dir.path(), 1, t0);
    append_session_report(r, "fin", t0);
    return session_report_block(r, "fin", t0);
  };
  auto newer_half = [](const std::string& text) {
    // The match begins with the line break, so the search starts one byte before the middle: with
    // 100 bytes it starts at 49, and a header at byte 50 still belongs to the newer half.
    std::size_t h = text.find("\n=== ", text.size() / 2 - 1);
    return text.substr(h + 1);
  };
  struct Case {
    const char* what;
    std::string before;
    bool trimmed;
  };
  // One byte over the limit is the smallest size that is cut. In the wide text each inserted
  // letter shifts the characters by one byte but the middle by only half a byte, so the loop
  // reaches a continuation byte, whose top bits are 10.
  std::string ascii = history(kReportFileLimit + 1);
  // Filler of two-byte characters: the middle byte falls inside one of them.
  std::string wide = history(kReportFileLimit + 1, "óóóóóóóóóó");
  while ((static_cast<unsigned char>(wide[wide.size() / 2]) & 0xC0) != 0x80) wide.insert(0, "a");
  // A damaged byte in the older half.
  std::string damaged = history(kReportFileLimit + 100);
  damaged[100] = '\xff';
  const std::vector<Case> cases = {
      {"exactly at the limit", history(kReportFileLimit), false},
      {"one byte more", ascii, true},
      {"the middle inside a character", wide, true},
      {"a byte that is not UTF-8", damaged, true},
  };
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.before;
    // The size is judged before the block is added, so a file exactly at the limit stays whole.
    const std::string block = append_one();
    const std::string after = read_file(file);
    const std::string want = (c.trimmed ? newer_half(c.before) : c.before) + block;
    EXPECT_EQ(after.size(), want.size()) << c.what;
    EXPECT_TRUE(after == want) << c.what;
    if (c.trimmed) {
      EXPECT_TRUE(after.starts_with("=== ")) << c.what;
    }
  }
  // With no block header after the middle nothing of the old file is kept.
  std::ofstream(file, std::ios::binary | std::ios::trunc)
      << "=== 0 ===\n"
      << std::string(kReportFileLimit, 'y') << "\n";
  // The only header is at byte 0, in the older half, so no whole block is left to keep.
  const std::string block = append_one();
  EXPECT_EQ(read_file(file), block);
  // The rewriting may leave no other file behind, such as a temporary copy.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_EQ(e.path().filename(), "conexiones.txt");
}

TEST(SessionReport, AFileThatCannotBeWrittenIsLoggedAndTheBlockNotTriedAgain) {
  testing::TempDir dir;
  std::ofstream(dir / "archivo") << "no es una carpeta";
  SessionReport r = new_session_report(dir / "archivo", 1, t0);
  // The data folder is a regular file here, so nothing can be created under it. The call must
  // still return normally, and written is set even though the write failed.
  append_session_report(r, "fin", t0);
  EXPECT_TRUE(r.written);
  EXPECT_EQ(read_file(dir / "archivo"), "no es una carpeta");
}

}  // namespace
}  // namespace tarvix::desktop::ui
