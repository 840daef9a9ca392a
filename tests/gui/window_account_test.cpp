// The real main window against the test API server, driven by real clicks under Xvfb: the
// settings menu switching language and look on every open screen at once (and saving them),
// signing in and out through the account menu, and a saved session the server has ended.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <thread>

#include "core/data/device_key.hpp"
#include "core/net/api.hpp"
#include "tests/support/api_server.hpp"
#include "tests/support/api_totp.hpp"
#include "tests/support/capture_xvfb.hpp"
#include "tests/support/child.hpp"
#include "tests/support/console_run.hpp"
#include "tests/support/env_scope.hpp"
#include "tests/support/gui_picture.hpp"
#include "tests/support/gui_window.hpp"
#include "tests/support/link_tls.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "JBSWY3DPEHPK3PXP";
const std::string kMain = "Tarvix";
const std::string kSignInEs = "Tarvix · Iniciar sesión";

class WindowAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)trusted_test_certificates();
    ApiTestServer::Options account;
    account.totp_enabled = true;
    api_.emplace(account);
    std::filesystem::create_directories(data());
  }

  std::filesystem::path data() const { return dir_ / "ventana"; }
  std::string err() const { return read_file(dir_ / "ventana.err"); }
  std::string seen() const { return describe_access(access_); }

  void write_settings(const std::string& text) const {
    std::ofstream(data() / "ajustes.json", std::ios::binary) << text;
  }

  // A token of a full session, kept in the window's folder as the window keeps it.
  std::string saved_session() {
    auto client = core::new_api_client(api_->url());
    auto login = core::api_login(client, "ana@example.com", "clave-de-prueba");
    EXPECT_TRUE(login);
    if (!login) return {};
    EXPECT_TRUE(core::api_totp_verify(client, login->token, totp_now(kSecret)));
    EnvScope env;
    env.set("LOCALAPPDATA", (dir_ / "casa" / "local").string());
    EXPECT_TRUE(core::save_session_token(data(), login->token).has_value());
    return login->token;
  }

  Child start_window() {
    Child::Options o;
    o.env["TARVIX_ACCESIBILIDAD"] = access_.string();
    o.env["TZ"] = "UTC";
    o.env["LANG"] = "es_ES.UTF-8";
    // The window points the tarvix: scheme at itself in the user's folders: keep it in the test.
    o.env["LOCALAPPDATA"] = (dir_ / "casa" / "local").string();
    o.env["XDG_DATA_HOME"] = (dir_ / "casa" / "datos").string();
    o.env["XDG_CONFIG_HOME"] = (dir_ / "casa" / "ajustes").string();
    o.stderr_file = dir_ / "ventana.err";
    return Child({tarvix_program(), "--datos", data().string(), "--escritorio-inventado", "--tam",
                  "640x360", "--servidor", api_->url()},
                 o);
  }

  std::optional<Widget> widget(const std::string& title, const std::string& label,
                               std::chrono::milliseconds limit = 20s) {
    return wait_widget(
        access_, title, label, [](const Widget&) { return true; }, limit);
  }

  ::testing::AssertionResult click(const std::string& title, const std::string& label) {
    std::string why = click_widget(access_, title, label);
    if (why.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << why;
  }

  std::vector<std::string> labels(const std::string& title) const {
    return window_labels(access_, title);
  }
  bool holds_all(const std::string& title, const std::vector<std::string>& wanted) const {
    return shows_labels(access_, title, wanted);
  }

  // The logouts the server was sent, as their Authorization headers.
  std::vector<std::string> logouts() {
    std::vector<std::string> out;
    for (const auto& r : api_->requests())
      if (r.value("path", "") == "/api/v1/auth/logout" && r.value("method", "") == "POST")
        out.push_back(r.value("authorization", ""));
    return out;
  }

  XvfbDisplay display_{1280, 800};
  TempDir dir_;
  std::filesystem::path access_ = dir_ / "acc.json";
  std::optional<ApiTestServer> api_;
};

