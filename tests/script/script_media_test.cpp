/*
 * Runs single script lines for files, sound and recording through run_line and compares the
 * outcome, the printed lines and the requests each one made. A FakeSession plays the computer: a
 * test fills its state, answers requests through react, and schedules later changes with after or
 * at. The session outlives each run_line call, so its state, its clock and its list of requests
 * carry over from one line to the next; a test that needs a fresh start makes another session.
 * Time limits are checked on the session's own clock.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "tests/script/script_fixture.hpp"
#include "tests/support/child.hpp"

namespace tarvix::testing {
namespace {

using Strings = std::vector<std::string>;
using core::files::TransferEntry;
using core::files::TransferStatus;
using desktop::RemoteListing;

// Answers a listing request after `delay` seconds, with a new request number each time.
void answer_listings(FakeSession& session, double delay,
                     std::function<RemoteListing(const std::string&)> answer) {
  // The captures are copies because the lambda stays in the session after this function has
  // returned. The counter lives inside the lambda, hence mutable, and keeps counting over all the
  // listings of one session.
  session.react = [delay, answer, n = std::uint64_t{0}](FakeSession& s,
                                                        const std::string& what) mutable {
    // react also hears of requests that are not listings; those have no path to cut out.
    if (!what.starts_with("list «")) return;
    // The 7 counts bytes: five for "list " and two for the opening mark in UTF-8. In "list
    // «C:\datos» remote=true" the closing mark is found at 15, so 15 - 7 = 8 bytes are taken. For
    // an empty path it is found at 7 and nothing is taken.
    std::string path = what.substr(7, what.find("» remote") - 7);
    // Pending goes up at once and comes down together with the answer, so until then the step
    // finds the earlier listing still in place.
    s.state.listing.pending = true;
    RemoteListing listing = answer(path);
    // Replaces the 0 that the tests fill in. Numbers start at 1, so two answers about the same
    // folder can be told apart.
    listing.request = ++n;
    s.after(delay, [listing](FakeState& st) {
      st.listing.listing = listing;
      st.listing.pending = false;
    });
  };
}

TEST(ScriptFiles, ListingPrintsEntriesAndTotals) {
  FakeSession session;
  session.state.phase = inside();
  answer_listings(session, 0.2, [](const std::string& path) {
    RemoteListing l{0, path, {}, false, ""};
    // An empty path is what the line without an argument asks for. There the step prints each
    // entry's path, "C:\Users\ana\Documents", while inside a folder it prints the name.
    if (path.empty()) {
      l.entries = {{"Documentos", "C:\\Users\\ana\\Documents", true, 0}, {"C:", "C:\\", true, 0}};
    } else if (path == "C:\\datos") {
      // Sizes are printed with a decimal comma and in steps of a thousand: 1500 becomes "1,5 kB",
      // 12 stays in bytes.
      l.entries = {{"fotos", "C:\\datos\\fotos", true, 0},
                   {"informe.pdf", "C:\\datos\\informe.pdf", false, 1500},
                   {"nota.txt", "C:\\datos\\nota.txt", false, 12}};
      // The total counts the entries received, 3, and this flag adds that there are more.
      l.more = true;
    } else {
      l.error = "not_found";
    }
    return l;
  });
  StepRun start = run_line(session, "lista");
  ASSERT_TRUE(start.outcome);
  EXPECT_EQ(start.lines, (Strings{r("carpeta      C:\\Users\\ana\\Documents"),
                                  r("carpeta      C:\\"), r("2 en total")}));
  // The blanks around the path must not reach the computer, as the list of requests below
  // confirms.
  StepRun folder = run_line(session, "lista  C:\\datos ");
  ASSERT_TRUE(folder.outcome);
  EXPECT_EQ(folder.lines, (Strings{r("carpeta      fotos"), r("1,5 kB       informe.pdf"),
                                   r("12 bytes     nota.txt"), r("3 en total, y hay más")}));
  // The same folder again waits for the new answer instead of reporting the old one.
  double before = session.elapsed();
  ASSERT_TRUE(run_line(session, "lista C:\\datos").outcome);
  // The small allowance is for rounding when fractions of a second are added up.
  EXPECT_GE(session.elapsed() - before, 0.2 - 1e-9);

  EXPECT_EQ(run_line(session, "lista C:\\no").outcome.error(), "C:\\no: not_found");
  EXPECT_EQ(session.sent_what(),
            (Strings{"list «» remote=true", "list «C:\\datos» remote=true",
                     "list «C:\\datos» remote=true", "list «C:\\no» remote=true"}));
}

// A hostile computer's names reach the technician's terminal as text, never as its commands
// (a clipboard write, a cleared screen).
TEST(ScriptFiles, ListingShowsTheComputersControlCharactersAsText) {
  FakeSession session;
  session.state.phase = inside();
  answer_listings(session, 0.1, [](const std::string& path) {
    RemoteListing l{0, path, {}, false, ""};
    l.entries = {{"\x1b]52;c;aG9sYQ==\x07nota.txt", "C:\\x", false, 12},
                 {"a\x1b[2Jb\r\nc\xc2\x9b", "C:\\y", true, 0}};
    return l;
  });
  StepRun run = run_line(session, "lista C:\\x");
  ASSERT_TRUE(run.outcome);
  EXPECT_EQ(run.lines, (Strings{r("12 bytes     \\u{1b}]52;c;aG9sYQ==\\u{7}nota.txt"),
                                r("carpeta      a\\u{1b}[2Jb\\r\\nc\\u{9b}"), r("2 en total")}));
}

TEST(ScriptFiles, ListingErrorAtTheStartAndSilence) {
  FakeSession session;
  // The error names the folder asked for; an empty path has no name to show, so "el inicio" stands
  // in for it.
  answer_listings(session, 0.1, [](const std::string& path) {
    return RemoteListing{0, path, {}, false, "denied"};
  });
  EXPECT_EQ(run_line(session, "lista").outcome.error(), "el inicio: denied");
  // Without a react nothing ever answers, so the step has to give up by itself after 15 seconds;
  // the upper bound leaves room for one last look.
  FakeSession mute;
  EXPECT_EQ(run_line(mute, "lista C:\\").outcome.error(),
            "el equipo no contesta qué hay en la carpeta");
  EXPECT_GT(mute.elapsed(), 15.0);
  EXPECT_LT(mute.elapsed(), 15.1);
}

TEST(ScriptFiles, SendFetchAndCancel) {
  FakeSession session;
  ASSERT_TRUE(run_line(session, "envia  /tmp/a b.bin ").outcome);
  ASSERT_TRUE(run_line(session, "trae C:\\datos\\informe.pdf").outcome);
  ASSERT_TRUE(run_line(session, "trae /home/ana/x.txt").outcome);
  // The name is whatever follows the last slash of either kind: nothing when the path ends in one,
  // the whole path when there is none.
  ASSERT_TRUE(run_line(session, "trae C:\\datos\\").outcome);
  ASSERT_TRUE(run_line(session, "trae suelto").outcome);
  // Only transfers that are running or waiting can still be cancelled, so 1 and 3 are asked for
  // and the finished 2 is left alone.
  session.state.transfers = {
      {1, true, "a", 10, 5, {TransferStatus::Running, ""}, "", {}, {}},
      {2, false, "b", 10, 10, {TransferStatus::Done, ""}, "", {}, {}},
      {3, false, "c", 10, 0, {TransferStatus::Waiting, ""}, "", {}, {}},
  };
  ASSERT_TRUE(run_line(session, "cancela-archivos").outcome);
  EXPECT_EQ(
      session.sent_what(),
      (Strings{"offer «/tmp/a b.bin»", "get «C:\\datos\\informe.pdf» name «informe.pdf» size 0",
               "get «/home/ana/x.txt» name «x.txt» size 0", "get «C:\\datos\\» name «» size 0",
               "get «suelto» name «suelto» size 0", "cancel 1", "cancel 3"}));
  // Having nothing to cancel is a success, and no request is made.
  FakeSession none;
  ASSERT_TRUE(run_line(none, "cancela-archivos").outcome);
  EXPECT_TRUE(none.sent().empty());
}

TEST(ScriptFiles, WaitingForTransfersReportsEachSecondAndTheOutcomes) {
  FakeSession session;
  session.state.phase = inside();
  auto t0 = session.start();
  // The first value is absent, so the line at 0 s falls back on the second, 20 ms. From 1 s on the
  // first is there and wins, 45 ms. The third is the frame rate.
  session.state.trips = {std::nullopt, 20.0, 30};
  // One transfer for each way of ending. Only the first is unfinished, so it alone decides how
  // long the step waits.
  session.state.transfers = {
      {1, true, "grande.bin", 3'000'000, 0, {TransferStatus::Running, ""}, "", t0, {}},
      {2, false, "vacio.txt", 0, 0, {TransferStatus::Done, ""}, "en /descargas/vacio.txt", t0, t0},
      {3, false, "roto.txt", 10, 0, {TransferStatus::Failed, "not_found"}, "no existe", t0, t0},
      {4, true, "otro.bin", 100, 0, {TransferStatus::Cancelled, ""}, "", t0, t0},
  };
  session.at(1.0, [](FakeState& s) {
    s.transfers[0].done = 1'500'000;
    s.trips = {45.0, 20.0, 29};
  });
  // The finish time is set along with the status because the result line needs both ends:
  // 3,000,000 bytes from t0 to t0 + 2 s give "2.0 s, 1,5 MB/s". The empty file took no time and is
  // printed without a speed.
  session.at(2.0, [t0](FakeState& s) {
    s.transfers[0].done = 3'000'000;
    s.transfers[0].state.status = TransferStatus::Done;
    s.transfers[0].finished = t0 + 2s;
    s.transfers[0].text = "entregado en C:\\Users\\ana\\Downloads\\grande.bin";
  });
  StepRun run = run_line(session, "archivos 30");
  // The step fails only once every transfer's result has been printed, so the transcript is
  // complete even then.
  ASSERT_FALSE(run.outcome);
  EXPECT_EQ(run.outcome.error(), "algún archivo no ha llegado");
  EXPECT_EQ(run.lines,
            (Strings{r("   0 s: 0 bytes de 3,0 MB, 0 bytes/s; ida y vuelta 20 ms; vídeo 30 fps"),
                     r("   1 s: 1,5 MB de 3,0 MB, 1,5 MB/s; ida y vuelta 45 ms; vídeo 29 fps"),
                     r("   2 s: 3,0 MB de 3,0 MB, 1,5 MB/s; ida y vuelta 45 ms; vídeo 29 fps"),
                     r("ida y vuelta del control mientras tanto: 45 ms de mediana, 45 ms la peor"),
                     r("enviar «grande.bin» (3,0 MB): hecho en 2.0 s, 1,5 MB/s: entregado en "
                       "C:\\Users\\ana\\Downloads\\grande.bin"),
                     r("traer «vacio.txt» (0 bytes): hecho en 0.0 s: en /descargas/vacio.txt"),
                     r("traer «roto.txt» (10 bytes): NO: no existe"),
                     r("enviar «otro.bin» (100 bytes): cancelado")}));
}

TEST(ScriptFiles, WaitingWithNothingAndWithAnEndedSession) {
  // With no transfers the first look already finds everything finished, so a single progress line
  // is printed and the step succeeds.
  FakeSession empty;
  StepRun nothing = run_line(empty, "archivos 5");
  ASSERT_TRUE(nothing.outcome);
  EXPECT_EQ(nothing.lines,
            (Strings{r("   0 s: 0 bytes de 0 bytes, 0 bytes/s; ida y vuelta 0 ms; vídeo 0 fps"),
                     r("ida y vuelta del control mientras tanto: 0 ms de mediana, 0 ms la peor")}));

  FakeSession cut;
  cut.state.phase = inside();
  cut.state.transfers = {{1, true, "a", 10, 0, {TransferStatus::Running, ""}, "", {}, {}},
                         {2, true, "b", 10, 0, {TransferStatus::Waiting, ""}, "", {}, {}}};
  // The end of the session must stop the wait long before the 60 seconds are over. Both the
  // running and the waiting transfer count as unfinished.
  cut.at(1.5, [](FakeState& s) { s.phase = ended("host_gone", "se fue"); });
  StepRun ended_run = run_line(cut, "archivos 60");
  EXPECT_EQ(ended_run.outcome.error(), "quedan 2 archivos sin acabar");
  EXPECT_LT(cut.elapsed(), 3.0);

  FakeSession slow;
  slow.state.phase = inside();
  // Nothing has changed these two transfers, so they are still unfinished; here it is the 2 second
  // limit that ends the wait.
  slow.state.transfers = cut.state.transfers;
  EXPECT_EQ(run_line(slow, "archivos 2").outcome.error(), "quedan 2 archivos sin acabar");
  EXPECT_EQ(run_line(slow, "archivos nunca").outcome.error(), "segundos no válidos: nunca");
}

TEST(ScriptSound, SwitchWaitsForTheComputerToConfirm) {
  // The computer confirms 0.3 s after the request, so a step that took its own request for the
  // result would print 0.0 s.
  auto host_confirms = [](FakeSession& s, const std::string& what) {
    if (what == "set_sound true") s.after(0.3, [](FakeState& st) { st.sound.confirmed_on = true; });
    if (what == "set_sound false")
      s.after(0.3, [](FakeState& st) { st.sound.confirmed_on = false; });
  };
  FakeSession session;
  session.state.sound.track_open = true;
  session.react = host_confirms;
  StepRun on = run_line(session, "sonido sí");
  ASSERT_TRUE(on.outcome);
  EXPECT_EQ(on.lines, Strings{r("sonido encendido a los 0.3 s")});
  // This line starts when the clock already stands at 0.3 s and still prints 0.3 s: the time
  // counts from the step, not from the session's start.
  StepRun off = run_line(session, "sonido no");
  ASSERT_TRUE(off.outcome);
  EXPECT_EQ(off.lines, Strings{r("sonido apagado a los 0.3 s")});
  ASSERT_TRUE(run_line(session, "sonido si").outcome);
  // Case matters, and a refused word sends nothing: the list below holds three requests for four
  // lines.
  EXPECT_EQ(run_line(session, "sonido Si").outcome.error(), "sonido si o sonido no");
  EXPECT_EQ(session.sent_what(), (Strings{"set_sound true", "set_sound false", "set_sound true"}));

  // With no sound track open the step fails at once instead of waiting for a confirmation.
  FakeSession no_track;
  EXPECT_EQ(run_line(no_track, "sonido no").outcome.error(),
            "el equipo no tiene sonido para enviar (Tarvix antiguo, o no se ha abierto la pista "
            "de sonido)");
  EXPECT_EQ(no_track.elapsed(), 0);

  FakeSession no_output;
  no_output.state.sound.track_open = true;
  no_output.react = [](FakeSession& s, const std::string&) {
    s.after(0.1, [](FakeState& st) { st.sound.problem = "no_output"; });
  };
  EXPECT_EQ(run_line(no_output, "sonido si").outcome.error(),
            "sin sonido: el equipo no tiene salida de sonido");
  EXPECT_FALSE(no_output.state.sound.problem);  // taken out
  // A problem already there is reported before this session's own "no_output" answer, due 0.1 s
  // later, can replace it. A text that is not a known code is shown as it is.
  no_output.state.sound.problem = "el dispositivo falla";
  EXPECT_EQ(run_line(no_output, "sonido si").outcome.error(), "sin sonido: el dispositivo falla");

  FakeSession mute;
  mute.state.sound.track_open = true;
  EXPECT_EQ(run_line(mute, "sonido si").outcome.error(), "el equipo no contesta al sonido");
  EXPECT_GT(mute.elapsed(), 5.0);
  EXPECT_LT(mute.elapsed(), 5.1);
}

TEST(ScriptSound, ListenSwitchesSoundOnAndCountsPieces) {
  FakeSession session;
  session.state.phase = inside();
  session.state.sound.track_open = true;
  // Starting above zero shows that the step counts the pieces that arrive while it listens, not
  // the session's total.
  session.state.sound.pieces = 40;
  session.react = [](FakeSession& s, const std::string& what) {
    if (what == "set_sound true") s.after(0.1, [](FakeState& st) { st.sound.confirmed_on = true; });
  };
  // 50 pieces a second with a peak that rises and falls; listening lasts 13 looks of 200 ms.
  for (int i = 1; i <= 40; ++i) {
    // Listening runs from 0.1 s to 2.7 s, so the changes for i = 2 to 27 count: 26 times 5 is the
    // 130 printed, against 2.5 s times 50 = 125 expected. The peak of 0.75 is there only from 1.1
    // s to 1.2 s; the look at 1.1 s catches it and the step keeps the highest value seen.
    session.at(0.1 * i, [i](FakeState& s) {
      s.sound.pieces += 5;
      s.sound.peak = i == 11 ? 0.75f : 0.25f;
    });
  }
  StepRun run = run_line(session, "oye  /tmp/tono.wav  2.5");
  ASSERT_TRUE(run.outcome) << run.outcome.error();
  EXPECT_EQ(run.lines, (Strings{r("sonido encendido a los 0.1 s"),
                                r("130 trozos de 20 ms de 125 en 2.5s, el más alto a 0.750: "
                                  "/tmp/tono.wav")}));
  // The leading numbers are milliseconds. Saving starts only once the sound is confirmed and is
  // always closed with "none".
  EXPECT_EQ(session.sent(), (Strings{"0 set_sound true", "100 save_sound_to /tmp/tono.wav",
                                     "2700 save_sound_to none"}));

  FakeSession silent;
  silent.state.phase = inside();
  // Sound is already confirmed on, and the 7 earlier pieces never grow, so 0 of 50 are counted.
  // The step fails, but still prints its line and closes the file.
  silent.state.sound = {true, true, 7, 0, std::nullopt};
  StepRun quiet = run_line(silent, "oye /tmp/nada.wav 1");
  EXPECT_EQ(quiet.outcome.error(), "no ha llegado sonido");
  EXPECT_EQ(quiet.lines,
            Strings{r("0 trozos de 20 ms de 50 en 1s, el más alto a 0.000: /tmp/nada.wav")});
  EXPECT_EQ(silent.sent_what(),
            (Strings{"save_sound_to /tmp/nada.wav", "save_sound_to none"}));  // already on

  EXPECT_EQ(run_line(silent, "oye /tmp/x.wav").outcome.error(), "faltan el archivo y los segundos");
  EXPECT_EQ(run_line(silent, "oye /tmp/x.wav dos").outcome.error(), "segundos no válidos: dos");
  FakeSession cut;
  cut.state.phase = inside();
  cut.state.sound = {true, true, 0, 0, std::nullopt};
  cut.at(0.5, [](FakeState& s) { s.phase = ended("x", "y"); });
  EXPECT_EQ(run_line(cut, "oye /tmp/x.wav 10").outcome.error(), "la sesión se ha cortado");
}

TEST(ScriptRecording, StartAndStop) {
  TempDir dir;
  std::string path = (dir / "sesion.webm").string();
  { std::ofstream(path, std::ios::binary) << std::string(1234, 'x'); }
  FakeSession session;
  // The recording is under way at once, but closing takes 0.4 s; the flag and the outcome change
  // together, so the step never sees a stopped recording without its result.
  session.react = [path](FakeSession& s, const std::string& what) {
    if (what == "set_recording " + path) s.state.recording.under_way = true;
    if (what == "set_recording none") {
      s.after(0.4, [path](FakeState& st) {
        st.recording.under_way = false;
        st.recording.outcome = desktop::recording::Saved{path};
      });
    }
  };
  StepRun start = run_line(session, "graba " + path + " ");
  ASSERT_TRUE(start.outcome);
  EXPECT_EQ(start.lines, Strings{r("se graba en " + path)});
  StepRun stop = run_line(session, "para-grabacion");
  ASSERT_TRUE(stop.outcome);
  EXPECT_EQ(stop.lines, Strings{r("grabación guardada en " + path + " (1234 bytes)")});

  // Blanks alone are no file name. Stopping with nothing under way and no outcome is a success
  // with its own text.
  FakeSession never;
  EXPECT_EQ(run_line(never, "graba  ").outcome.error(), "falta el archivo");
  StepRun nothing = run_line(never, "para-grabacion");
  ASSERT_TRUE(nothing.outcome);
  EXPECT_EQ(nothing.lines, Strings{r("no se ha grabado nada: no llegó ninguna imagen")});

  FakeSession failing;
  failing.state.recording.outcome = desktop::recording::Failed{"disco lleno"};
  EXPECT_EQ(run_line(failing, "para-grabacion").outcome.error(),
            "la grabación ha fallado: disco lleno");

  FakeSession gone;
  // The file does not exist; the step then reports 0 bytes and does not fail.
  gone.state.recording.outcome = desktop::recording::Saved{dir / "borrado.webm"};
  EXPECT_EQ(run_line(gone, "para-grabacion").lines,
            Strings{r("grabación guardada en " + (dir / "borrado.webm").string() + " (0 bytes)")});

  FakeSession stuck;
  // Nothing ever clears this flag, so the step must give up with an error instead of waiting for
  // good.
  stuck.state.recording.under_way = true;
  EXPECT_EQ(run_line(stuck, "para-grabacion").outcome.error(), "la grabación no se cierra");
}

}  // namespace
}  // namespace tarvix::testing
