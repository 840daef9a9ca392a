// A script run end to end: the test server, a console host on the invented desktop as its own
// process, and the script runner in this process driving a real viewer session.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <iostream>
#include <regex>

#include "desktop/script_runner.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/link_server.hpp"

namespace tarvix::testing {
namespace {

TEST(ScriptSession, AScriptDrivesAConsoleHost) {
  (void)trusted_test_certificates();
  TestServer::Options so;
  so.tokens = {"t-tecnico"};
  TestServer server(so);
  TempDir dir;
  std::filesystem::create_directories(dir / "equipo");
  std::filesystem::create_directories(dir / "visor");
  Child::Options o;
  o.stderr_file = dir / "host.err";
  o.stdout_file = dir / "host.out";
  Child host({tarvix_program(), "--equipo-inventado", "--tam", "640x360", "--aceptar", "--datos",
              (dir / "equipo").string(), "--servidor", server.url(), "--clave-servidor",
              fmt::format("{}:{}", server.server_kid(), server.server_key_text()),
              "--carpeta-archivos", (dir / "recibidos").string()},
             o);
  std::uint32_t id = 0;
  std::regex number("ID de este equipo: ([0-9 ]+)\n");
  ASSERT_TRUE(wait_until(
      [&] {
        std::smatch m;
        std::string err = read_file(dir / "host.err");
        if (!std::regex_search(err, m, number)) return false;
        id = static_cast<std::uint32_t>(
            std::stoul(std::regex_replace(m[1].str(), std::regex(" "), "")));
        return true;
      },
      std::chrono::seconds(20)))
      << read_file(dir / "host.err");

  {
    std::ofstream(dir / "testigo") << "t-tecnico\n";
    std::ofstream(dir / "guion.txt") << "# una sesión corta\n"
                                        "espera 1\n"
                                        "estado\n"
                                        "mover 0.5,0.5\n"
                                        "clic 0.25,0.75\n"
                                        "texto hola\n"
                                        "tecla ctrl+a\n"
                                        "espera 1\n"
                                        "captura "
                                     << (dir / "pantalla.png").string() << "\nida-y-vuelta 1\n";
  }
  desktop::Options options;
  options.server_url = server.url();
  options.token_file = dir / "testigo";
  options.data_dir = dir / "visor";
  options.files_dir = dir / "visor" / "recibidos";
  ::testing::internal::CaptureStdout();
  auto outcome = desktop::run_script(options, id, dir / "visor", dir / "guion.txt");
  std::string transcript = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(outcome) << outcome.error() << "\n" << transcript << read_file(dir / "host.err");
  EXPECT_TRUE(transcript.starts_with(fmt::format("conectando con {}\n", id))) << transcript;
  EXPECT_TRUE(std::regex_search(transcript, std::regex(R"(\n\[ +[0-9.]+\] conectado\n)")))
      << transcript;
  // The figures of the run go to the test's output.
  std::cout << transcript;
  // What the host has told about its screens, or that it has told nothing yet.
  EXPECT_TRUE(std::regex_search(
      transcript,
      std::regex(
          R"(\] estado\n {10}(.+: pantalla 1 de 1 \(.* 640x360 en 0,0\), escritorio «.*|sin datos del equipo todavía)\n)")))
      << transcript;
  EXPECT_NE(transcript.find("] captura "), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("          640x360 guardada en "), std::string::npos) << transcript;
  EXPECT_NE(transcript.find("          ida y vuelta del control: "), std::string::npos)
      << transcript;
  EXPECT_TRUE(read_file(dir / "pantalla.png").starts_with("\x89PNG")) << transcript;
  // The host's key is pinned for the next run.
  EXPECT_NE(read_file(dir / "visor" / "equipos-conocidos.json").find(std::to_string(id)),
            std::string::npos);
  host.stop();
}

TEST(ScriptSession, AScriptThatCannotBeReadStartsNothing) {
  desktop::Options options;
  TempDir dir;
  auto outcome = desktop::run_script(options, 123456789, dir.path(), dir / "no-hay.txt");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), fmt::format("no se puede leer {}: No such file or directory",
                                         (dir / "no-hay.txt").string()));
  // Without --testigo the set-up fails as the console viewer's does.
  { std::ofstream(dir / "g.txt") << "estado\n"; }
  EXPECT_EQ(desktop::run_script(options, 123456789, dir.path(), dir / "g.txt").error(),
            "hace falta --testigo con la sesión del técnico (se crea con --entrar)");
}

}  // namespace
}  // namespace tarvix::testing
