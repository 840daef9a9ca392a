// The sign-in window under Xvfb against the test API server, typed into with real keys: a wrong
// password, the authenticator's set-up read from the window's own picture by a QR reader, a
// wrong code, a code that signs in; and a pending session that expires before its code.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>

#include "core/data/device_key.hpp"
#include "tests/support/api_server.hpp"
#include "tests/support/api_totp.hpp"
#include "tests/support/capture_xvfb.hpp"
#include "tests/support/child.hpp"
#include "tests/support/gui_picture.hpp"
#include "tests/support/gui_window.hpp"
#include "tests/support/link_tls.hpp"

namespace tarvix::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kSecret = "JBSWY3DPEHPK3PXP";

class SignInWindow : public ::testing::Test {
 protected:
  void SetUp() override { (void)trusted_test_certificates(); }

  void start(const ApiTestServer& api, std::vector<std::string> extra) {
    std::vector<std::string> argv{test_program("tarvix_acceso"), "--servidor", api.url(), "--datos",
                                  dir.path().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    Child::Options options;
    options.env["TARVIX_ACCESIBILIDAD"] = access().string();
    options.stdout_file = dir / "out.txt";
    options.stderr_file = dir / "err.txt";
    child = Child(argv, options);
  }
  std::filesystem::path access() const { return dir / "acc.json"; }

  std::optional<Widget> field(const std::string& title, std::size_t n) {
    return nth_widget(access(), title, "text_field", n);
  }
  void retype(unsigned long window, const std::string& title, std::size_t n,
              const std::string& text) {
    auto f = field(title, n);
    ASSERT_TRUE(f) << "no field " << n;
    pointer_to(window, f->x + f->width / 2, f->y + f->height / 2);
    xdotool({"click", "1"});
    xdotool({"key", "ctrl+a", "BackSpace"});
    xdotool({"type", "--delay", "20", text});
  }
  std::string seen() { return describe_access(access()); }
  bool shows(const std::string& title, const std::string& label) {
    return wait_widget(access(), title, label, [](const Widget&) { return true; }).has_value();
  }

  XvfbDisplay display{1280, 800};
  TempDir dir;
  Child child;
};

// A code other than the ones the server takes now (it allows one step either side).
std::string wrong_code() {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::string code = "000000";
  for (int i = 0;; ++i) {
    code = fmt::format("{:06}", (std::stoi(totp_now(kSecret)) + 500000 + i * 7919) % 1000000);
    bool taken = false;
    for (int step = -1; step <= 1; ++step) taken |= code == totp_code(kSecret, now + step * 30);
    if (!taken) return code;
  }
}

TEST_F(SignInWindow, WrongPasswordThenTheAuthenticatorSetUpFromItsQrCode) {
  ApiTestServer api;
  start(api, {});
  const std::string title = "Tarvix · Iniciar sesión";
  auto window = find_window(title);
  ASSERT_NE(window, 0u) << read_file(dir / "err.txt");
  ASSERT_TRUE(shows(title, "Entrar")) << seen();
  // The e-mail field has the focus; blanks around the address are not sent.
  pointer_to(window, 220, 400);
  xdotool({"type", "--delay", "20", "  ana@example.com  "});
  xdotool({"key", "Tab"});
  xdotool({"type", "--delay", "20", "mala"});
  xdotool({"key", "Return"});
  ASSERT_TRUE(shows(title, "El correo o la contraseña no son correctos.")) << seen();
  auto sent = api.requests();
  ASSERT_FALSE(sent.empty());
  EXPECT_NE(sent.back()["body"].get<std::string>().find("\"ana@example.com\""), std::string::npos)
      << sent.back().dump();

  retype(window, title, 1, "clave-de-prueba");
  xdotool({"key", "Return"});
  ASSERT_TRUE(shows(title, "Protege tu cuenta")) << seen();
  // The QR code as the screen shows it, read by a reader of its own.
  std::string read;
  for (int attempt = 0; attempt < 20 && read.empty(); ++attempt) {
    std::this_thread::sleep_for(150ms);
    auto png = dir / "ventana.png";
    ASSERT_EQ(save_window_png(window, png), "");
    read = run({"zbarimg", "--quiet", "--raw", png.string()}).out;
  }
  EXPECT_EQ(read, "otpauth://totp/Tarvix:ana@example.com?secret=JBSWY3DPEHPK3PXP&issuer=Tarvix\n");

  // A letter among the digits goes and a seventh digit is cut; a wrong code is refused.
  std::string wrong = wrong_code();
  // The key is the first field (selectable, to copy it); the code is the second.
  retype(window, title, 1, wrong.substr(0, 2) + "x" + wrong.substr(2) + "9");
  ASSERT_TRUE(wait_widget(access(), title, "000000", [&](const Widget& w) {
    return w.value == wrong;
  })) << seen();
  xdotool({"key", "Return"});
  ASSERT_TRUE(shows(title, "Ese código no es correcto. Espera al siguiente y vuelve a probar."))
      << seen();

  retype(window, title, 1, totp_now(kSecret));
  xdotool({"key", "Return"});
  auto status = child.wait(15s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0) << read_file(dir / "err.txt");
  EXPECT_EQ(read_file(dir / "out.txt"), "dentro: ana@example.com\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "sesion.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto token = core::load_session_token(dir.path());
  ASSERT_TRUE(token);
  EXPECT_TRUE(token->starts_with("t-")) << *token;
}

TEST_F(SignInWindow, APendingSessionThatExpiresGoesBackToTheFirstStep) {
  ApiTestServer::Options account;
  account.totp_enabled = true;
  ApiTestServer api(account);
  start(api, {"--idioma", "en", "--correo", "ana@example.com"});
  const std::string title = "Tarvix · Sign in";
  auto window = find_window(title);
  ASSERT_NE(window, 0u) << read_file(dir / "err.txt");
  ASSERT_TRUE(shows(title, "Sign in")) << seen();
  // The remembered address: the focus is on the password.
  pointer_to(window, 220, 400);
  xdotool({"type", "--delay", "20", "clave-de-prueba"});
  xdotool({"key", "Return"});
  ASSERT_TRUE(shows(title, "Verification code")) << seen();
  ASSERT_EQ(api.command({{"c", "expire"}})["e"], "ok");
  ASSERT_TRUE(wait_widget(access(), title, "000000", [](const Widget& w) { return w.focused; }))
      << seen();
  xdotool({"type", "--delay", "20", totp_now(kSecret)});
  xdotool({"key", "Return"});
  ASSERT_TRUE(shows(title, "The session has expired. Sign in again.")) << seen();
  auto password = field(title, 1);
  ASSERT_TRUE(password);
  EXPECT_EQ(password->value, "");
  EXPECT_EQ(field(title, 0)->value, "ana@example.com");
  // Escape closes the window; no session was kept.
  xdotool({"key", "Escape"});
  auto status = child.wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(read_file(dir / "out.txt"), "cerrada\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "sesion.key"));
}

TEST_F(SignInWindow, VolverShowsTheFirstStepWithThePointerStill) {
  ApiTestServer::Options account;
  account.totp_enabled = true;
  ApiTestServer api(account);
  start(api, {"--correo", "ana@example.com"});
  const std::string title = "Tarvix · Iniciar sesión";
  auto window = find_window(title);
  ASSERT_NE(window, 0u) << read_file(dir / "err.txt");
  ASSERT_TRUE(shows(title, "Entrar")) << seen();
  pointer_to(window, 220, 400);
  xdotool({"type", "--delay", "20", "clave-de-prueba"});
  xdotool({"key", "Return"});
  ASSERT_TRUE(shows(title, "Código de verificación")) << seen();
  ASSERT_EQ(click_widget(access(), title, "Volver"), "");
  // Nothing moves after the click: the frame that drew the old step is followed by one more.
  EXPECT_TRUE(wait_until(
      [&] {
        return shows_labels(access(), title, {"Entrar", "Correo"}) &&
               !shows_labels(access(), title, {"Código de verificación"});
      },
      5s))
      << seen();
}

TEST_F(SignInWindow, AnEMailOfWhiteSpaceOnlyKeepsEntrarDisabled) {
  ApiTestServer api;
  // No-break and em spaces only: the password field takes the focus, the e-mail is empty.
  start(api, {"--correo", "\u00a0\u2003"});
  const std::string title = "Tarvix · Iniciar sesión";
  auto window = find_window(title);
  ASSERT_NE(window, 0u) << read_file(dir / "err.txt");
  ASSERT_TRUE(shows(title, "Entrar")) << seen();
  xdotool({"windowfocus", "--sync", std::to_string(window)});
  xdotool({"type", "--delay", "20", "clave-de-prueba"});
  ASSERT_TRUE(wait_until(
      [&] {
        auto f = field(title, 1);
        return f && !f->value.empty();
      },
      5s))
      << seen();
  auto entrar = wait_widget(access(), title, "Entrar", [](const Widget&) { return true; }, 2s);
  ASSERT_TRUE(entrar);
  EXPECT_FALSE(entrar->enabled) << seen();
}

TEST_F(SignInWindow, TabReachesTheButtonsAndLeavesTheRememberedEMailWhole) {
  ApiTestServer api;
  start(api, {"--correo", "ana@example.com"});
  const std::string title = "Tarvix · Iniciar sesión";
  auto window = find_window(title);
  ASSERT_NE(window, 0u) << read_file(dir / "err.txt");
  ASSERT_TRUE(shows(title, "Entrar")) << seen();
  xdotool({"type", "--delay", "20", "clave-de-prueba"});
  xdotool({"windowfocus", "--sync", std::to_string(window)});
  // From the password, round every focusable widget until the e-mail field has the focus.
  std::vector<std::string> order;
  for (int i = 0; i < 8; ++i) {
    std::vector<std::string> one = tab_through(access(), title, 1, false);
    order.push_back(one[0]);
    auto email = field(title, 0);
    if (email && email->focused) break;
  }
  std::string all;
  for (const std::string& label : order) all += label + " | ";
  EXPECT_NE(std::find(order.begin(), order.end(), "Entrar"), order.end()) << all;
  EXPECT_NE(std::find(order.begin(), order.end(), "He olvidado la contraseña"), order.end())
      << all;
  auto email = field(title, 0);
  ASSERT_TRUE(email && email->focused) << all << seen();
  // A key typed now adds to the address instead of replacing a selected whole.
  xdotool({"type", "--delay", "20", "x"});
  EXPECT_TRUE(wait_until(
      [&] {
        auto f = field(title, 0);
        return f && f->value.size() == 16 && f->value.find("ana@example.com") != std::string::npos;
      },
      5s))
      << seen();
}

}  // namespace
}  // namespace tarvix::testing
