// Script runs end to end: the test server, a console host on the invented desktop as its own
// process, and the script runner in this process driving a real viewer session.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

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
#include "tests/script/host_session.hpp"
#include "tests/script/transcript_figures.hpp"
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

class ScriptSession : public InventedHostTest {};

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

// One technician's script on its own thread over a session whose state the test can look at.
class Technician {
 public:
  Technician(const core::viewer::ViewerConfig& config, bool accept_joins, std::string script)
      : handle_(core::viewer::start_viewer_session(config, [] {})) {
    thread_ = std::thread([this, accept_joins, script = std::move(script)] {
      desktop::ViewerScriptSession session(handle_);
      desktop::ScriptClock& clock = desktop::real_script_clock();
      desktop::ScriptContext context{session, clock, clock.now(), accept_joins, out_};
      outcome_ = desktop::drive_script(context, desktop::script_lines(script), nullptr);
    });
  }
  ~Technician() { finish(); }
  Technician(const Technician&) = delete;
  Technician& operator=(const Technician&) = delete;

  // Waits for the script's end (the session is left by then); its transcript.
  std::string finish() {
    if (thread_.joinable()) thread_.join();
    return out_.str();
  }
  const desktop::StepResult& outcome() const { return outcome_; }

  template <class F>
  auto look(F f) {
    std::lock_guard lock(handle_.state->mutex);
    return f(handle_.state->state);
  }
  // Who is inside as the host announced it to this technician: "Ana (yo), Luis".
  std::string participants() {
    return look([](const core::viewer::ViewerState& s) {
      std::vector<std::string> names;
      for (const auto& p : s.participants) names.push_back(p.name + (p.you ? " (yo)" : ""));
      return fmt::format("{}", fmt::join(names, ", "));
    });
  }
  // The video rate the host's encoder aims at for this technician; 0 before any status.
  std::uint32_t target_kbps() {
    return look([](const core::viewer::ViewerState& s) {
      return s.host_status ? s.host_status->target_kbps : 0u;
    });
  }
  std::uint64_t pictures() {
    return look([](const core::viewer::ViewerState& s) { return s.picture_serial; });
  }
  bool inside() {
    return look([](const core::viewer::ViewerState& s) {
      return std::holds_alternative<core::viewer::phase::Inside>(s.phase);
    });
  }

 private:
  core::viewer::ViewerHandle handle_;
  std::ostringstream out_;
  desktop::StepResult outcome_;
  std::thread thread_;
};

// A host that caps what it sends to the second technician inside.
class ScriptTwoTechnicians : public ScriptSession {
 protected:
  std::vector<std::string> host_options() const override { return {"--red-lenta", "0,1000"}; }
};

TEST_F(ScriptTwoTechnicians, ASecondTechnicianAsksToJoinAndIsLetIn) {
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
  // Luis asks for little video: the host gives him his own, lower rate.
  second->config.max_kbps = 300;
  const auto started = FigureClock::now();
  Technician ana(first->config, true, "espera 12\nida-y-vuelta 2\n");
  // The first is inside once the host says so.
  const bool first_inside =
      wait_until([&] { return host_log().find("] dentro: Ana\n") != std::string::npos; },
                 std::chrono::seconds(20));
  const auto ana_inside_at = FigureClock::now();
  std::optional<Technician> luis;
  // Luis stays some 6 s: time enough for the host's status reports on his own encoder.
  if (first_inside) luis.emplace(second->config, false, "espera 4\nida-y-vuelta 2\n");
  // Each sees both, itself marked.
  const bool both_seen = luis && wait_until(
                                     [&] {
                                       return ana.participants() == "Ana (yo), Luis" &&
                                              luis->participants() == "Ana, Luis (yo)";
                                     },
                                     std::chrono::seconds(20));
  const auto luis_inside_at = FigureClock::now();
  const bool own_rates = both_seen && wait_until(
                                          [&] {
                                            const std::uint32_t l = luis->target_kbps();
                                            return l > 0 && l <= 300 && ana.target_kbps() > 300;
                                          },
                                          std::chrono::seconds(10));
  const std::uint32_t ana_kbps = ana.target_kbps();
  const std::uint32_t luis_kbps = luis ? luis->target_kbps() : 0;
  // Luis's script ends and he leaves; Ana stays inside, alone, and pictures keep coming.
  const std::string luis_out = luis ? luis->finish() : std::string();
  const auto left_at = FigureClock::now();
  const std::uint64_t pictures_at_leaving = ana.pictures();
  const bool alone =
      wait_until([&] { return ana.participants() == "Ana (yo)"; }, std::chrono::seconds(10));
  const auto alone_at = FigureClock::now();
  const bool pictures_go_on = wait_until([&] { return ana.pictures() >= pictures_at_leaving + 5; },
                                         std::chrono::seconds(5));
  const bool ana_still_inside = ana.inside();
  const std::string ana_out = ana.finish();
  std::cout << "Ana:\n" << ana_out << "Luis:\n" << luis_out;
  std::vector<std::string> figures{
      fmt::format("Ana dentro a los {:.1f} s", seconds_between(started, ana_inside_at)),
      fmt::format("Luis dentro {:.1f} s después", seconds_between(ana_inside_at, luis_inside_at)),
      fmt::format("vídeo para Ana a {} kbit/s, para Luis a {}", ana_kbps, luis_kbps),
      fmt::format("Ana sola {:.1f} s después de salir Luis", seconds_between(left_at, alone_at))};
  for (auto& f : trip_figures(luis_out)) figures.push_back("Luis: " + f);
  for (auto& f : trip_figures(ana_out)) figures.push_back("Ana, ya sola: " + f);
  std::cout << figures_line(figures);

  ASSERT_TRUE(first_inside) << host_log();
  ASSERT_TRUE(luis);
  EXPECT_TRUE(ana.outcome()) << ana.outcome().error();
  EXPECT_TRUE(luis->outcome()) << luis->outcome().error() << host_log();
  EXPECT_NE(ana_out.find("          Luis (Soporte Sur) pide unirse: entra\n"), std::string::npos)
      << ana_out;
  EXPECT_TRUE(both_seen) << ana.participants() << " / " << luis->participants();
  EXPECT_NE(host_log().find("] dentro: Ana, Luis\n"), std::string::npos) << host_log();
  EXPECT_TRUE(own_rates) << ana_kbps << " / " << luis_kbps;
  EXPECT_NE(host_log().find("] Luis: vídeo a 300 kbit/s y "), std::string::npos) << host_log();
  // The host's test cap goes to the second one inside only.
  EXPECT_NE(host_log().find("] Luis: red lenta de prueba, 1000 kbit/s\n"), std::string::npos)
      << host_log();
  EXPECT_EQ(host_log().find("] Ana: red lenta de prueba"), std::string::npos) << host_log();
  EXPECT_TRUE(alone) << ana.participants();
  EXPECT_TRUE(pictures_go_on) << pictures_at_leaving << " -> " << ana.pictures();
  EXPECT_TRUE(ana_still_inside);
  // The host tells who left and that Ana is the only one inside afterwards.
  const std::string log = host_log();
  const auto left = log.find("] Luis sale: ");
  EXPECT_NE(left, std::string::npos) << log;
  EXPECT_NE(log.find("] dentro: Ana\n", left), std::string::npos) << log;
  EXPECT_EQ(log.find("] Ana sale: "), log.rfind("] Ana sale: ")) << log;
}