TEST_F(WindowAccount, LanguageAndLookSwitchEveryOpenScreenAtOnceAndAreSaved) {
  write_settings(R"({"language":"es","look":"claro","email":"ana@example.com"})");
  Child window = start_window();
  ASSERT_NE(find_window(kMain), 0u) << err();
  // A message on screen before the switch: an empty number asked for.
  const std::string wrong_number_es = "Ese número no vale: tiene que tener 9 cifras.";
  const std::string wrong_number_en = "That number is not valid: it must have 9 digits.";
  ASSERT_TRUE(click(kMain, "Conectar"));
  ASSERT_TRUE(widget(kMain, wrong_number_es)) << seen();
  // Two screens open at once: the main window and its sign-in window.
  ASSERT_TRUE(click(kMain, "Iniciar sesión"));
  auto sign_in = find_window(kSignInEs);
  ASSERT_NE(sign_in, 0u) << seen();
  ASSERT_TRUE(widget(kSignInEs, "Entrar")) << seen();
  const std::vector<std::string> main_es{"Recientes", "Favoritos", "Equipos", "Iniciar sesión"};
  const std::vector<std::string> main_en{"Recent", "Favourites", "Computers", "Sign in"};
  ASSERT_TRUE(wait_until([&] { return holds_all(kMain, main_es); }, 10s)) << seen();

  auto photo = [&](unsigned long id, const std::string& name) {
    // Raised, with the pointer on its own blank top corner, so nothing lies over it.
    pointer_to(id, 430, 8);
    std::this_thread::sleep_for(700ms);
    auto png = dir_ / name;
    EXPECT_EQ(save_window_png(id, png), "");
    EXPECT_EQ(check_golden(png, "tests/gui/golden/ajustes/" + name), "") << name;
  };
  photo(sign_in, "acceso-es-claro.png");

  // The gear of the main window, then each choice, by real clicks.
  ASSERT_TRUE(click(kMain, "Ajustes"));
  ASSERT_TRUE(click(kMain, "English"));
  ASSERT_TRUE(widget(kMain, "Settings")) << seen();
  ASSERT_TRUE(click(kMain, "Settings"));
  ASSERT_TRUE(click(kMain, "Dark"));

  // Both screens in English in the same list, without closing either.
  const std::string sign_in_en = "Tarvix · Sign in";
  ASSERT_TRUE(wait_until(
      [&] { return holds_all(kMain, main_en) && holds_all(sign_in_en, {"Sign in"}); }, 10s))
      << seen();
  EXPECT_FALSE(holds_all(kMain, {"Recientes"})) << seen();
  // The message already shown is translated too.
  EXPECT_TRUE(holds_all(kMain, {wrong_number_en})) << seen();
  EXPECT_FALSE(holds_all(kMain, {wrong_number_es})) << seen();
  EXPECT_TRUE(labels(kSignInEs).empty()) << "the Spanish sign-in is gone: " << seen();
  auto sign_in_after = find_window(sign_in_en);
  ASSERT_NE(sign_in_after, 0u);
  photo(sign_in_after, "acceso-en-oscuro.png");

  EXPECT_EQ(read_file(data() / "ajustes.json"),
            "{\n  \"language\": \"en\",\n  \"look\": \"oscuro\",\n  \"email\": "
            "\"ana@example.com\"\n}");
  ask_to_close(sign_in_after);
  ask_to_close(find_window(kMain));
  auto status = window.wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << err();
}

