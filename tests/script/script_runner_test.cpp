/*
 * Runs whole scripts through desktop::drive_script against a FakeSession, which also serves as the
 * clock, so waits of many seconds cost no real time. A test sets the session's phase at once,
 * schedules changes with at(), or answers sent messages through react. The helper drive() then
 * runs the script and gathers what it left. Assertions compare the outcome, the time-stamped
 * transcript, the messages sent and the simulated time elapsed.
 */
#include <gtest/gtest.h>

#include "tests/script/script_fixture.hpp"

namespace tarvix::testing {
namespace {

using Strings = std::vector<std::string>;

struct Drive {
  desktop::StepResult outcome;
  Strings transcript;
  std::vector<std::string> remembered;
};

// Splits the printed output into lines only after the script has ended, so the transcript is
// complete even when the outcome is a failure.
Drive drive(FakeSession& session, const std::string& script, bool accept_joins = false) {
  std::ostringstream out;
  // The session is passed twice, as the session to drive and as the clock, so one simulated time
  // rules both scheduled changes and printed stamps.
  desktop::ScriptContext context{session, session, session.start(), accept_joins, out};
  Drive d;
  d.outcome = desktop::drive_script(context, desktop::script_lines(script),
                                    [&](const std::string& key) { d.remembered.push_back(key); });
  d.transcript = split_lines(out.str());
  return d;
}

TEST(ScriptRunner, RunsEveryLineWithItsTimeAndLeaves) {
  FakeSession session;
  session.state.host_key = "clave-del-equipo";
  session.at(1.23, [](FakeState& s) { s.phase = inside(); });
  session.state.screen = {"PC", {{"P1", 0, 0, 800, 600, true, 0}}, 0, "Default", false};
  // The comment and the blank line must leave no transcript entry, and the carriage return after
  // "espera 2" must reach neither the number nor the echoed line.
  Drive d = drive(session,
                  "# prueba\n"
                  "clic 0.5,0.5\n"
                  "\n"
                  "espera 2\r\n"
                  "estado\n");
  ASSERT_TRUE(d.outcome);
  EXPECT_EQ(d.transcript,
            (Strings{"[    1.2] conectado", "[    1.2] clic 0.5,0.5", "[    1.3] espera 2",
                     "[    3.3] estado",
                     r("PC: pantalla 1 de 1 (P1 800x600 en 0,0), escritorio «Default»")}));
  EXPECT_EQ(d.remembered, Strings{"clave-del-equipo"});
  EXPECT_EQ(session.sent_what().back(), "leave");
  // Inside seen at 1.24 s (looks 20 ms apart), the click takes 60 ms, the wait 2 s, the end 300 ms.
  EXPECT_NEAR(session.elapsed(), 3.6, 1e-6);
}

TEST(ScriptRunner, OnlyCommentsConnectsAndLeaves) {
  FakeSession session;
  session.state.phase = inside();
  // A # counts as a comment even after leading spaces, so this script has no steps at all.
  Drive d = drive(session, "\n# nada\n   # tampoco\n");
  ASSERT_TRUE(d.outcome);
  EXPECT_EQ(d.transcript, Strings{"[    0.0] conectado"});
  EXPECT_EQ(session.sent_what(), Strings{"leave"});
  EXPECT_TRUE(d.remembered.empty());  // the session held no key
}

// --tira: the strip is asked for once, when the session is first inside, before any step.
TEST(ScriptRunner, AsksForTheTimeStripOnceInsideWhenToldTo) {
  FakeSession session;
  session.at(0.5, [](FakeState& s) { s.phase = inside(); });
  std::ostringstream out;
  desktop::ScriptContext context{session, session, session.start(), false, out, true};
  ASSERT_TRUE(desktop::drive_script(context, desktop::script_lines("mover 0.5,0.5\n"), nullptr));
  // Comparing the whole list checks order and count together: a second request, or one sent after
  // the move, would fail.
  EXPECT_EQ(session.sent_what(),
            (Strings{std::string(proto::to_host::Strip::debug_name), "move 0.5,0.5", "leave"}));
}

TEST(ScriptRunner, FirstConnectionFailuresLeaveNothingBehind) {
  FakeSession refused;
  // The code and the text given to ended() come back joined as "code: text".
  refused.at(2, [](FakeState& s) { s.phase = ended("refused", "el cliente no ha aceptado"); });
  Drive r1 = drive(refused, "clic 0.5,0.5\n");
  EXPECT_EQ(r1.outcome.error(), "refused: el cliente no ha aceptado");
  EXPECT_TRUE(r1.transcript.empty());
  EXPECT_TRUE(refused.sent().empty());  // no Leave

  FakeSession silent;
  // The phase never changes here, so the first connection gives up on its own limit. The bounds
  // allow for the last look falling slightly after 75 s.
  Drive r2 = drive(silent, "clic 0.5,0.5\n");
  EXPECT_EQ(r2.outcome.error(), "sin respuesta");
  EXPECT_GT(silent.elapsed(), 75.0);
  EXPECT_LT(silent.elapsed(), 75.1);
  EXPECT_TRUE(silent.sent().empty());
}

TEST(ScriptRunner, AFailingStepStopsTheScriptAndStillLeaves) {
  FakeSession session;
  session.state.phase = inside();
  // Step names are case-sensitive, so "Clic" is unknown. The line is echoed before it fails, and
  // the third line is neither echoed nor sent.
  Drive d = drive(session, "mover 0.1,0.1\nClic 0.5,0.5\nmover 0.2,0.2\n");
  EXPECT_EQ(d.outcome.error(), "paso desconocido: Clic");
  EXPECT_EQ(d.transcript,
            (Strings{"[    0.0] conectado", "[    0.0] mover 0.1,0.1", "[    0.0] Clic 0.5,0.5",
                     "[    0.0] no se ha podido: paso desconocido: Clic"}));
  EXPECT_EQ(session.sent_what(), (Strings{"move 0.1,0.1", "leave"}));
}

TEST(ScriptRunner, WaitsForTheSessionToComeBackBeforeEachLine) {
  // A cut after the first step; the session returns 20 s later and the script goes on.
  FakeSession back;
  back.state.phase = inside();
  back.react = [](FakeSession& s, const std::string& what) {
    if (what != "move 0.1,0.1") return;
    s.state.phase = away();
    // The delay counts from the send at 0 s, so the second line is echoed at 20.0, after the
    // return and not when the wait began.
    s.after(20, [](FakeState& st) { st.phase = inside(); });
  };
  Drive d = drive(back, "mover 0.1,0.1\nmover 0.2,0.2\n");
  ASSERT_TRUE(d.outcome);
  EXPECT_EQ(d.transcript,
            (Strings{"[    0.0] conectado", "[    0.0] mover 0.1,0.1", "[   20.0] mover 0.2,0.2"}));

  FakeSession lost;
  lost.state.phase = inside();
  // With no return scheduled, the wait runs out before the second line is echoed. That leaves two
  // transcript entries, "conectado" and the first step, and Leave is still sent.
  lost.react = [](FakeSession& s, const std::string& what) {
    if (what == "move 0.1,0.1") s.state.phase = away();
  };
  Drive l = drive(lost, "mover 0.1,0.1\nmover 0.2,0.2\n");
  EXPECT_EQ(l.outcome.error(), "conexión perdida: sin respuesta");
  EXPECT_EQ(l.transcript.size(), 2u);
  EXPECT_EQ(lost.sent_what(), (Strings{"move 0.1,0.1", "leave"}));

  FakeSession gone;
  gone.state.phase = inside();
  gone.react = [](FakeSession& s, const std::string& what) {
    // An ended session gives its own code and text after the "conexión perdida" prefix, in place
    // of "sin respuesta".
    if (what == "move 0.1,0.1") s.state.phase = ended("host_closed", "el equipo ha cerrado");
  };
  EXPECT_EQ(drive(gone, "mover 0.1,0.1\nmover 0.2,0.2\n").outcome.error(),
            "conexión perdida: host_closed: el equipo ha cerrado");
}

}  // namespace
}  // namespace tarvix::testing