// A host that pretends to be installed: a restart ends it, and the next start lets the
// technician back.
class ScriptRestart : public ScriptSession {
 protected:
  std::vector<std::string> host_options() const override { return {"--reinicio-inventado"}; }
};

TEST_F(ScriptRestart, TheScriptRestartsTheComputerAndGoesOnInsideAfterTheReturn) {
  std::pair<desktop::StepResult, std::string> ran;
  std::thread script([&] {
    ran = run("espera 1\nreinicia\nestado\nespera 1\ncaptura " + path("despues.png") +
              "\nida-y-vuelta 2\n");
  });
  // The host ends by itself after writing who may come back; the same computer starts again,
  // now asking before it lets anyone in.
  const auto ended = host_.wait(std::chrono::seconds(30));
  const std::string first_run = host_log();
  if (ended) host_ = start_host(host_options(), "host-2.err", true);
  script.join();
  auto& [outcome, transcript] = ran;
  const std::string second_run = read_file(dir_ / "host-2.err");

  ASSERT_EQ(ended, std::optional<int>(0)) << first_run;
  EXPECT_NE(first_run.find("] prueba: reinicio inventado; el programa se cierra en 3 s\n"),
            std::string::npos)
      << first_run;
  ASSERT_TRUE(outcome) << outcome.error() << second_run;
  EXPECT_TRUE(std::regex_search(
      transcript,
      std::regex(R"(\] reinicia\n\[ +[0-9.]+\] el equipo se reinicia; la conexión se ha ido a )"
                 R"(los [0-9]+ s\n\[ +[0-9.]+\] dentro otra vez, [0-9]+ s sin conexión\n)"
                 R"(\[ +[0-9.]+\] estado\n)")))
      << transcript;
  // The steps after the return run on the computer as it came back.
  EXPECT_NE(transcript.find("          640x360 guardada en " + path("despues.png")),
            std::string::npos)
      << transcript;
  EXPECT_TRUE(read_file(path("despues.png")).starts_with("\x89PNG"));
  // Pictures come again from the computer as it came back.
  EXPECT_TRUE(std::regex_search(
      transcript, std::regex(R"(\n {10}ida y vuelta del control: .*; vídeo [1-9][0-9]* fps\n)")))
      << transcript;
  EXPECT_EQ(transcript.find("no se ha podido"), std::string::npos) << transcript;
  // Let back in without a prompt, the return list consumed.
  EXPECT_NE(second_run.find("] 1 técnico(s) pueden volver sin que se les acepte otra vez\n"),
            std::string::npos)
      << second_run;
  EXPECT_NE(second_run.find("] dentro: Técnica de prueba\n"), std::string::npos) << second_run;
  EXPECT_EQ(second_run.find("aviso:"), std::string::npos) << second_run;
  EXPECT_FALSE(std::filesystem::exists(dir_ / "equipo" / "vuelta-inventada.json"));
}

TEST_F(ScriptSession, AScriptThatCannotBeReadStartsNothing) {
  desktop::Options options;
  auto outcome = desktop::run_script(options, id_, dir_.path(), dir_ / "no-hay.txt");
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), fmt::format("no se puede leer {}: No such file or directory",
                                         (dir_ / "no-hay.txt").string()));
  // A folder is not read as an empty script: it fails before anything is started.
  EXPECT_EQ(desktop::run_script(options, id_, dir_.path(), dir_.path()).error(),
            fmt::format("no se puede leer {}: Is a directory", dir_.path().string()));
  // Without --testigo the set-up fails as the console viewer's does.
  { std::ofstream(dir_ / "g.txt") << "estado\n"; }
  EXPECT_EQ(desktop::run_script(options, id_, dir_.path(), dir_ / "g.txt").error(),
            "hace falta --testigo con la sesión del técnico (se crea con --entrar)");
}

}  // namespace
}  // namespace tarvix::testing
