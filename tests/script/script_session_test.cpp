// Script runs end to end: the test server, a console host on the invented desktop as its own
// process, and the script runner in this process driving a real viewer session.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iostream>
#include <numbers>
#include <regex>
#include <sstream>
#include <thread>

#include "desktop/console_viewer.hpp"
#include "desktop/script_runner.hpp"
#include "desktop/script_viewer.hpp"
#include "tests/script/console_host.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/link_server.hpp"

namespace tarvix::testing {
namespace {

// Goertzel power of one frequency in 48 kHz samples.
double tone_power(const std::vector<double>& samples, double hz) {
  double k = 2 * std::cos(2 * std::numbers::pi * hz / 48000);
  double s1 = 0, s2 = 0;
  for (double x : samples) {
    double s0 = x + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - k * s1 * s2;
}

class ScriptSession : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)trusted_test_certificates();
    TestServer::Options so;
    so.tokens = {"t-tecnico"};
    server_.emplace(so);
    std::filesystem::create_directories(dir_ / "equipo");
    std::filesystem::create_directories(dir_ / "visor");
    host_ = start_host();
    const auto id = wait_host_number(dir_ / "host.err");
    ASSERT_TRUE(id) << read_file(dir_ / "host.err");
    id_ = *id;
    std::ofstream(dir_ / "testigo") << "t-tecnico\n";
  }

  // The console host on the invented desktop, letting everyone in.
  Child start_host() {
    Child::Options o;
    o.stderr_file = dir_ / "host.err";
    o.stdout_file = dir_ / "host.out";
    std::vector<std::string> argv = invented_host_argv(dir_.path(), server_->url(), *server_);
    argv.insert(argv.end(), {"--carpeta-archivos", (dir_ / "recibidos").string()});
    return Child(argv, o);
  }

  // Runs the script; the transcript also goes to the test's output, with its figures.
  std::pair<desktop::StepResult, std::string> run(const std::string& script) {
    { std::ofstream(dir_ / "guion.txt") << script; }
    desktop::Options options;
    options.server_url = server_->url();
    options.token_file = dir_ / "testigo";
    options.data_dir = dir_ / "visor";
    options.files_dir = dir_ / "visor" / "recibidos";
    ::testing::internal::CaptureStdout();
    auto outcome = desktop::run_script(options, id_, dir_ / "visor", dir_ / "guion.txt");
    std::string transcript = ::testing::internal::GetCapturedStdout();
    std::cout << transcript;
    if (!outcome)
      std::cout << "tarvix: " << outcome.error() << "\n" << read_file(dir_ / "host.err");
    return {outcome, transcript};
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  TempDir dir_;
  std::optional<TestServer> server_;
  Child host_;
  std::uint32_t id_ = 0;
};

TEST_F(ScriptSession, InputScreenAndRoundTrip) {
  auto [outcome, transcript] =
      run("# una sesión corta\n"
          "espera 1\n"
          "estado\n"
          "mover 0.5,0.5\n"
          "clic 0.25,0.75\n"
          "texto hola\n"
          "tecla ctrl+a\n"
          "espera 1\n"
          "captura " +
          path("pantalla.png") +
          "\n"
          "ida-y-vuelta 1\n");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(transcript.starts_with(fmt::format("conectando con {}\n", id_))) << transcript;
  EXPECT_TRUE(std::regex_search(transcript, std::regex(R"(\n\[ +[0-9.]+\] conectado\n)")));
  // What the host has told about its screens, or that it has told nothing yet.
  EXPECT_TRUE(std::regex_search(
      transcript, std::regex(R"(\] estado\n {10}(.+: pantalla 1 de 1 \(.* 640x360 en 0,0\), )"
                             R"(escritorio «.*|sin datos del equipo todavía)\n)")));
  EXPECT_NE(transcript.find("          640x360 guardada en " + path("pantalla.png")),
            std::string::npos);
  EXPECT_NE(transcript.find("          ida y vuelta del control: "), std::string::npos);
  EXPECT_TRUE(read_file(path("pantalla.png")).starts_with("\x89PNG"));
  // The host's key is pinned for the next run.
  EXPECT_NE(read_file(dir_ / "visor" / "equipos-conocidos.json").find(std::to_string(id_)),
            std::string::npos);
}

TEST_F(ScriptSession, FilesBothWaysAndARecording) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + i / 4096);
  { std::ofstream(path("grande.bin"), std::ios::binary) << big; }
  { std::ofstream(path("vacio.txt"), std::ios::binary); }
  auto [outcome, transcript] = run("envia " + path("grande.bin") +
                                   "\n"
                                   "envia " +
                                   path("vacio.txt") +
                                   "\n"
                                   "archivos 30\n"
                                   "trae " +
                                   path("recibidos/grande.bin") +
                                   "\n"
                                   "archivos 30\n"
                                   "lista " +
                                   path("recibidos") +
                                   "\n"
                                   "graba " +
                                   path("sesion.webm") +
                                   "\n"
                                   "espera 2\n"
                                   "para-grabacion\n");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(read_file(path("recibidos/grande.bin")), big);
  EXPECT_TRUE(std::filesystem::exists(path("recibidos/vacio.txt")));
  EXPECT_EQ(read_file(dir_ / "visor" / "recibidos" / "grande.bin"), big);
  EXPECT_NE(transcript.find("          enviar «grande.bin» (3,1 MB): hecho en "),
            std::string::npos);
  EXPECT_NE(transcript.find("          enviar «vacio.txt» (0 bytes): hecho en "),
            std::string::npos);
  EXPECT_NE(transcript.find("          traer «grande.bin» (3,1 MB): hecho en "), std::string::npos);
  EXPECT_NE(transcript.find("          3,1 MB       grande.bin\n"), std::string::npos);
  EXPECT_NE(transcript.find("          grabación guardada en " + path("sesion.webm") + " ("),
            std::string::npos);
  if (have_program("ffprobe")) {
    RunResult probe = testing::run({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                                    "-of", "csv=p=0", path("sesion.webm")});
    EXPECT_EQ(probe.status, 0) << probe.out;
    EXPECT_NE(probe.out.find("vp9"), std::string::npos) << probe.out;
  }
}

