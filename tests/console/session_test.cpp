// Console host and console viewer as two processes of the program through the test server.
#include <gtest/gtest.h>

#include <signal.h>

#include <regex>

#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/link_server.hpp"

namespace tarvix::testing {
namespace {

// Each test gets its own server and folder. The host runs in the background as host_ and is
// followed through its log file, while viewer runs a whole viewer process and hands back its
// output. Tests that need to act during a viewing therefore put viewer in a thread.
class ConsoleSession : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)trusted_test_certificates();
    TestServer::Options o;
    // The one token the server is told about. The same text goes into the file that viewer passes
    // with --testigo, so both places must change together.
    o.tokens = {"t-bueno"};
    server_ = std::make_unique<TestServer>(o);
    std::filesystem::create_directories(dir_ / "equipo");
    // The unnamed stream is closed at the end of the statement, so the file is complete before a
    // viewer can read it.
    std::ofstream(dir_ / "testigo") << "t-bueno\n";
  }

  std::string key_arg() const {
    return fmt::format("{}:{}", server_->server_kid(), server_->server_key_text());
  }

  // Starts the host and waits until it is online.
  void start_host(std::vector<std::string> extra) {
    std::vector<std::string> argv{tarvix_program(),
                                  "--equipo-inventado",
                                  "--tam",
                                  "640x360",
                                  "--datos",
                                  (dir_ / "equipo").string(),
                                  "--servidor",
                                  server_->url(),
                                  "--clave-servidor",
                                  key_arg(),
                                  "--carpeta-archivos",
                                  (dir_ / "recibidos").string()};
    // Added last, after the defaults: the test of the cut network passes a second --tam that
    // follows the 640x360 above.
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child::Options o;
    o.stderr_file = dir_ / "equipo.txt";
    // The computer name that the viewer's log shows later as «recepcion».
    o.env["COMPUTERNAME"] = "recepcion";
    // The invented restart seals its list with this computer's key, kept here.
    o.env["ProgramData"] = (dir_ / "maquina").string();
    // Replaces the Child of an earlier run. The tests that start a host twice wait for the first
    // one to end before coming here.
    host_ = Child(argv, o);
    // The wait is satisfied by text from any run in the same log, so a second start needs the file
    // removed first. A failure here leaves this helper but not the test that called it.
    ASSERT_TRUE(host_says("] ID de este equipo: 123 456 789\n")) << host_text();
  }

  std::string host_text() const { return read_file(dir_ / "equipo.txt"); }
  // Returns as soon as the text is there, and false once the limit passes. It suits lines that may
  // still be on their way; that a line is absent is checked with host_text instead.
  bool host_says(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return wait_until([&] { return host_text().find(text) != std::string::npos; }, limit);
  }

  // Blocks until the viewer process ends. Its data folder is separate from the host's, so the two
  // do not meet as two programs on the same data.
  ConsoleRun viewer(const std::string& id, std::vector<std::string> extra) {
    std::vector<std::string> args{"--visor",    id,
                                  "--testigo",  (dir_ / "testigo").string(),
                                  "--datos",    (dir_ / "visor").string(),
                                  "--servidor", server_->url()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_tarvix(args);
  }

  TempDir dir_;
  std::unique_ptr<TestServer> server_;
  // Declared last, so it is destroyed first, before the server it talks to and the folder that
  // holds its log.
  Child host_;
};

TEST_F(ConsoleSession, AComputerThatIsNotThereEndsWithoutPictures) {
  auto r = viewer("987654321", {});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("] visor: fin (offline): "), std::string::npos) << r.err;
  EXPECT_TRUE(
      r.err.ends_with("; 0 imágenes en total, 0 reconexiones\ntarvix: no ha llegado "
                      "ninguna imagen (offline)\n"))
      << r.err;
}

