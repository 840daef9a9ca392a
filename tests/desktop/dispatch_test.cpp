// The program as a whole process: each command line reaches its mode, and every mode ends with
// status 0 or with "tarvix: {}" and status 1.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "desktop/entry.hpp"
#include "desktop/options.hpp"
#include "desktop/script_runner.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"

namespace tarvix::testing {
namespace {

TEST(Dispatch, EachModeReachesItsRoleOrSaysWhatIsMissing) {
  TempDir dir;
  std::string data = dir.path().string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // the whole standard error
  } cases[] = {
      {{"--kbps"}, 1, "tarvix: falta el valor de --kbps\n"},
      {{"--visor", "12345678"}, 1, "tarvix: «12345678» no es un ID de nueve cifras\n"},
      {{"--registro", data + "/no/hay/carpeta.log", "--ayuda-pruebas"},
       1,
       "tarvix: no se puede escribir en " + data + "/no/hay/carpeta.log\n"},
      {{"--firma", data + "/tarvix.exe"}, 1, "tarvix: su firma no vale (0x80070002)\n"},
      {{"--firma", "/bin/true"}, 1, "tarvix: no está firmado\n"},
      // Started by hand instead of by the service manager.
      {{"--servicio", "--lo-que-sea"},
       1,
       "tarvix: esto lo arranca Windows como servicio, no a mano: este proceso no lo ha "
       "arrancado el gestor de servicios (0x00000427)\n"},
      {{"--agente", "--clave-servidor", "3:corta"},
       1,
       "tarvix: la clave 3 del servidor no es válida\n"},
      {{"--agente"}, 1, "tarvix: esto lo arranca el servicio de Tarvix, no a mano\n"},
      {{"--visor", "123456789", "--guion", data + "/no-esta.guion"},
       1,
       "tarvix: no se puede leer " + data + "/no-esta.guion: No such file or directory\n"},
      {{"--visor", "123 456 789", "--datos", data},
       1,
       "tarvix: hace falta --testigo con la sesión del técnico (se crea con --entrar)\n"},
      {{"--visor", "123456789", "--testigo", data + "/no-esta"},
       1,
       "tarvix: no se puede leer " + data + "/no-esta: No such file or directory\n"},
      {{"--entrar", "ana@example.com"},
       1,
       "tarvix: hace falta --testigo con el archivo donde dejar la sesión\n"},
      {{"--licencias", data + "/no/hay/LICENCIAS.txt"},
       1,
       "tarvix: no se pueden escribir las licencias en " + data +
           "/no/hay/LICENCIAS.txt: No such file or directory (0x00000002)\n"},
      {{"--bandeja", "--datos", data}, 0, ""},
  };
  // The machine's folder of the installed roles is the test's own.
  ConsoleRunOptions o;
  o.env["ProgramData"] = data + "/maquina";
  o.unset = {"DISPLAY"};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto r = run_tarvix(c.args, o);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // Neither the service nor the machine's agent started by hand has made or written anything.
  EXPECT_FALSE(std::filesystem::exists(dir / "maquina")) << "written by hand";
  // The watcher without a version on trial has nothing to do.
  auto watcher = run_tarvix({"--vigilar-actualizacion"}, o);
  EXPECT_EQ(watcher.status, 0);
  EXPECT_TRUE(watcher.err.ends_with("] no hay ninguna versión a prueba\n")) << watcher.err;
  // An agent with a data folder of its own (as a test starts it) starts, and stops where it
  // finds no screen to serve.
  auto agent = run_tarvix({"--agente", "--datos", (dir / "maquina" / "Tarvix").string()}, o);
  EXPECT_EQ(agent.status, 1);
  EXPECT_NE(agent.err.find("] Tarvix 0.1.14 como agente del servicio, en "), std::string::npos)
      << agent.err;
  EXPECT_TRUE(agent.err.ends_with("\ntarvix: no se puede abrir la pantalla X (sin DISPLAY)\n"))
      << agent.err;
  // Nobody reads a service-started agent's standard error: its own log says why it ended.
  const std::string log = read_file(dir / "maquina" / "Tarvix" / "agente.log");
  EXPECT_TRUE(log.ends_with("] no se puede abrir la pantalla X (sin DISPLAY)\n")) << log;
  // The tray start on a computer without the service writes nothing at all.
  EXPECT_FALSE(std::filesystem::exists(dir / "ventana.log"));
}

// A failure may carry a server's or a computer's words: they reach the terminal as text.
TEST(Dispatch, AFailureLineShowsControlCharactersButKeepsItsLineBreaks) {
  EXPECT_EQ(desktop::failure_line("no: \x1b]52;c;aG9sYQ==\x07\n\nsigue\r\x1b[2J"),
            "tarvix: no: \\u{1b}]52;c;aG9sYQ==\\u{7}\n\nsigue\\r\\u{1b}[2J\n");
  EXPECT_EQ(desktop::failure_line("nada raro"), "tarvix: nada raro\n");
}

TEST(Dispatch, TheSignatureModeNamesTheProgramsSigner) {
  auto r = run_tarvix({"--firma", tarvix_program()});
  if (r.err == "tarvix: no está firmado\n") GTEST_SKIP() << "this build does not sign";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(tarvix_program() + ": firmado por «")) << r.out;
  EXPECT_TRUE(r.out.ends_with("»\n")) << r.out;
}

