/*
 * Pins down how script text becomes values and how values become the text a user reads: scripts
 * are cut into lines, arguments are parsed into points, durations and key codes, and durations,
 * quoted text and transcript lines are written back. The parsers return either a value or a
 * Spanish error message, and the tests compare both, so a changed wording breaks them as surely as
 * a changed result. The point, seconds and key-name tests walk a table in which std::nullopt means
 * that the text must be refused.
 */
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "desktop/script_keys.hpp"
#include "desktop/script_text.hpp"
#include "tests/support/child.hpp"

namespace tarvix::desktop {
namespace {

using namespace std::chrono_literals;

TEST(ScriptLines, SkipsBlankAndCommentLinesAndSplitsTheWordAtTheFirstBlank) {
  std::string text =
      "\n"
      "# a comment\n"
      "   # an indented comment\n"
      "#clic 0.5,0.5\n"
      "clic 0.5,0.5 \r\n"
      "texto  dos blancos\r\n"
      "\t \r\n"
      "tecla\tenter\n"
      "estado\n"
      "espera 1.5";  // a last line without a line end counts
  // Each entry holds the trimmed line, its word and the rest. Only the first space splits, so the
  // second space of "texto  dos blancos" stays at the head of the argument. A tab does not split:
  // "tecla\tenter" is a single word with an empty rest.
  std::vector<ScriptLine> want{
      {"clic 0.5,0.5", "clic", "0.5,0.5"},  {"texto  dos blancos", "texto", " dos blancos"},
      {"tecla\tenter", "tecla\tenter", ""}, {"estado", "estado", ""},
      {"espera 1.5", "espera", "1.5"},
  };
  EXPECT_EQ(script_lines(text), want);
  EXPECT_TRUE(script_lines("\n\n# solo comentarios\n   \n").empty());
}

TEST(ScriptLines, CrLfReadsAsLf) {
  // A carriage return that survived would end up inside the argument, as in "0.1,0.2\r".
  EXPECT_EQ(script_lines("clic 0.1,0.2\r\nespera 1\r\n"), script_lines("clic 0.1,0.2\nespera 1\n"));
}

TEST(ScriptFile, UnreadableOrNotUtf8FailsWithThePathAsWritten) {
  testing::TempDir dir;
  auto missing = read_text_file(dir / "no-hay.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), fmt::format("no se puede leer {}: No such file or directory",
                                         (dir / "no-hay.txt").string()));
  { std::ofstream(dir / "latin1.txt", std::ios::binary) << "texto a\xf1o\n"; }
  // The byte f1 opens a four-byte UTF-8 sequence and the "o" after it cannot continue one, so the
  // text is invalid. Only the start of the message is compared, which leaves the wording of the
  // reason free.
  auto latin1 = read_text_file(dir / "latin1.txt");
  ASSERT_FALSE(latin1);
  EXPECT_TRUE(latin1.error().starts_with(
      fmt::format("no se puede leer {}: ", (dir / "latin1.txt").string())));
  { std::ofstream(dir / "ok.txt", std::ios::binary) << "texto año\n"; }
  EXPECT_EQ(read_text_file(dir / "ok.txt").value(), "texto año\n");
  // A folder or a pipe is no script: never an empty one, never a wait for a writer.
  std::filesystem::create_directory(dir / "carpeta");
  EXPECT_EQ(read_text_file(dir / "carpeta").error(),
            fmt::format("no se puede leer {}: Is a directory", (dir / "carpeta").string()));
  // Opening a FIFO for reading normally blocks until someone opens it for writing, and nobody does
  // here: a reader that opened it that way would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "tubo").c_str(), 0600), 0);
  EXPECT_EQ(read_text_file(dir / "tubo").error(),
            fmt::format("no se puede leer {}: no es un archivo", (dir / "tubo").string()));
}

TEST(ScriptPoint, ReadsTwoFractionsAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<ScriptPoint> point;
  };
  // Pieces between commas that do not read as numbers are dropped; then exactly two numbers must
  // remain, both from 0 to 1 with the ends included. So "0.5,abc,0.25" is a point, while
  // "0.1,0.2,0.3" is refused for its count and "1.0001,0.5" for its range. An overflowing number
  // still counts: if it were dropped, "0.1,1e60,0.3" would pass as the point 0.1,0.3.
  std::vector<Case> cases{
      {"0.5,0.25", ScriptPoint{0.5f, 0.25f}},
      {"0.5, 0.25", ScriptPoint{0.5f, 0.25f}},
      {" 0.5 ,\t0.25 ", ScriptPoint{0.5f, 0.25f}},
      {"0.5,,0.25", ScriptPoint{0.5f, 0.25f}},
      {"0.5,abc,0.25", ScriptPoint{0.5f, 0.25f}},
      {".5,1e-1", ScriptPoint{0.5f, 0.1f}},
      {"+0.5,+1", ScriptPoint{0.5f, 1.0f}},
      {"0,1", ScriptPoint{0.0f, 1.0f}},
      {"1e-60,0", ScriptPoint{0.0f, 0.0f}},  // too small for a float: zero, still a number
      {"0.5", std::nullopt},
      {"1.2,0.5", std::nullopt},
      {"1.0001,0.5", std::nullopt},
      {"-0.1,0.5", std::nullopt},
      {"0.1,0.2,0.3", std::nullopt},
      {"0.1,1e60,0.3", std::nullopt},  // three numbers, one of them infinite
      {"nan,0.5", std::nullopt},
      {"+-0.5,0.5", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_point(c.text);
    if (c.point) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.point) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), "punto no válido: " + c.text);
    }
  }
}

