// Console sign-in and the test enrolment commands, each run as the program itself.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "core/enrolment.hpp"
#include "proto/outcome.hpp"
#include "tests/support/api_server.hpp"
#include "tests/support/api_totp.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"

namespace tarvix::testing {
namespace {

constexpr const char* kSecret = "JBSWY3DPEHPK3PXP";

unsigned mode_of(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

ConsoleRunOptions with_password() {
  ConsoleRunOptions o;
  o.env["TARVIX_CLAVE"] = "clave-de-prueba";
  return o;
}

ApiTestServer::Options enabled_account() {
  ApiTestServer::Options o;
  o.totp_enabled = true;
  return o;
}

class SignIn : public ::testing::Test {
 protected:
  void SetUp() override { (void)trusted_test_certificates(); }
  TempDir dir;
  std::string token_file() const { return (dir / "testigo").string(); }
};

TEST_F(SignIn, FirstSetUpShowsTheSecretThenEnablesWithTheGivenCode) {
  ApiTestServer api;
  auto r = run_tarvix({"--entrar", "ana@example.com", "--testigo", token_file(), "--servidor",
                       api.url(), "--codigo", totp_now(kSecret)},
                      with_password());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Secreto para la app autenticadora: JBSWY3DPEHPK3PXP\n"
            "otpauth://totp/Tarvix:ana@example.com?secret=JBSWY3DPEHPK3PXP&issuer=Tarvix\n"
            "Sesión de Ana Pérez (Soporte Norte) guardada en " +
                token_file() + "; vale 1 h\n");
  EXPECT_EQ(r.err, "");  // no prompt at all
  std::string token = read_file(token_file());
  EXPECT_TRUE(token.starts_with("t-")) << token;
  EXPECT_EQ(token.find('\n'), std::string::npos);
  EXPECT_EQ(mode_of(token_file()), 0600u);
  auto seen = api.requests();
  bool enabled = false;
  for (auto& q : seen) enabled |= q["path"] == "/api/v1/auth/totp/enable";
  EXPECT_TRUE(enabled) << seen.dump();
}

TEST_F(SignIn, PasswordAndCodeAreAskedOnStandardErrorWhenNotGiven) {
  ApiTestServer api(enabled_account());
  ConsoleRunOptions o;
  o.unset = {"TARVIX_CLAVE"};
  o.input = "  clave-de-prueba \n" + totp_now(kSecret) + "\n";
  auto r = run_tarvix(
      {"--entrar", "ana@example.com", "--testigo", token_file(), "--servidor", api.url()}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Contraseña: Código de la app autenticadora: ");
  EXPECT_EQ(r.out,
            "Sesión de Ana Pérez (Soporte Norte) guardada en " + token_file() + "; vale 1 h\n");
}

TEST_F(SignIn, RefusalsLeaveTheTokenFileAsItWas) {
  ApiTestServer api(enabled_account());
  {
    std::ofstream old(token_file());
    old << "testigo-anterior";
  }
  ConsoleRunOptions wrong;
  wrong.env["TARVIX_CLAVE"] = "otra";
  auto r = run_tarvix(
      {"--entrar", "ana@example.com", "--testigo", token_file(), "--servidor", api.url()}, wrong);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tarvix: correo o contraseña incorrectos (bad_credentials)\n");
  auto code = run_tarvix({"--entrar", "ana@example.com", "--testigo", token_file(), "--servidor",
                          api.url(), "--codigo", "000000"},
                         with_password());
  EXPECT_EQ(code.status, 1);
  EXPECT_EQ(code.err, "tarvix: código incorrecto (bad_totp)\n");
  EXPECT_EQ(read_file(token_file()), "testigo-anterior");
}

// A server that refuses without a word of its own (an address that is not the API's, say)
// still gives a sentence that says what happened.
TEST_F(SignIn, ARefusalWithoutAMessageStillSaysWhatHappened) {
  ApiTestServer api;
  ASSERT_EQ(api.command({{"c", "script"},
                         {"path", "/api/v1/auth/login"},
                         {"status", 404},
                         {"body", "<html>Not Found</html>"},
                         {"content_type", "text/html"}})["e"],
            "ok");
  auto r = run_tarvix(
      {"--entrar", "ana@example.com", "--testigo", token_file(), "--servidor", api.url()},
      with_password());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "tarvix: el servidor contesta 404 a " + api.url() + "/api/v1/auth/login (http_404)\n");
  EXPECT_FALSE(std::filesystem::exists(token_file()));
}

TEST_F(SignIn, AFullAccountNeedsNoCodeAndARepeatReplacesTheFile) {
  ApiTestServer api;
  api.command(
      {{"c", "script"},
       {"path", "/api/v1/auth/login"},
       {"mode", "status"},
       {"status", 200},
       {"body",
        R"({"token":"tk-1","state":"full","user":{"name":"Luis","org":"Taller","email":"l@x"}})"}});
  api.command(
      {{"c", "script"},
       {"path", "/api/v1/auth/me"},
       {"mode", "status"},
       {"status", 200},
       {"body",
        R"({"state":"full","user":{"name":"Luis","org":"Taller","email":"l@x"},"expires_in":43199})"}});
  for (int i = 0; i < 2; ++i) {
    auto r = run_tarvix({"--entrar", "l@x", "--testigo", token_file(), "--servidor", api.url()},
                        with_password());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "Sesión de Luis (Taller) guardada en " + token_file() + "; vale 11 h\n");
    EXPECT_EQ(read_file(token_file()), "tk-1");
  }
}

TEST_F(SignIn, TheTokenFileThatCannotBeWrittenIsNamed) {
  ApiTestServer api(enabled_account());
  std::string bad = (dir / "no-hay" / "testigo").string();
  auto r = run_tarvix({"--entrar", "ana@example.com", "--testigo", bad, "--servidor", api.url(),
                       "--codigo", totp_now(kSecret)},
                      with_password());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "tarvix: no se puede escribir " + bad + ": No such file or directory\n");
}

