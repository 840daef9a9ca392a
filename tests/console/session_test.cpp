// Console host and console viewer as two processes of the program through the test server.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/format.h>

#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/link_server.hpp"

namespace tarvix::testing {
namespace {

class ConsoleSession : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)trusted_test_certificates();
    TestServer::Options o;
    o.tokens = {"t-bueno"};
    server_ = std::make_unique<TestServer>(o);
    std::filesystem::create_directories(dir_ / "equipo");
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
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child::Options o;
    o.stderr_file = dir_ / "equipo.txt";
    o.env["COMPUTERNAME"] = "recepcion";
    host_ = Child(argv, o);
    ASSERT_TRUE(host_says("] ID de este equipo: 123 456 789\n")) << host_text();
  }

  std::string host_text() const { return read_file(dir_ / "equipo.txt"); }
  bool host_says(const std::string& text, std::chrono::seconds limit = std::chrono::seconds(20)) {
    return wait_until([&] { return host_text().find(text) != std::string::npos; }, limit);
  }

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
  auto r = viewer("123456789", {"--desistir", "1"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("] visor: esperando (Customer) al equipo «recepcion»\n"), std::string::npos)
      << r.err;
  auto first = r.err.find("] visor: no ha entrado a tiempo: retira la petición\n");
  ASSERT_NE(first, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("retira la petición", first + 40), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\ntarvix: no ha llegado ninguna imagen ("), std::string::npos) << r.err;
  EXPECT_TRUE(host_says(", pide entrar; 60 s para contestar\n")) << host_text();
  EXPECT_NE(host_text().find("] aviso: Técnica de prueba (Soporte de prueba), desde el equipo "),
            std::string::npos)
      << host_text();
  EXPECT_TRUE(host_says(" cerrado\n", std::chrono::seconds(5))) << host_text();
}

TEST_F(ConsoleSession, AcceptedTechniciansAreInsideUntilThrownOut) {
  start_host({"--aceptar", "--echar-tras", "1"});
  auto r = viewer("123456789", {"--segundos", "30"});
  EXPECT_NE(r.err.find("] visor: dentro\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("] visor: fin ("), std::string::npos) << r.err;
  EXPECT_TRUE(host_says("] dentro: Técnica de prueba\n")) << host_text();
  EXPECT_TRUE(host_says("] prueba: se echa a todos\n")) << host_text();
  EXPECT_TRUE(host_says("] dentro: nadie\n")) << host_text();
}

}  // namespace
}  // namespace tarvix::testing