TEST(ScriptSeconds, ReadsDecimalSecondsAndRefusesNegativeAndWords) {
  struct Case {
    std::string text;
    std::optional<std::chrono::nanoseconds> value;
  };
  // Two limits apply to large values. The longest nanosecond duration is about 9.2e9 seconds;
  // 1e18, checked after the loop, lies beyond it and is clamped, while 2^64, about 1.8e19, is
  // refused outright. "-0" is zero rather than negative, and empty text is refused rather than
  // read as zero.
  std::vector<Case> cases{
      {"0", 0ns},
      {"1.5", 1500ms},
      {" 2 ", 2s},
      {"+3", 3s},
      {"0.000000001", 1ns},
      {"1e-3", 1ms},
      {"-0", 0ns},
      {"-1", std::nullopt},
      {"uno", std::nullopt},
      {"nan", std::nullopt},
      {"inf", std::nullopt},
      {"18446744073709551616", std::nullopt},  // 2^64 s
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = parse_seconds(c.text);
    if (c.value) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.value) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), "segundos no válidos: " + c.text);
    }
  }
  // Beyond what a clock holds, but still a duration: saturated, not refused.
  EXPECT_EQ(parse_seconds("1e18").value(), std::chrono::nanoseconds::max());
}

// The unit is the largest one that the value fills at least once: 2500ms becomes 2.5s, but 250ms
// stays in milliseconds instead of turning into 0.25s. The fraction takes as many digits as it
// needs, nine for one nanosecond on top of a second.
TEST(ScriptDuration, WrittenWithItsUnitAndNoTrailingZeros) {
  EXPECT_EQ(format_duration(5s), "5s");
  EXPECT_EQ(format_duration(2500ms), "2.5s");
  EXPECT_EQ(format_duration(1s + 1ns), "1.000000001s");
  EXPECT_EQ(format_duration(250ms), "250ms");
  EXPECT_EQ(format_duration(1500us), "1.5ms");
  EXPECT_EQ(format_duration(3us), "3µs");
  EXPECT_EQ(format_duration(7ns), "7ns");
  EXPECT_EQ(format_duration(0ns), "0ns");
}

TEST(ScriptText, QuotedFormEscapesQuotesBackslashesAndControls) {
  EXPECT_EQ(quoted_text("hola"), "\"hola\"");
  EXPECT_EQ(quoted_text("a\"b\\c"), "\"a\\\"b\\\\c\"");
  EXPECT_EQ(quoted_text("uno\ndos\r\tx"), "\"uno\\ndos\\r\\tx\"");
  EXPECT_EQ(quoted_text(std::string("\x01\x1f\x7f", 3)), "\"\\u{1}\\u{1f}\\u{7f}\"");
  // The explicit length matters: built from the bare literal, the string would stop at the NUL and
  // be empty.
  EXPECT_EQ(quoted_text(std::string("\0", 1)), "\"\\u{0}\"");
  // The bytes c2 85 are the UTF-8 form of the control character U+0085, so they are escaped as one
  // code point, while the printable non-ASCII letters pass unchanged.
  EXPECT_EQ(quoted_text("año «sí» \xc2\x85"), "\"año «sí» \\u{85}\"");
}