TEST_F(ScriptSession, SoundOnHeardAndOff) {
  auto [outcome, transcript] =
      run("sonido si\n"
          "oye " +
          path("oido.wav") +
          " 2\n"
          "sonido no\n");
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(
      std::regex_search(transcript, std::regex(R"(\n {10}sonido encendido a los [0-9.]+ s\n)")));
  EXPECT_TRUE(std::regex_search(
      transcript,
      std::regex(R"(\n {10}[1-9][0-9]* trozos de 20 ms de 100 en 2s, el más alto a )")));
  std::string wav = read_file(path("oido.wav"));
  ASSERT_TRUE(wav.starts_with("RIFF"));
  // The invented desktop plays a 440 Hz tone: its power stands well above a neighbour's.
  std::vector<double> left;
  for (std::size_t at = 44; at + 4 <= wav.size(); at += 4) {
    std::int16_t sample = 0;
    std::memcpy(&sample, wav.data() + at, 2);
    left.push_back(sample / 32768.0);
  }
  ASSERT_GT(left.size(), 48000u);
  double at_440 = tone_power(left, 440);
  EXPECT_GT(at_440, 20 * tone_power(left, 620)) << at_440;
  EXPECT_GT(at_440, 20 * tone_power(left, 300)) << at_440;
}

TEST_F(ScriptSession, ARestartRefusedStopsTheScript) {
  auto [outcome, transcript] = run("reinicia\nestado\n");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "el equipo no se reinicia: not_installed");
  EXPECT_TRUE(std::regex_search(
      transcript, std::regex(R"(\] reinicia\n\[ +[0-9.]+\] no se ha podido: el equipo no se )"
                             R"(reinicia: not_installed\n$)")))
      << transcript;
}

TEST_F(ScriptSession, ASecondTechnicianAsksToJoinAndIsLetIn) {
  server_->set_account("t-tecnico", 42, "Ana", "Soporte Norte");
  server_->set_account("t-segunda", 43, "Luis", "Soporte Sur");
  { std::ofstream(dir_ / "testigo-2") << "t-segunda"; }
  auto setup_for = [&](const std::string& token_file, const std::string& data) {
    desktop::Options options;
    options.server_url = server_->url();
    options.token_file = dir_ / token_file;
    options.data_dir = dir_ / data;
    std::filesystem::create_directories(dir_ / data);
    return desktop::console_viewer_setup(options, id_, dir_ / data);
  };
  auto first = setup_for("testigo", "visor");
  auto second = setup_for("testigo-2", "visor-2");
  ASSERT_TRUE(first && second);
  std::ostringstream first_out, second_out;
  desktop::StepResult first_outcome;
  std::thread inside([&] {
    first_outcome = desktop::run_script_session(first->config, first->known, id_, true,
                                                desktop::script_lines("espera 6\n"), first_out);
  });
  // The first is inside once the host says so; its stream is its thread's until the end.
  bool first_inside = wait_until(
      [&] { return read_file(dir_ / "host.err").find("] dentro: Ana\n") != std::string::npos; },
      std::chrono::seconds(20));
  EXPECT_TRUE(first_inside) << read_file(dir_ / "host.err");
  auto second_outcome = desktop::run_script_session(
      second->config, second->known, id_, false, desktop::script_lines("espera 1\n"), second_out);
  inside.join();
  std::cout << first_out.str() << second_out.str();
  EXPECT_TRUE(first_outcome) << first_outcome.error();
  EXPECT_TRUE(second_outcome) << second_outcome.error() << read_file(dir_ / "host.err");
  EXPECT_NE(first_out.str().find("          Luis (Soporte Sur) pide unirse: entra\n"),
            std::string::npos)
      << first_out.str();
}

TEST_F(ScriptSession, AScriptThatCannotBeReadStartsNothing) {
  desktop::Options options;
  auto outcome = desktop::run_script(options, id_, dir_.path(), dir_ / "no-hay.txt");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), fmt::format("no se puede leer {}: No such file or directory",
                                         (dir_ / "no-hay.txt").string()));
  // Without --testigo the set-up fails as the console viewer's does.
  { std::ofstream(dir_ / "g.txt") << "estado\n"; }
  EXPECT_EQ(desktop::run_script(options, id_, dir_.path(), dir_ / "g.txt").error(),
            "hace falta --testigo con la sesión del técnico (se crea con --entrar)");
}

}  // namespace
}  // namespace tarvix::testing
