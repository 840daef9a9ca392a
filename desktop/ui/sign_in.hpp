// The sign-in window: e-mail and password, then the code of an authenticator app, or the
// set-up of a new authenticator with its QR code and key. The form is the main window's; the
// answers of the sign-in jobs move it from step to step through the functions below.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/net/api.hpp"
#include "desktop/gui/ui.hpp"
#include "desktop/ui/brand.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/texts.hpp"

namespace tarvix::desktop::ui {

enum class SignInStep : std::uint8_t { Credentials = 0, Code = 1, AuthenticatorSetup = 2 };

// A QR code's modules, row by row from the top, true for dark; no quiet zone.
using QrRows = std::vector<std::vector<bool>>;

struct SignInForm {
  SignInStep step = SignInStep::Credentials;
  std::string email;
  std::string password;
  std::string code;  // ASCII digits only, at most six
  std::string error;
  bool busy = false;
  // The token of the sign-in answer, kept while a code is still needed.
  std::string pending_token;
  // The authenticator's key and its QR code, in the set-up step only.
  std::string secret;
  QrRows qr_rows;
  bool forgot_open = false;
  bool focus_requested = true;
};

// A fresh form at its first step, with the e-mail remembered from the last sign-in.
SignInForm new_sign_in_form(std::string_view remembered_email);

enum class SignInAction : std::uint8_t {
  None = 0,
  SubmitCredentials = 1,
  SubmitCode = 2,
  Close = 3
};

// The QR code of the text at error-correction level M in the smallest version that holds it;
// empty when the text cannot be encoded.
QrRows qr_rows(std::string_view text);
// The key in groups of four characters from the start, one blank between groups.
std::string grouped_secret(std::string_view secret);
// Only ASCII digits, at most six of them.
std::string clean_code(std::string_view typed);

// What the window does once a form's answer came: nothing more, start the authenticator's
// set-up with the pending token, or keep the technician's session.
struct SignInNext {
  enum Kind : std::uint8_t { Nothing, StartSetup, SaveSession } kind = Nothing;
  std::string token;
  core::User user;
};

// Before a job starts: busy, and the last error gone.
void mark_busy(SignInForm& form);
// The sign-in job's answer.
SignInNext apply_sign_in_answer(SignInForm& form, const core::ApiResult<core::Login>& answer,
                                TextTable texts);
// The set-up job's answer: the QR code of its address and the key, or its error.
void apply_setup_answer(SignInForm& form, const core::ApiResult<core::TotpSetup>& answer,
                        TextTable texts);
// The code check's answer; an expired pending token takes the form back to its first step.
SignInNext apply_code_answer(SignInForm& form, const core::ApiResult<core::Session>& answer,
                             TextTable texts);
// "Volver": back to the first step; the e-mail stays.
void go_back_to_credentials(SignInForm& form);

// The square of a QR code: white, corner radius 6, a quiet zone of four modules, black modules.
void paint_qr(gui::Ui& ui, const QrRows& rows, float size);

// One frame of the sign-in viewport's content: the window's own fill and margins, the form,
// Escape and the close button.
SignInAction sign_in_viewport_content(gui::Ui& ui, SignInForm& form,
                                      std::span<const BrandPicture> brand, TextTable texts);
// The form proper, top to bottom.
void sign_in_window(gui::Ui& ui, SignInForm& form, std::span<const BrandPicture> brand,
                    TextTable texts, bool enter, SignInAction& action);

// The account chip's pop-up: the technician's e-mail and the sign-out button; true when the
// button was clicked.
bool account_menu(gui::Ui& ui, const core::User& user, std::string_view sign_out_text);

}  // namespace tarvix::desktop::ui