TEST_F(WindowAccount, SigningInAndOutThroughTheWindowReachesTheServer) {
  write_settings(R"({"email":"ana@example.com"})");
  Child window = start_window();
  ASSERT_NE(find_window(kMain), 0u) << err();
  ASSERT_TRUE(click(kMain, "Iniciar sesión"));
  auto sign_in = find_window(kSignInEs);
  ASSERT_NE(sign_in, 0u) << seen();
  ASSERT_TRUE(widget(kSignInEs, "Entrar")) << seen();
  // The remembered address: the focus is on the password.
  pointer_to(sign_in, 220, 400);
  xdotool({"type", "--delay", "20", "clave-de-prueba"});
  xdotool({"key", "Return"});
  ASSERT_TRUE(wait_widget(
      access_, kSignInEs, "000000", [](const Widget& w) { return w.focused; }, 20s))
      << seen() << err();
  xdotool({"type", "--delay", "20", totp_now(kSecret)});
  xdotool({"key", "Return"});
  // Signed in: the account chip in the header, the session kept in the folder.
  ASSERT_TRUE(widget(kMain, "Ana Pérez")) << seen() << err();
  EXPECT_TRUE(wait_until([&] { return find_window(kSignInEs, 0ms) == 0; }, 5s));
  ASSERT_TRUE(std::filesystem::exists(data() / "sesion.key"));
  std::string token;
  {
    EnvScope env;
    env.set("LOCALAPPDATA", (dir_ / "casa" / "local").string());
    auto kept = core::load_session_token(data());
    ASSERT_TRUE(kept);
    token = *kept;
  }
  EXPECT_TRUE(logouts().empty());

  // Out through the account menu.
  ASSERT_TRUE(click(kMain, "Ana Pérez"));
  ASSERT_TRUE(click(kMain, "Cerrar sesión"));
  ASSERT_TRUE(widget(kMain, "Iniciar sesión")) << seen();
  ASSERT_TRUE(wait_until([&] { return !logouts().empty(); }, 10s))
      << "no logout reached the server";
  EXPECT_EQ(logouts(), std::vector<std::string>{"Bearer " + token});
  EXPECT_FALSE(std::filesystem::exists(data() / "sesion.key"));
  EXPECT_FALSE(holds_all(kMain, {"Ana Pérez"})) << seen();
  // The server ended it too.
  auto me = core::api_me(core::new_api_client(api_->url()), token);
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().code, "unauthorized");

  ask_to_close(find_window(kMain));
  auto status = window.wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << err();
}

TEST_F(WindowAccount, ASavedSessionTheServerEndedIsForgottenAtStart) {
  write_settings(R"({"email":"ana@example.com"})");
  std::string token = saved_session();
  ASSERT_FALSE(token.empty());
  ASSERT_EQ(api_->command({{"c", "expire"}})["e"], "ok");
  Child window = start_window();
  ASSERT_NE(find_window(kMain), 0u) << err();
  // The check at start finds it ended: the window is signed out and the file goes.
  ASSERT_TRUE(widget(kMain, "Iniciar sesión")) << seen() << err();
  EXPECT_TRUE(wait_until([&] { return !std::filesystem::exists(data() / "sesion.key"); }, 5s));
  EXPECT_FALSE(holds_all(kMain, {"Ana Pérez"})) << seen();
  bool checked = false;
  for (const auto& r : api_->requests())
    checked |= r.value("path", "") == "/api/v1/auth/me" &&
               r.value("authorization", "") == "Bearer " + token;
  EXPECT_TRUE(checked) << api_->requests().dump();
  // Signing in again starts at the first step, with the remembered address and no password.
  ASSERT_TRUE(click(kMain, "Iniciar sesión"));
  ASSERT_TRUE(widget(kSignInEs, "Entrar")) << seen();
  auto email = nth_widget(access_, kSignInEs, "text_field", 0);
  auto password = nth_widget(access_, kSignInEs, "text_field", 1);
  ASSERT_TRUE(email && password) << seen();
  EXPECT_EQ(email->value, "ana@example.com");
  EXPECT_EQ(password->value, "");
  EXPECT_FALSE(holds_all(kSignInEs, {"000000"})) << seen();

  ask_to_close(find_window(kSignInEs));
  ask_to_close(find_window(kMain));
  auto status = window.wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << err();
}

}  // namespace
}  // namespace tarvix::testing