TEST_F(ConsoleSession, AViewerThatGivesUpWithdrawsOnceAndTheHostClosesItsPrompt) {
  start_host({});
  // The host is started without --aceptar, so nobody answers the prompt and the request stays open
  // until the viewer gives up.
  auto r = viewer("123456789", {"--desistir", "1"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("] visor: esperando (Customer) al equipo «recepcion»\n"), std::string::npos)
      << r.err;
  auto first = r.err.find("] visor: no ha entrado a tiempo: retira la petición\n");
  ASSERT_NE(first, std::string::npos) << r.err;
  // The phrase starts 33 bytes into the text found above, so a search from first + 40 begins
  // inside it and cannot find the same one again. Any match would be a second withdrawal.
  EXPECT_EQ(r.err.find("retira la petición", first + 40), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\ntarvix: no ha llegado ninguna imagen ("), std::string::npos) << r.err;
  EXPECT_TRUE(host_says(" pide entrar; 60 s para contestar\n")) << host_text();
  // A console viewer has no computer number of its own: the host names none.
  EXPECT_NE(
      host_text().find(
          "] aviso: Técnica de prueba (Soporte de prueba) pide entrar; 60 s para contestar\n"),
      std::string::npos)
      << host_text();
  // Five seconds is far less than the 60 the prompt gives for an answer, so it must have closed
  // because of the withdrawal and not because its time ran out.
  EXPECT_TRUE(host_says(" cerrado\n", std::chrono::seconds(5))) << host_text();
}

TEST_F(ConsoleSession, AcceptedTechniciansAreInsideUntilThrownOut) {
  start_host({"--aceptar", "--echar-tras", "1"});
  // The viewer would stay 30 seconds, much longer than the host takes to throw it out, so the end
  // comes from the host.
  auto r = viewer("123456789", {"--segundos", "30"});
  EXPECT_NE(r.err.find("] visor: dentro\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("] visor: fin ("), std::string::npos) << r.err;
  EXPECT_TRUE(host_says("] dentro: Técnica de prueba\n")) << host_text();
  EXPECT_TRUE(host_says("] prueba: se echa a todos\n")) << host_text();
  EXPECT_TRUE(host_says("] dentro: nadie\n")) << host_text();
}

TEST_F(ConsoleSession, PicturesArriveWithAStatisticsLineASecondAndTheOptionsTakeEffect) {
  start_host({"--aceptar", "--red-lenta", "900"});
  auto r = viewer("123456789", {"--segundos", "4", "--tira", "--mover", "--444", "--monitor", "1",
                                "--kbps", "700", "--fps", "20"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("] visor: dentro\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("] visor: pantallas: INVENTADA1 640x360; mira la 1\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("] visor: en la sesión: Técnica de prueba (yo)\n"), std::string::npos)
      << r.err;
  // One statistics line a second while inside, from the first entry until the timed leave.
  std::size_t lines = 0;
  // Counts the statistics lines by the comma after "imágenes". The closing line says "imágenes en
  // total" and so is not counted.
  for (auto at = r.err.find(" imágenes, "); at != std::string::npos;
       at = r.err.find(" imágenes, ", at + 1))
    ++lines;
  EXPECT_GE(lines, 4u) << r.err;
  // The host's own figures follow once its first status has arrived.
  EXPECT_NE(r.err.find("; equipo: 640x360 enviada a 640x360, objetivo "), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("] visor: Desde que el equipo acepta: conexión "), std::string::npos)
      << r.err;
  // This reason shows that the viewer left when its own time was up, and was not put out by the
  // host.
  EXPECT_NE(r.err.find("] visor: fin (viewer_left): "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" imágenes en total, 0 reconexiones\n"), std::string::npos) << r.err;
  // The host capped what it sends to this technician and received the pointer's moves.
  EXPECT_TRUE(host_says("red lenta de prueba, 900 kbit/s")) << host_text();
  EXPECT_TRUE(host_says("] entrada n.º ")) << host_text();
}

TEST_F(ConsoleSession, ACutNetworkIsFoundAgainAndCountedAsAReconnection) {
  // Large enough a picture for the time strip to be read.
  start_host({"--aceptar", "--tam", "1280x720"});
  // Twelve seconds leave room to lose the connection, find the host again and measure the delay
  // afterwards.
  auto r = viewer("123456789", {"--segundos", "12", "--cortar-red", "1", "--tira"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto lost = r.err.find("] visor: conexión perdida; volviendo\n");
  ASSERT_NE(lost, std::string::npos) << r.err;
  // The search starts at the loss, since the first entry has already written the same line. The
  // delay is looked for from here on too; otherwise a figure from before the cut would pass.
  auto back = r.err.find("] visor: dentro\n", lost);
  ASSERT_NE(back, std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" imágenes en total, 1 reconexiones\n"), std::string::npos) << r.err;
  // The time strip is asked for again on the new connection: the delay is still measured.
  EXPECT_TRUE(std::regex_search(r.err.substr(back), std::regex(", tira [0-9]+ ms, "))) << r.err;
}

// Ctrl+C or the system's stop request: the host says goodbye to whoever is inside and ends
// well, and the technician's viewer ends on that goodbye instead of finding the host lost.
TEST_F(ConsoleSession, AStoppedHostSaysGoodbyeAndTheViewerEndsWithIt) {
  for (const auto& [sig, name] : {std::pair{SIGINT, "SIGINT"}, std::pair{SIGTERM, "SIGTERM"}}) {
    // Both rounds share one folder. Lines left from the SIGINT round would satisfy the waits of
    // the SIGTERM round before its own processes were ready.
    std::filesystem::remove(dir_ / "equipo.txt");
    std::filesystem::remove(dir_ / "visor.txt");
    start_host({"--aceptar"});
    ConsoleRun r;
    // The thread fills r, which must not be read before the join. Until then the checks are
    // EXPECTs, because leaving the test body with the thread still joinable would end the whole
    // test program.
    std::thread viewing([&] {
      // The 120 seconds are not meant to pass: the viewer should end on the goodbye. Its log goes
      // to a file because r.err is available only once the process has ended.
      r = viewer("123456789", {"--segundos", "120", "--registro", (dir_ / "visor.txt").string()});
    });
    // Inside, with pictures arriving.
    EXPECT_TRUE(wait_until(
        [&] { return read_file(dir_ / "visor.txt").find(" imágenes, ") != std::string::npos; },
        std::chrono::seconds(30)))
        << name << read_file(dir_ / "visor.txt");
    host_.signal(sig);
    // The wait gives an optional, so the comparison fails both for a status other than 0 and for a
    // host that has not ended in time.
    EXPECT_EQ(host_.wait(std::chrono::seconds(10)), std::optional<int>(0)) << name << host_text();
    viewing.join();
    const std::string said =
        fmt::format("] {}: el equipo se despide de quien está dentro y se cierra\n", name);
    const std::string host = host_text();
    ASSERT_NE(host.find(said), std::string::npos) << host;
    // Looks for the goodbye again from one byte past the first: it must be said once.
    EXPECT_EQ(host.find(said, host.find(said) + 1), std::string::npos) << host;
    EXPECT_EQ(r.status, 0) << name << r.err;
    EXPECT_NE(r.err.find("] visor: fin (device_closed): el equipo termina la sesión; "),
              std::string::npos)
        << name << r.err;
    EXPECT_EQ(r.err.find("conexión perdida"), std::string::npos) << name << r.err;
  }
}

TEST_F(ConsoleSession, AnInventedRestartLetsTheTechnicianBackWithoutAsking) {
  start_host({"--aceptar", "--reinicio-inventado"});
  std::ofstream(dir_ / "reinicio.guion") << "espera 1\nreinicia\nespera 1\n";
  ConsoleRun r;
  // The viewer has to stay alive across both runs of the host, so its script runs in a thread
  // while the test restarts the host.
  std::thread script([&] {
    r = viewer("123456789", {"--guion", (dir_ / "reinicio.guion").string()});
  });
  // The host writes who may come back and ends by itself, with status 0.
  auto ended = host_.wait(std::chrono::seconds(30));
  // Kept as a copy because the log is removed before the second start.
  std::string first_run = host_text();
  EXPECT_EQ(ended, std::optional<int>(0)) << first_run;
  EXPECT_NE(first_run.find("] prueba: reinicio inventado; el programa se cierra en 3 s\n"),
            std::string::npos)
      << first_run;
  auto list = dir_ / "equipo" / "vuelta-inventada.json";
  // Checked between the two runs, while the list exists: the second start takes it and deletes it.
  // Comparing the whole mask also rules out any right for the group or others.
  EXPECT_EQ(std::filesystem::status(list).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The same computer again, now without --aceptar: the technician enters unasked.
  std::filesystem::remove(dir_ / "equipo.txt");
  start_host({"--reinicio-inventado"});
  // Comes after the second host is online, as the script can only finish well once the viewer has
  // a host to come back to.
  script.join();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("dentro otra vez"), std::string::npos) << r.out;
  EXPECT_TRUE(host_says("] dentro: Técnica de prueba\n")) << host_text();
  // No prompt in the whole second log, read after the viewer has ended: the technician came in
  // through the list and not through a new request.
  EXPECT_EQ(host_text().find("aviso:"), std::string::npos) << host_text();
  EXPECT_FALSE(std::filesystem::exists(list));
}

}  // namespace
}  // namespace tarvix::testing
