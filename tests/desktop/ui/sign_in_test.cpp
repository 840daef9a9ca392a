/*
 * Checks the sign-in form without a server or a window: the QR code for an authenticator app, the
 * tidying of keys and codes, and the steps of the form. Server answers are built by hand and
 * passed to the apply functions, which change the form and return what the caller must do next,
 * with the token and user it needs. The QR code is judged by independent means, its format bits
 * and the external program zbarimg, which has to be installed.
 */
#include "desktop/ui/sign_in.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "desktop/script_png.hpp"
#include "tests/support/child.hpp"

namespace tarvix::desktop::ui {
namespace {

constexpr TextTable es{Language::Spanish};
constexpr TextTable en{Language::English};

const std::string kUri =
    "otpauth://totp/Tarvix:ana%40example.com?secret=JBFHX9CSUMMI2IFV&issuer=Tarvix";

// The code as a picture with its four-module quiet zone, `scale` pixels a module.
std::vector<std::uint8_t> picture_of(const QrRows& rows, int scale, std::uint32_t& side) {
  // The 8 is four quiet modules on each side: 37 rows at scale 4 give (37 + 8) * 4 = 180 pixels.
  side = static_cast<std::uint32_t>((rows.size() + 8) * scale);
  std::vector<std::uint8_t> rgba(side * side * 4, 255);
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < rows.size(); ++c)
      if (rows[r][c])
        for (int dy = 0; dy < scale; ++dy)
          for (int dx = 0; dx < scale; ++dx) {
            std::size_t x = (c + 4) * scale + dx, y = (r + 4) * scale + dy;
            std::size_t i = (y * side + x) * 4;
            // The buffer starts as opaque white; only the three colours go to 0, and alpha stays
            // at 255.
            rgba[i] = rgba[i + 1] = rgba[i + 2] = 0;
          }
  return rgba;
}

// The error-correction level of a code, from its format bits beside the top-left finder
// (0 is level M): read independently of the generator.
int level_of(const QrRows& rows) {
  // The fifteen bits run down column 8 and then leftwards along row 8. Row 6 and column 6 belong
  // to the timing pattern, so both are skipped: bit 5 is at row 5 and bit 6 at row 7, bit 8 at
  // column 7 and bit 9 at column 5.
  int bits = 0;
  auto bit = [&](std::size_t x, std::size_t y, int i) { bits |= int(rows[y][x]) << i; };
  for (int i = 0; i <= 5; ++i) bit(8, static_cast<std::size_t>(i), i);
  bit(8, 7, 6);
  bit(8, 8, 7);
  bit(7, 8, 8);
  for (int i = 9; i < 15; ++i) bit(static_cast<std::size_t>(14 - i), 8, i);
  // Format bits are stored XORed with the fixed mask 0x5412; once it is undone, the top two of the
  // fifteen hold the level.
  return ((bits ^ 0x5412) >> 13) & 3;
}

TEST(SignInQr, TheCodeIsLevelMInTheSmallestVersionAndReadsBackAsTheAddress) {
  testing::TempDir dir;
  for (const std::string& text : {kUri, std::string("otpauth://totp/x?secret=A"),
                                  std::string(300, 'Q'), std::string("12345")}) {
    QrRows rows = qr_rows(text);
    // Stops the test here, since with no rows the unsigned subtraction below would wrap round.
    ASSERT_FALSE(rows.empty());
    std::size_t version = (rows.size() - 17) / 4;
    // The division above drops any remainder, so this is what proves the size valid: 37 gives
    // version 5, and 4 * 5 + 17 is 37 again.
    EXPECT_EQ(rows.size(), 4 * version + 17);
    EXPECT_EQ(level_of(rows), 0) << "not level M for " << text;
    for (const auto& row : rows) EXPECT_EQ(row.size(), rows.size());
    std::uint32_t side = 0;
    auto rgba = picture_of(rows, 4, side);
    auto png = dir / "qr.png";
    ASSERT_TRUE(write_png_file(png, side, side, rgba));
    auto read = testing::run({"zbarimg", "--quiet", "--raw", png.string()});
    EXPECT_EQ(read.out, text + "\n");
  }
  // The account's address: 77 bytes need version 5 at level M (version 4 holds 62 bytes);
  // a generator that raised the level when it could would still pass the size, not the level.
  EXPECT_EQ(qr_rows(kUri).size(), 37u);
  // Lower-case letters take a byte each, and 3000 bytes exceed even version 40 at its lowest
  // level.
  EXPECT_TRUE(qr_rows(std::string(3000, 'x')).empty()) << "too long for any version";
}

TEST(SignInForm, KeyGroupsAndCodeCleaning) {
  EXPECT_EQ(grouped_secret("ABCDEFGHIJ"), "ABCD EFGH IJ");
  EXPECT_EQ(grouped_secret("JBFHX9CSUMMI2IFV"), "JBSW Y3DP EHPK 3PXP");
  EXPECT_EQ(grouped_secret(""), "");
  EXPECT_EQ(grouped_secret("ÁÉÍÓÚ"), "ÁÉÍÓ Ú") << "characters, not bytes";
  EXPECT_EQ(clean_code("12a34"), "1234");
  EXPECT_EQ(clean_code("12345678"), "123456");
  EXPECT_EQ(clean_code(" 1٢3"), "13") << "only ASCII digits";
}

// Message and status are the same for every error made here, so the different texts and steps that
// the tests expect can only come from the code.
core::ApiError error(std::string code) {
  return {std::move(code), "mensaje", 401};
}

TEST(SignInForm, AnswersMoveTheFormFromStepToStep) {
  core::User ana{"Ana", "Soporte", "ana@example.com", ""};
  // E-mail and password: the three states of the answer.
  SignInForm form = new_sign_in_form("ana@example.com");
  EXPECT_EQ(form.step, SignInStep::Credentials);
  EXPECT_TRUE(form.focus_requested);
  mark_busy(form);
  SignInNext next =
      apply_sign_in_answer(form, core::Login{"t1", core::SignInState::SetupPending, ana}, es);
  EXPECT_EQ(next.kind, SignInNext::StartSetup);
  EXPECT_EQ(next.token, "t1");
  EXPECT_TRUE(form.busy) << "busy until the set-up answers";
  apply_setup_answer(form, core::TotpSetup{"JBFHX9CSUMMI2IFV", kUri}, es);
  EXPECT_EQ(form.step, SignInStep::AuthenticatorSetup);
  EXPECT_EQ(form.qr_rows, qr_rows(kUri));
  EXPECT_FALSE(form.busy);
  form.code = "123456";
  mark_busy(form);
  // The session answer carries no token, so the form must have kept "t1" since the first answer.
  next = apply_code_answer(form, core::Session{core::SignInState::Full, ana, 3600}, es);
  EXPECT_EQ(next.kind, SignInNext::SaveSession);
  EXPECT_EQ(next.token, "t1") << "the token kept is the sign-in's";
  EXPECT_EQ(next.user, ana);

  form = new_sign_in_form("");
  next = apply_sign_in_answer(form, core::Login{"t2", core::SignInState::TotpPending, ana}, es);
  EXPECT_EQ(next.kind, SignInNext::Nothing);
  EXPECT_EQ(form.step, SignInStep::Code);
  EXPECT_EQ(form.pending_token, "t2");
  // The answer's state decides, not the form's step: a full sign-in is saved at once, even with
  // the form waiting for a code.
  next = apply_sign_in_answer(form, core::Login{"t3", core::SignInState::Full, ana}, es);
  EXPECT_EQ(next.kind, SignInNext::SaveSession);

  // Failures, in both languages; an expired pending token goes back to the first step.
  struct Case {
    std::string code;
    std::string_view spanish, english;
  };
  const Case cases[] = {
      {"invalid_credentials", "El correo o la contraseña no son correctos.",
       "The email or the password is not right."},
      {"invalid_code", "Ese código no es correcto. Espera al siguiente y vuelve a probar.",
       "That code is not right. Wait for the next one and try again."},
      {"rate_limited", "Demasiados intentos seguidos. Espera un minuto y vuelve a probar.",
       "Too many attempts in a row. Wait a minute and try again."},
      {"no_server", "No se puede hablar con el servidor. Comprueba la conexión a internet.",
       "The server cannot be reached. Check the internet connection."},
  };
  for (const Case& c : cases)
    for (TextTable t : {es, en}) {
      SignInForm f = new_sign_in_form("ana@example.com");
      f.step = SignInStep::Code;
      f.password = "x";
      mark_busy(f);
      apply_code_answer(f, std::unexpected(error(c.code)), t);
      EXPECT_EQ(f.error, t.language() == Language::Spanish ? c.spanish : c.english);
      // A refused code keeps the user on this step to try again, although the status is 401; going
      // back takes the code "unauthorized", tried below.
      EXPECT_EQ(f.step, SignInStep::Code);
      EXPECT_FALSE(f.busy);
      mark_busy(f);
      apply_sign_in_answer(f, std::unexpected(error(c.code)), t);
      EXPECT_EQ(f.error, t.language() == Language::Spanish ? c.spanish : c.english);
    }
  SignInForm f = new_sign_in_form("ana@example.com");
  f.step = SignInStep::AuthenticatorSetup;
  f.secret = "S";
  f.qr_rows = qr_rows("x");
  f.password = "clave";
  f.pending_token = "t";
  // A new form already asks for the focus. Turned off here, it shows at the end that the return to
  // the first step asks for it again.
  f.focus_requested = false;
  mark_busy(f);
  EXPECT_EQ(apply_code_answer(f, std::unexpected(error("unauthorized")), en).kind,
            SignInNext::Nothing);
  EXPECT_EQ(f.step, SignInStep::Credentials);
  EXPECT_EQ(f.error, "The session has expired. Sign in again.");
  // What belonged to the expired attempt is wiped, the password included, while the e-mail stays
  // so that it need not be typed again.
  EXPECT_TRUE(f.password.empty() && f.pending_token.empty() && f.secret.empty() &&
              f.qr_rows.empty());
  EXPECT_EQ(f.email, "ana@example.com");
  EXPECT_TRUE(f.focus_requested);
  EXPECT_FALSE(f.busy);
}

}  // namespace
}  // namespace tarvix::desktop::ui