TEST(Dispatch, BothHelpTextsArePrintedUnchanged) {
  auto r = run_tarvix({"--ayuda-pruebas"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, desktop::test_help_text());
  EXPECT_EQ(r.err, "");
  auto script = run_tarvix({"--ayuda-guion"});
  EXPECT_EQ(script.status, 0);
  EXPECT_EQ(script.out, desktop::script_help_text());
  EXPECT_TRUE(script.out.starts_with("Pasos de un guion, uno por línea."));
  EXPECT_EQ(script.err, "");
}

TEST(Dispatch, ConsoleHostLogsItsStartBeforeTheServerKeysAreRead) {
  TempDir dir;
  auto r = run_tarvix({"--equipo-inventado", "--datos", dir.path().string(), "--clave-servidor",
                       "1:no-es-una-clave"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("] Tarvix 0.1.14 como equipo con escritorio inventado, en "),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("; libvpx v"), std::string::npos) << r.err;
  EXPECT_TRUE(r.err.ends_with("\ntarvix: la clave 1 del servidor no es válida\n")) << r.err;
}

// A window start that cannot open its window, in Spanish.
ConsoleRunOptions without_display() {
  ConsoleRunOptions options;
  options.unset = {"DISPLAY", "WAYLAND_DISPLAY", "LANGUAGE", "LC_ALL", "LC_MESSAGES"};
  options.env["LANG"] = "C";
  return options;
}

TEST(Dispatch, WindowLogIsMovedAsideOnlyWhenOverOneMebibyte) {
  for (std::uintmax_t size : {std::uintmax_t{1048576}, std::uintmax_t{1048577}}) {
    TempDir dir;
    {
      std::ofstream log(dir / "ventana.log", std::ios::binary);
      log << std::string(size, 'x');
    }
    // Without a display the window cannot open, so the start ends after its log is set up.
    auto r = run_tarvix({"--datos", dir.path().string()}, without_display());
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\ntarvix: Tarvix no ha podido abrir su ventana en este equipo. "),
              std::string::npos)
        << r.err;
    bool moved = size > 1048576;
    EXPECT_EQ(std::filesystem::exists(dir / "ventana.anterior.log"), moved) << size;
    std::string log = read_file(dir / "ventana.log");
    EXPECT_NE(log.find("] Tarvix 0.1.14, en "), std::string::npos);
    EXPECT_EQ(log.size() > size, !moved);
  }
}

TEST(Dispatch, WithALogCopyTheWindowLogIsNotTouched) {
  TempDir dir;
  auto r = run_tarvix({"--datos", dir.path().string(), "--registro", (dir / "copia.log").string()},
                      without_display());
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "ventana.log"));
  EXPECT_NE(read_file(dir / "copia.log").find("] Tarvix 0.1.14, en "), std::string::npos);
}

TEST(Dispatch, ServerKeysAreTheGivenOnesInOrderOrTheBuiltInOne) {
  auto built_in = desktop::server_keys({});
  ASSERT_TRUE(built_in);
  ASSERT_EQ(built_in->size(), 1u);
  EXPECT_EQ((*built_in)[0].kid, 1u);
  std::string k = std::string(desktop::kBuiltInServerKey);
  auto given = desktop::server_keys({{7, k}, {2, k}});
  ASSERT_TRUE(given);
  ASSERT_EQ(given->size(), 2u);
  EXPECT_EQ((*given)[0].kid, 7u);
  EXPECT_EQ((*given)[1].kid, 2u);
  auto bad = desktop::server_keys({{7, k}, {9, k + "A"}, {4, "x"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "la clave 9 del servidor no es válida");
}

}  // namespace
}  // namespace tarvix::testing