TEST(ScriptText, TimedAndResultLines) {
  EXPECT_EQ(timed_line(0.04, "conectado"), "[    0.0] conectado");
  // The nearest double to 12.35 lies just below it, so one decimal gives 12.3 and not 12.4.
  EXPECT_EQ(timed_line(12.35, "clic 0.5,0.5"), "[   12.3] clic 0.5,0.5");
  EXPECT_EQ(timed_line(12345.67, "x"), "[12345.7] x");
  // Ten blanks match the two brackets, the seven-character time and the space of a timed line, so
  // results line up under the step's text.
  EXPECT_EQ(result_line("estado"), "          estado");
}

TEST(ScriptKeys, NamesToVirtualKeys) {
  struct Case {
    std::string name;
    std::optional<std::uint16_t> vk;
  };
  // Case is ignored and two names may share a code, as "enter" and "intro" do. Function keys are
  // 111 plus their number, so "f+5" gives 116, and f0 and f13 fall outside; a lone "f" is the
  // letter. Blanks are not trimmed at this level: "ctrl " is refused.
  std::vector<Case> cases{
      {"esc", 27},
      {"Tab", 9},
      {"ENTER", 13},
      {"intro", 13},
      {"space", 32},
      {"espacio", 32},
      {"retroceso", 8},
      {"Supr", 46},
      {"inicio", 36},
      {"fin", 35},
      {"repag", 33},
      {"avpag", 34},
      {"izquierda", 37},
      {"arriba", 38},
      {"derecha", 39},
      {"abajo", 40},
      {"shift", 160},
      {"mayus", 160},
      {"ctrl", 162},
      {"alt", 164},
      {"altgr", 165},
      {"win", 91},
      {"f1", 112},
      {"F12", 123},
      {"f+5", 116},
      {"a", 65},
      {"Z", 90},
      {"0", 48},
      {"9", 57},
      {"f", 70},
      {"f0", std::nullopt},
      {"f13", std::nullopt},
      {"ñ", std::nullopt},
      {"", std::nullopt},
      {"ctrl ", std::nullopt},
      {"foo", std::nullopt},
      {"f-1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(key_name_to_vk(c.name), c.vk) << c.name;
}

TEST(ScriptKeys, CombinationsKeepTheirOrderAndNameTheFirstUnknownPiece) {
  using Codes = std::vector<std::uint16_t>;
  EXPECT_EQ(parse_key_combination("ctrl+alt+supr").value(), (Codes{162, 164, 46}));
  EXPECT_EQ(parse_key_combination("  ctrl + alt +\tsupr ").value(), (Codes{162, 164, 46}));
  EXPECT_EQ(parse_key_combination("Ctrl+V").value(), (Codes{162, 86}));
  EXPECT_EQ(parse_key_combination("a+a").value(), (Codes{65, 65}));
  // The text is cut at each plus, so a trailing, leading or doubled plus leaves an empty piece,
  // which is unknown. The message then ends right after the colon and its space.
  EXPECT_EQ(parse_key_combination("ctrl+").error(), "tecla desconocida: ");
  EXPECT_EQ(parse_key_combination("").error(), "tecla desconocida: ");
  EXPECT_EQ(parse_key_combination("+a").error(), "tecla desconocida: ");
  EXPECT_EQ(parse_key_combination("ctrl++a").error(), "tecla desconocida: ");
  // Blanks are ignored only for the lookup; the message shows the piece as written, with its
  // leading space.
  EXPECT_EQ(parse_key_combination("ctrl+ foo").error(), "tecla desconocida:  foo");
  EXPECT_EQ(parse_key_combination("ctrl+foo+bar").error(), "tecla desconocida: foo");
}

}  // namespace
}  // namespace tarvix::desktop
