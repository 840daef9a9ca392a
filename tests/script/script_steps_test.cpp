/*
 * Checks script steps one at a time by giving a single line to run_line over a FakeSession. Steps
 * whose result doesn't depend on time are rows of a table that check_rows runs, comparing messages
 * sent, lines printed and failure text. Steps that pause, poll or wait have their own tests, which
 * schedule state changes on the simulated clock and check when things happened.
 */
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "tests/script/script_fixture.hpp"
#include "tests/support/child.hpp"

namespace tarvix::testing {
namespace {

using Strings = std::vector<std::string>;

// One line and everything it should cause. An empty error means the step must succeed, so a row
// can expect printed lines and a failure together.
struct Row {
  std::string line;
  std::function<void(FakeState&)> setup;  // may be empty
  Strings sent;                           // what the step sent, in order
  Strings printed;                        // its result lines
  std::optional<std::string> error;       // its failure text
};

// Gives each row a new session, so no row depends on the ones before it. The setup runs after the
// phase is set to inside and may override it.
void check_rows(const std::vector<Row>& rows, bool accept_joins = false) {
  for (const Row& row : rows) {
    FakeSession session;
    session.state.phase = inside();
    if (row.setup) row.setup(session.state);
    StepRun run = run_line(session, row.line, accept_joins);
    EXPECT_EQ(session.sent_what(), row.sent) << row.line;
    EXPECT_EQ(run.lines, row.printed) << row.line;
    if (row.error) {
      // The outcome must be a failure before error() is read. This ASSERT returns from check_rows,
      // so the rows after a step that wrongly succeeds are not run.
      ASSERT_FALSE(run.outcome) << row.line;
      EXPECT_EQ(run.outcome.error(), *row.error) << row.line;
    } else {
      EXPECT_TRUE(run.outcome) << row.line << ": " << (run.outcome ? "" : run.outcome.error());
    }
  }
}

// Rows with a failure text also expect nothing sent: arguments are checked in full before the
// first message. "arrastra 0.5,0.5 2,2" has a good first point, yet doesn't even move the pointer
// there.
TEST(ScriptSteps, InputStepsSendTheirMessages) {
  // Only the first space separates name from argument, so "texto  añ" types a space, then "a",
  // then "ñ", one message per character and not per byte. Points and key names tolerate a trailing
  // space. Chords release in reverse order: Ctrl, Alt, Supr go down, then Supr, Alt, Ctrl come up.
  // The wheel sends one message per notch, so -3 gives three of -1. Screens count from 1 in
  // scripts and from 0 in messages: "monitor +3" sends 2, while 0 and 1 both send 0. In "copia",
  // \n becomes a line break but \t stays as typed.
  std::vector<Row> rows{
      {"mover 0.5,0.25", {}, {"move 0.5,0.25"}, {}, {}},
      {"mover 0.5", {}, {}, {}, "punto no válido: 0.5"},
      {"clic 0.1,0.2 ", {}, {"move 0.1,0.2", "button 0 down", "button 0 up"}, {}, {}},
      {"clic-derecho 1,1", {}, {"move 1,1", "button 1 down", "button 1 up"}, {}, {}},
      {"doble-clic 0,0",
       {},
       {"move 0,0", "button 0 down", "button 0 up", "button 0 down", "button 0 up"},
       {},
       {}},
      {"clic 1.2,0.5", {}, {}, {}, "punto no válido: 1.2,0.5"},
      {"clic-derecho x", {}, {}, {}, "punto no válido: x"},
      {"doble-clic", {}, {}, {}, "punto no válido: "},
      {"arrastra 0.5,0.5", {}, {}, {}, "hacen falta dos puntos: 0.5,0.5"},
      {"arrastra 0.5,0.5 2,2", {}, {}, {}, "punto no válido: 2,2"},
      {"arrastra a 0.5,0.5", {}, {}, {}, "punto no válido: a"},
      {"rueda 0", {}, {}, {}, {}},
      {"rueda -3", {}, {"wheel 0,-1", "wheel 0,-1", "wheel 0,-1"}, {}, {}},
      {"rueda +2", {}, {"wheel 0,1", "wheel 0,1"}, {}, {}},
      {"rueda -2147483648", {}, {}, {}, {}},
      {"rueda 1.5", {}, {}, {}, "muescas no válidas: 1.5"},
      {"rueda  dos", {}, {}, {}, "muescas no válidas:  dos"},
      {"texto", {}, {}, {}, {}},
      {"texto  añ", {}, {"text « »", "text «a»", "text «ñ»"}, {}, {}},
      {"tecla Ctrl+Alt+Supr",
       {},
       {"key 162 down", "key 164 down", "key 46 down", "key 46 up", "key 164 up", "key 162 up"},
       {},
       {}},
      {"tecla a", {}, {"key 65 down", "key 65 up"}, {}, {}},
      {"tecla f12", {}, {"key 123 down", "key 123 up"}, {}, {}},
      {"tecla f13", {}, {}, {}, "tecla desconocida: f13"},
      {"tecla ctrl+", {}, {}, {}, "tecla desconocida: "},
      {"baja shift", {}, {"key 160 down"}, {}, {}},
      {"sube Shift ", {}, {"key 160 up"}, {}, {}},
      {"baja ñ", {}, {}, {}, "tecla desconocida: ñ"},
      {"sube", {}, {}, {}, "tecla desconocida: "},
      {"sas", {}, {"sas"}, {}, {}},
      {"sas lo que sea", {}, {"sas"}, {}, {}},
      {"copia uno\\ndos\\tres", {}, {"clipboard «uno\ndos\\tres»"}, {}, {}},
      {"copia  x", {}, {"clipboard « x»"}, {}, {}},
      {"monitor 0", {}, {"monitor 0"}, {}, {}},
      {"monitor 1", {}, {"monitor 0"}, {}, {}},
      {"monitor +3", {}, {"monitor 2"}, {}, {}},
      {"monitor -1", {}, {}, {}, "pantalla no válida: -1"},
      {"monitor dos", {}, {}, {}, "pantalla no válida: dos"},
      {"Clic 0.5,0.5", {}, {}, {}, "paso desconocido: Clic"},
      {"tecla\tenter", {}, {}, {}, "paso desconocido: tecla\tenter"},
  };
  check_rows(rows);
}

// These steps only read the session's state, so every row expects an empty list of sent messages.
TEST(ScriptSteps, LooksReportWhatTheSessionShows) {
  auto with_screen = [](bool installed, std::optional<std::string> desktop) {
    // Captures by copy because the returned setup runs later, when the parameters of with_screen
    // no longer exist.
    return [=](FakeState& s) {
      s.screen.host_name = "PC-RECEPCION";
      s.screen.monitors = {{"\\\\.\\DISPLAY1", 0, 0, 1920, 1080, true, 0},
                           {"\\\\.\\DISPLAY2", 1920, -200, 1280, 1024, false, 0}};
      // Counts from 0, so 1 is printed as "pantalla 2 de 2" and picks the size and position of the
      // second monitor.
      s.screen.watched = 1;
      // Without a desktop name, "estado" says there is no data yet, even though the monitors above
      // are filled in.
      s.screen.desktop = desktop;
      s.screen.installed = installed;
    };
  };
  // Clipboard text is printed quoted and escaped, which keeps text with line breaks on a single
  // result line. Words after "estado" are ignored.
  std::vector<Row> rows{
      {"estado",
       with_screen(true, "Default"),
       {},
       {r("PC-RECEPCION: pantalla 2 de 2 (\\\\.\\DISPLAY2 1280x1024 en 1920,-200), escritorio "
          "«Default», instalado")},
       {}},
      {"estado ignorado",
       with_screen(false, "Winlogon"),
       {},
       {r("PC-RECEPCION: pantalla 2 de 2 (\\\\.\\DISPLAY2 1280x1024 en 1920,-200), escritorio "
          "«Winlogon»")},
       {}},
      {"estado", with_screen(true, std::nullopt), {}, {r("sin datos del equipo todavía")}, {}},
      {"estado", {}, {}, {r("sin datos del equipo todavía")}, {}},
      {"portapapeles", {}, {}, {r("del portapapeles del equipo no ha llegado nada")}, {}},
      {"portapapeles",
       [](FakeState& s) { s.clipboard = "dijo \"hola\"\n\ty se fue"; },
       {},
       {r("portapapeles del equipo: \"dijo \\\"hola\\\"\\n\\ty se fue\"")},
       {}},
      {"puntero",
       {},
       {},
       {r("el puntero del equipo no se ve"), r("el equipo no ha mandado la forma del puntero")},
       {}},
      {"puntero /no/importa.png",
       [](FakeState& s) {
         // A position without a shape still succeeds. The path in the row is never opened, since
         // there is no image to write.
         s.pointer = {{0.25f, 0.5f, proto::PointerBy::Local}};
       },
       {},
       {r("puntero en 0.250,0.500, movido por Local"),
        r("el equipo no ha mandado la forma del puntero")},
       {}},
      {"puntero",
       [](FakeState& s) {
         s.pointer = {{0.3333f, 1.0f, proto::PointerBy::Other}};
         // Four bytes per pixel, hence 32 * 32 * 4. The position 0.3333 prints with three decimals
         // as 0.333, while the hot spot prints without padding as 3,0.1.
         s.shape = FakeState::Shape{32, 32, 3.0f, 0.1f, std::vector<std::uint8_t>(32 * 32 * 4)};
         s.pointer_serial = 7;
       },
       {},
       {r("puntero en 0.333,1.000, movido por Other"),
        r("forma de 32x32, punto caliente en 3,0.1 (cambio 7)")},
       {}},
      {"puntero /no/existe/forma.png",
       [](FakeState& s) {
         // The shape is described before the file is written, so both result lines are expected
         // along with the save failure.
         s.shape = FakeState::Shape{1, 1, 0, 0, std::vector<std::uint8_t>(4)};
       },
       {},
       {r("el puntero del equipo no se ve"), r("forma de 1x1, punto caliente en 0,0 (cambio 0)")},
       "no se puede guardar /no/existe/forma.png: No such file or directory"},
      {"captura /tmp/x.png", {}, {}, {}, "no hay imagen que guardar"},
      {"captura  /no/existe/x.png",
       [](FakeState& s) {
         // The second space after "captura" belongs to the path, which is why the failure text
         // shows two spaces before the name.
         s.picture = FakeState::Picture{2, 2, std::vector<std::uint8_t>(16)};
       },
       {},
       {},
       "no se puede guardar  /no/existe/x.png: No such file or directory"},
      {"captura",
       [](FakeState& s) {
         // A missing argument is taken as an empty path and fails on opening; no default file name
         // is chosen.
         s.picture = FakeState::Picture{2, 2, std::vector<std::uint8_t>(16)};
       },
       {},
       {},
       "no se puede guardar : No such file or directory"},
  };
  check_rows(rows);
}

TEST(ScriptSteps, CaptureAndPointerShapeWritePngFiles) {
  TempDir dir;
  FakeSession session;
  // 3 x 2 pixels at four bytes each make the 24 bytes; the 2 x 2 shape below needs 16.
  session.state.picture = FakeState::Picture{3, 2, std::vector<std::uint8_t>(24, 200)};
  session.state.shape = FakeState::Shape{2, 2, 1, 1, std::vector<std::uint8_t>(16, 9)};
  std::string screen = (dir / "pantalla.png").string();
  // The trailing space is dropped from the path, unlike a leading one: the result line and the
  // file itself use the bare name.
  StepRun shot = run_line(session, "captura " + screen + " ");
  ASSERT_TRUE(shot.outcome);
  EXPECT_EQ(shot.lines, Strings{r("3x2 guardada en " + screen)});
  // Checks the start of the PNG signature, so an empty file or raw pixels would not pass.
  EXPECT_TRUE(read_file(screen).starts_with("\x89PNG"));

  std::string shape = (dir / "forma.png").string();
  StepRun pointer = run_line(session, "puntero " + shape);
  ASSERT_TRUE(pointer.outcome);
  EXPECT_TRUE(read_file(shape).starts_with("\x89PNG"));
}

// Entries from sent() begin with the time in milliseconds, which sent_what() leaves out.
TEST(ScriptSteps, PausesBetweenInputEventsAreFixed) {
  FakeSession session;
  session.state.phase = inside();
  ASSERT_TRUE(run_line(session, "tecla ctrl+v").outcome);
  EXPECT_EQ(session.sent(),
            (Strings{"0 key 162 down", "30 key 86 down", "60 key 86 up", "90 key 162 up"}));
  // A 30 ms pause follows each of the four key events, the last included: 4 * 30 = 120 ms. The
  // next step therefore can't start on the heels of the final release.
  EXPECT_NEAR(session.elapsed(), 0.120, 1e-9);

  FakeSession clicks;
  ASSERT_TRUE(run_line(clicks, "doble-clic 0.5,0.5").outcome);
  // Press and release share one instant and the 60 ms pause comes after each click, so two clicks
  // take 120 ms.
  EXPECT_EQ(clicks.sent(), (Strings{"0 move 0.5,0.5", "0 button 0 down", "0 button 0 up",
                                    "60 button 0 down", "60 button 0 up"}));
  EXPECT_NEAR(clicks.elapsed(), 0.120, 1e-9);

  FakeSession typing;
  ASSERT_TRUE(run_line(typing, "texto abc").outcome);
  EXPECT_EQ(typing.sent(), (Strings{"0 text «a»", "25 text «b»", "50 text «c»"}));

  FakeSession drag;
  ASSERT_TRUE(run_line(drag, "arrastra 0,0  1,0.5").outcome);
  const Strings& d = drag.sent();
  // One move to the start, one press, 30 moves along the way and one release make 33 messages.
  ASSERT_EQ(d.size(), 33u);
  EXPECT_EQ(d.front(), "0 move 0,0");
  EXPECT_EQ(d[1], "150 button 0 down");
  // The first of 30 equal parts: 1/30 across and 0.5/30 down. Moves follow every 30 ms from 180
  // ms, so the thirtieth comes at 180 + 29 * 30 = 1050 ms and lands exactly on the end point. The
  // button is held there for another 300 ms before the release.
  EXPECT_EQ(d[2], "180 move 0.033333335,0.016666668");
  EXPECT_EQ(d[31], "1050 move 1,0.5");
  EXPECT_EQ(d[32], "1350 button 0 up");
}

TEST(ScriptSteps, WaitAnswersJoinRequestsAsTheyCome) {
  for (bool accept : {false, true}) {
    FakeSession session;
    session.state.phase = inside();
    // This request is already waiting when the step begins, so it is answered at 0 ms.
    session.state.joins = {{4, "Ana", "Soporte Norte"}};
    // Arrives between two looks and is answered at the next one, at 400 ms. Answering adds nothing
    // to the wait, which still ends at 1.0 s.
    session.at(0.35, [](FakeState& s) { s.joins.push_back({9, "Luis", "Soporte Sur"}); });
    StepRun run = run_line(session, "espera 1", accept);
    ASSERT_TRUE(run.outcome);
    std::string verdict = accept ? "entra" : "no entra";
    EXPECT_EQ(run.lines, (Strings{r("Ana (Soporte Norte) pide unirse: " + verdict),
                                  r("Luis (Soporte Sur) pide unirse: " + verdict)}));
    EXPECT_EQ(session.sent(), (Strings{fmt::format("0 join_answer 4 {}", accept),
                                       fmt::format("400 join_answer 9 {}", accept)}));
    EXPECT_NEAR(session.elapsed(), 1.0, 1e-9);
  }
  FakeSession at_once;
  at_once.state.joins = {{1, "Eva", "Org"}};
  // Even a wait of zero looks once for requests, without advancing the clock. run_line is called
  // without accept_joins here, and Eva is turned away.
  StepRun zero = run_line(at_once, "espera 0");
  ASSERT_TRUE(zero.outcome);
  EXPECT_EQ(zero.lines, Strings{r("Eva (Org) pide unirse: no entra")});
  EXPECT_EQ(at_once.elapsed(), 0);
  FakeSession bad;
  EXPECT_EQ(run_line(bad, "espera -1").outcome.error(), "segundos no válidos: -1");
}

TEST(ScriptSteps, RoundTripTakesOneSampleASecond) {
  FakeSession session;
  // The latest trip, the one before it and the video rate. With no latest value, the sample falls
  // back on the previous one, 40.
  session.state.trips = {std::nullopt, 40.0, 20};
  // Changes fall halfway between samples, so each sample sees exactly one of the three states.
  session.at(1.5, [](FakeState& s) { s.trips = {30.0, 40.0, 30}; });
  session.at(2.5, [](FakeState& s) { s.trips = {90.0, 30.0, 25}; });
  // A part of a second counts as a whole one: 2.5 takes three samples and ends at 3.0 s. Sorted,
  // they are 30, 40 and 90, giving a median of 40 and a worst of 90.
  StepRun run = run_line(session, "ida-y-vuelta 2.5");
  ASSERT_TRUE(run.outcome);
  // Samples 40 (the last known), 30, 90 at 1, 2 and 3 s; video 20, 30, 25.
  EXPECT_EQ(run.lines,
            Strings{r("ida y vuelta del control: 40 ms de mediana, 90 ms la peor; vídeo 25 fps")});
  EXPECT_NEAR(session.elapsed(), 3.0, 1e-9);

  FakeSession nothing;
  // With zero seconds there are no samples, and the step reports zeros and succeeds.
  StepRun none = run_line(nothing, "ida-y-vuelta 0");
  EXPECT_EQ(none.lines,
            Strings{r("ida y vuelta del control: 0 ms de mediana, 0 ms la peor; vídeo 0 fps")});
  EXPECT_EQ(run_line(nothing, "ida-y-vuelta x").outcome.error(), "segundos no válidos: x");
}

TEST(ScriptSteps, WaitForDesktop) {
  {
    FakeSession session;
    session.state.phase = inside();
    session.state.screen.desktop = "Default";
    session.at(2.0, [](FakeState& s) { s.screen.desktop = "Winlogon"; });
    // The name matches whatever its case, and the result line repeats it as the script wrote it,
    // not as the host reports it.
    StepRun run = run_line(session, "espera-escritorio winlogon 5");
    ASSERT_TRUE(run.outcome);
    EXPECT_EQ(run.lines, Strings{r("escritorio «winlogon» a los 2.0 s")});
  }
  {
    FakeSession session;
    session.state.phase = inside();
    session.state.screen.desktop = "Default";
    StepRun run = run_line(session, "espera-escritorio Winlogon 1");
    EXPECT_EQ(run.outcome.error(),
              "el equipo no enseña el escritorio «Winlogon»: enseña «Default»");
    // The limit is noticed at the first look past 1 s, so the elapsed time is slightly over it.
    EXPECT_GT(session.elapsed(), 1.0);
    EXPECT_LT(session.elapsed(), 1.2);
  }
  {
    FakeSession session;
    session.state.phase = inside();
    // With no desktop reported, the failure shows empty quotes for the current one.
    EXPECT_EQ(run_line(session, "espera-escritorio Otro 0").outcome.error(),
              "el equipo no enseña el escritorio «Otro»: enseña «»");
    // A lone word is taken as a name without its seconds. That is a different failure from the one
    // below, where the second word is present but isn't a number.
    EXPECT_EQ(run_line(session, "espera-escritorio Winlogon").outcome.error(),
              "faltan el nombre y los segundos");
    EXPECT_EQ(run_line(session, "espera-escritorio Winlogon pronto").outcome.error(),
              "segundos no válidos: pronto");
  }
  {
    FakeSession session;
    session.state.phase = inside();
    // An ended session can't show the desktop any more, so the wait stops at once with the
    // session's own reason and doesn't use up its 30 s.
    session.at(0.5, [](FakeState& s) { s.phase = ended("host_gone", "el equipo se ha ido"); });
    EXPECT_EQ(run_line(session, "espera-escritorio Winlogon 30").outcome.error(),
              "host_gone: el equipo se ha ido");
    EXPECT_LT(session.elapsed(), 1.0);
  }
}

TEST(ScriptSteps, RestartReportsTheTimesOrTheRefusal) {
  {
    FakeSession session;
    session.state.phase = inside();
    session.react = [](FakeSession& s, const std::string& what) {
      if (what != "restart") return;
      // The connection counts as lost from the restarting phase at 3 s, not from the later away
      // phase at 40 s. Being inside again at 52 s therefore gives 52 - 3 = 49 s without
      // connection.
      s.after(3.0, [](FakeState& st) { st.phase = restarting(); });
      s.after(40.0, [](FakeState& st) { st.phase = away(); });
      s.after(52.0, [](FakeState& st) { st.phase = inside(); });
    };
    StepRun run = run_line(session, "reinicia");
    ASSERT_TRUE(run.outcome);
    // These lines carry their own time stamps, unlike the results wrapped in r(), because they
    // report events some time after the step began.
    EXPECT_EQ(run.lines,
              (Strings{"[    3.0] el equipo se reinicia; la conexión se ha ido a los 3 s",
                       "[   52.0] dentro otra vez, 49 s sin conexión"}));
  }
  {
    FakeSession session;
    session.state.phase = inside();
    session.react = [](FakeSession& s, const std::string& what) {
      // A refusal leaves the phase inside, so the step has to watch for it as well as for phase
      // changes.
      if (what == "restart") s.after(0.2, [](FakeState& st) { st.refusal = "not_installed"; });
    };
    EXPECT_EQ(run_line(session, "reinicia").outcome.error(),
              "el equipo no se reinicia: not_installed");
  }
  {
    FakeSession session;
    session.state.phase = inside();
    // Nothing answers the request here: the session stays inside, and the step gives up just after
    // 90 s.
    EXPECT_EQ(run_line(session, "reinicia").outcome.error(), "el equipo no se ha reiniciado");
    EXPECT_GT(session.elapsed(), 90.0);
    EXPECT_LT(session.elapsed(), 90.1);
  }
  {
    FakeSession session;
    session.state.phase = inside();
    session.react = [](FakeSession& s, const std::string& what) {
      if (what != "restart") return;
      s.after(1, [](FakeState& st) { st.phase = restarting(); });
      // The session ends while the restart is under way, so the wait for the return stops with
      // that reason. The one printed line is the notice that the computer is restarting; no return
      // is reported.
      s.after(2, [](FakeState& st) { st.phase = ended("no_path", "no hay camino"); });
    };
    StepRun run = run_line(session, "reinicia");
    EXPECT_EQ(run.outcome.error(), "no_path: no hay camino");
    EXPECT_EQ(run.lines.size(), 1u);
  }
}

}  // namespace
}  // namespace tarvix::testing