// The host of the data folder answers a moment after the command left its code.
void answer_later(const std::filesystem::path& folder, proto::Outcome outcome) {
  wait_until([&] { return std::filesystem::exists(folder / "alta-codigo.txt"); },
             std::chrono::seconds(10));
  core::write_outcome(folder, outcome);
}

TEST(TestEnrolment, TheCodeIsLeftForTheHostAndItsAnswerReported) {
  struct Case {
    proto::Outcome outcome;
    int status;
    std::string out_end, err;
  } cases[] = {
      {proto::outcome::Enrolled{"Soporte Norte", "Planta"}, 0,
       "Equipo dado de alta para acceso sin aceptar en «Soporte Norte», grupo «Planta».\n", ""},
      {proto::outcome::Refused{"expired_code"}, 1, "",
       "tarvix: " + core::describe_outcome(proto::outcome::Refused{"expired_code"}) + "\n"},
  };
  for (auto& c : cases) {
    TempDir dir;
    std::thread host(answer_later, dir.path(), c.outcome);
    auto r = run_tarvix({"--alta", "ABCD EFGH JKMN", "--datos", dir.path().string()});
    host.join();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(
        r.out.starts_with("Código dejado en " + dir.path().string() + "; esperando al equipo…\n"))
        << r.out;
    EXPECT_TRUE(r.out.ends_with(c.out_end)) << r.out;
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(TestEnrolment, RemovingTellsWhetherThereWasAccessAndWhetherTheServerKnows) {
  TempDir none;
  auto r = run_tarvix({"--quitar-alta", "--datos", none.path().string()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Este equipo no tenía acceso sin aceptar.\n");

  TempDir enrolled;
  ASSERT_TRUE(core::write_enrolment(enrolled.path(), core::Enrolment{7, "Soporte Norte", "", 1}));
  std::thread host([&] {
    wait_until([&] { return !std::filesystem::exists(enrolled / "alta.json"); },
               std::chrono::seconds(10));
    core::write_outcome(enrolled.path(), proto::outcome::Unenrolled{"device"});
  });
  auto removed = run_tarvix({"--quitar-alta", "--datos", enrolled.path().string()});
  host.join();
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Acceso sin aceptar quitado; el servidor lo sabe.\n");
  EXPECT_FALSE(std::filesystem::exists(enrolled / "alta.json"));
}

}  // namespace
}  // namespace tarvix::testing
