/*
 * Draws the sign-in form frame by frame and moves it from step to step as answers arrive. The
 * drawing functions edit the form in place and report what was asked for through a SignInAction;
 * starting a job is left to the caller. The apply functions take a finished job's answer, change
 * the form and return in SignInNext what the caller has to do next. A login answer leads to the
 * code step, to the set-up of an authenticator or to a session to save, and the pending token kept
 * in the form ties the later code check to that login.
 */
#include "desktop/ui/sign_in.hpp"

#include <qrcodegen.hpp>

#include <algorithm>

#include "desktop/gui/overlay.hpp"
#include "desktop/ui/code_texts.hpp"
#include "desktop/ui/widgets.hpp"
#include "proto/text.hpp"

namespace tarvix::desktop::ui {
namespace {

using gui::Colour;
using gui::Rect;
using gui::Vec2;

// White space alone counts as no e-mail, which matches the trimming done when the form is
// submitted.
bool blank_email(std::string_view email) {
  return proto::trim_white_space(email).empty();
}

// The width is read from the layout at the moment of the call, so the set-up must be built in the
// same layout that draws the button.
ButtonSetup wide_primary(gui::Ui& ui, std::string_view text, bool enabled) {
  ButtonSetup b;
  b.text = std::string(text);
  b.height = 44;
  b.width = ui.available_size().x;
  b.font_size = 14;
  b.kind = ButtonKind::Primary;
  b.weight = Weight::Semibold;
  b.enabled = enabled;
  return b;
}

void field_label(gui::Ui& ui, std::string_view text, const Palette& p) {
  ui.label(styled_text(text, 13, Weight::Semibold, p.text));
  ui.add_space(6);
}

// A text that acts as a link: a click on it.
bool text_link(gui::Ui& ui, std::string_view text, const Palette& p) {
  gui::Response r =
      ui.label(styled_text(text, 13, Weight::Regular, p.accent_text), false, gui::Sense::Click);
  ui.set_pointing_hand(r);
  if (r.has_focus) focus_ring(ui.painter(), r.rect, p);
  return r.clicked;
}

void error_line(gui::Ui& ui, const SignInForm& form, const Palette& p) {
  if (form.error.empty()) return;
  ui.add_space(10);
  ui.label(styled_text(form.error, 13, Weight::Medium, p.danger), true);
}

// The toolkit moves the focus in the frame after the request: that frame must come even when
// nothing else happens, as after a job's answer in an idle window.
bool take_focus_request(gui::Ui& ui, SignInForm& form) {
  // Reading the request also clears it: the focus is asked for once, and the user can move it away
  // afterwards.
  if (!std::exchange(form.focus_requested, false)) return false;
  ui.context().request_repaint();
  return true;
}

void credentials_body(gui::Ui& ui, SignInForm& form, TextTable t, const Palette& p, bool enter,
                      SignInAction& action) {
  // The request can be taken only once per frame, so it is read here and shared: an empty e-mail
  // field gets the focus, and with a remembered e-mail the password field does.
  bool focus = take_focus_request(ui, form);
  field_label(ui, t[txt::kEmail], p);
  text_field(ui, form.email, "", 44, 14, false, {.take_focus = focus && form.email.empty()});
  ui.add_space(16);
  field_label(ui, t[txt::kPassword], p);
  text_field(ui, form.password, "", 44, 14, true, {.take_focus = focus && !form.email.empty()});
  ui.add_space(16);
  // Enter and the button share this condition, so neither can submit a second time while a job is
  // running.
  bool enabled = !form.busy && !blank_email(form.email) && !form.password.empty();
  bool clicked = icon_text_button(ui, wide_primary(ui, t[txt::kSignInEnter], enabled)).clicked;
  if (enabled && (clicked || enter)) action = SignInAction::SubmitCredentials;
  error_line(ui, form, p);
  ui.add_space(16);
  gui::Frame note;
  note.inner = {14, 14, 12, 12};
  note.radius = 8;
  note.fill = p.surface;
  framed_content(note, ui, [&](gui::Ui& in) {
    in.set_spacing_y(0);
    in.allocate({in.available_size().x, 0});  // the note spans the whole width
    in.scope(gui::Layout::left_to_right(), [&](gui::Ui& row) {
      row.set_spacing_x(10);
      paint_svg_icon(row.painter(), row.allocate({16, 16}), ICON_LOCK, p.text_muted, 1.5f);
      row.label(styled_text(t[txt::kCodeAuthenticatorApp], 12, Weight::Regular, p.text_muted),
                true);
    });
  });
  ui.add_space(16);
  // The flag lives in the form, so the help text stays open in later frames until the next click.
  if (text_link(ui, t[txt::kIForgotMy], p)) form.forgot_open = !form.forgot_open;
  if (form.forgot_open) {
    ui.add_space(6);
    ui.label(styled_text(t[txt::kAskWhoeverManages], 12, Weight::Regular, p.text_muted), true);
  }
}

void code_part(gui::Ui& ui, SignInForm& form, TextTable t, const Palette& p, bool enter,
               SignInAction& action) {
  // Cleans what earlier frames left in the field before it is drawn again: "12 34-567" becomes
  // "123456".
  form.code = clean_code(form.code);
  field_label(ui, t[txt::kCode], p);
  text_field(ui, form.code, "000000", 48, 20, false, {true, 6, take_focus_request(ui, form)});
  ui.add_space(16);
  // Both code steps share this part; only the button's text differs here, and the caller reads the
  // step again to decide between enabling and verifying.
  bool setup = form.step == SignInStep::AuthenticatorSetup;
  bool enabled = !form.busy && form.code.size() == 6;
  bool clicked =
      icon_text_button(ui, wide_primary(ui, t[setup ? txt::kTurnOn : txt::kCheck], enabled))
          .clicked;
  if (enabled && (clicked || enter)) action = SignInAction::SubmitCode;
  error_line(ui, form, p);
  ui.add_space(14);
  if (text_link(ui, t[txt::kBack], p)) go_back_to_credentials(form);
}

// Shows the same key twice, as a QR code to scan and as text to type. The field for the first code
// is drawn under it by code_part.
void setup_body(gui::Ui& ui, SignInForm& form, TextTable t, const Palette& p) {
  ui.scope(gui::Layout::top_down(gui::Align::Center),
           [&](gui::Ui& centred) { paint_qr(centred, form.qr_rows, 168); });
  ui.add_space(12);
  ui.label(styled_text(t[txt::kTypeThisKey], 12, Weight::Regular, p.text_muted), true);
  ui.add_space(4);
  gui::selectable_text(ui, grouped_secret(form.secret), {13, gui::kMonospace}, p.text);
  ui.add_space(14);
}

}  // namespace

SignInForm new_sign_in_form(std::string_view remembered_email) {
  SignInForm form;
  form.email = std::string(remembered_email);
  return form;
}

QrRows qr_rows(std::string_view text) {
  using qrcodegen::QrCode;
  using qrcodegen::QrSegment;
  QrRows rows;
  try {
    // Exactly level M: the generator would otherwise raise the level when the version allows.
    std::string owned(text);
    // makeSegments takes a C string and would stop at the first zero byte, so a text that holds
    // one goes whole into a single byte segment.
    std::vector<QrSegment> segments =
        owned.find('\0') == std::string::npos
            ? QrSegment::makeSegments(owned.c_str())
            : std::vector<QrSegment>{
                  QrSegment::makeBytes(std::vector<std::uint8_t>(owned.begin(), owned.end()))};
    // Versions 1 to 40 are allowed, -1 lets the generator pick the mask and false stops it from
    // raising the level.
    QrCode code = QrCode::encodeSegments(segments, QrCode::Ecc::MEDIUM, 1, 40, -1, false);
    int n = code.getSize();
    // The grid is square and indexed by row, then column; version 1 gives 21 rows of 21 modules.
    rows.assign(static_cast<std::size_t>(n), std::vector<bool>(static_cast<std::size_t>(n)));
    for (int y = 0; y < n; ++y)
      for (int x = 0; x < n; ++x)
        rows[static_cast<std::size_t>(y)][static_cast<std::size_t>(x)] = code.getModule(x, y);
  } catch (const std::exception&) {
    rows.clear();  // too long for any version
  }
  return rows;
}

std::string grouped_secret(std::string_view secret) {
  std::string out;
  // Groups of four characters, not bytes, so that no letter is cut in two.
  std::size_t in_group = 0;
  for (std::size_t i = 0; i < secret.size(); ++i) {
    // In UTF-8 the continuation bytes have the form 10xxxxxx; any other byte starts a character,
    // and only those are counted.
    bool starts = (static_cast<unsigned char>(secret[i]) & 0xC0) != 0x80;
    if (starts) {
      // The blank goes in when a fifth character arrives, not after the fourth, so none is left at
      // the end: "ABCDEFGH" gives "ABCD EFGH".
      if (in_group == 4) {
        out += ' ';
        in_group = 0;
      }
      ++in_group;
    }
    out += secret[i];
  }
  return out;
}

std::string clean_code(std::string_view typed) {
  std::string code;
  // Other characters are skipped rather than ending the code, and digits after the sixth are
  // dropped: "12a3" gives "123" and "1234567" gives "123456".
  for (char c : typed)
    if (c >= '0' && c <= '9' && code.size() < 6) code += c;
  return code;
}

void mark_busy(SignInForm& form) {
  form.busy = true;
  form.error.clear();
}

// Full and SetupPending leave the form busy, because the caller still has work to do before the
// user can act. A failure and TotpPending hand the form back to the user, so they clear the flag.
SignInNext apply_sign_in_answer(SignInForm& form, const core::ApiResult<core::Login>& answer,
                                TextTable texts) {
  if (!answer) {
    form.busy = false;
    form.error = api_error_text(texts, answer.error().code);
    return {};
  }
  // Stored before the states are told apart: the code check after either the code step or the
  // set-up takes its token from the form.
  form.pending_token = answer->token;
  switch (answer->state) {
    case core::SignInState::Full:
      return {SignInNext::SaveSession, answer->token, answer->user};
    case core::SignInState::SetupPending:
      return {SignInNext::StartSetup, answer->token, {}};
    case core::SignInState::TotpPending:
      form.step = SignInStep::Code;
      form.code.clear();
      form.error.clear();
      form.busy = false;
      form.focus_requested = true;
      return {};
  }
  return {};
}

// The step changes only on success, so a failed set-up leaves the user where they were, with the
// error shown. If the address does not fit a QR code, the rows are empty and the key can still be
// typed.
void apply_setup_answer(SignInForm& form, const core::ApiResult<core::TotpSetup>& answer,
                        TextTable texts) {
  form.busy = false;
  if (!answer) {
    form.error = api_error_text(texts, answer.error().code);
    return;
  }
  form.step = SignInStep::AuthenticatorSetup;
  form.secret = answer->secret;
  form.qr_rows = qr_rows(answer->uri);
  form.code.clear();
  form.error.clear();
  form.focus_requested = true;
}

SignInNext apply_code_answer(SignInForm& form, const core::ApiResult<core::Session>& answer,
                             TextTable texts) {
  // The answer supplies the user, while the token to keep is the one that the login left in the
  // form. The form is not touched and stays busy.
  if (answer) return {SignInNext::SaveSession, form.pending_token, answer->user};
  if (answer.error().code == "unauthorized") {
    // Going back clears the error, so the message has to be set after it.
    go_back_to_credentials(form);
    form.error = std::string(texts[txt::kSessionHasExpired]);
    return {};
  }
  // With any other error the step and the pending token stay, so the user can try another code
  // without signing in again.
  form.busy = false;
  form.error = api_error_text(texts, answer.error().code);
  return {};
}

// Drops all that belongs to this attempt, the password, token and key included. As the e-mail
// stays, the focus request goes to the password field unless the e-mail is empty.
void go_back_to_credentials(SignInForm& form) {
  form.password.clear();
  form.pending_token.clear();
  form.step = SignInStep::Credentials;
  form.secret.clear();
  form.qr_rows.clear();
  form.code.clear();
  form.error.clear();
  form.busy = false;
  form.focus_requested = true;
}

void paint_qr(gui::Ui& ui, const QrRows& rows, float size) {
  Rect square = ui.allocate({size, size});
  const gui::Painter& painter = ui.painter();
  // Black on white whatever the theme. The square is also drawn and announced when there are no
  // rows, so the layout does not jump.
  painter.rect(square, 6, Colour::rgb(255, 255, 255));
  gui::AccessEntry e;
  e.role = gui::AccessRole::Image;
  e.label = "QR";
  e.rect = square;
  ui.access(std::move(e));
  if (rows.empty()) return;
  // The eight extra modules are the quiet zone, four on each side. At size 168 a code of 21
  // modules gets 168 / 29, about 5.79 per module, and its first one starts about 23.2 from the
  // edge.
  float m = size / static_cast<float>(rows.size() + 8);
  // Each module is drawn 0.3 larger than its pitch, so that dark neighbours overlap and no light
  // seam shows between them.
  for (std::size_t r = 0; r < rows.size(); ++r)
    for (std::size_t c = 0; c < rows[r].size(); ++c)
      if (rows[r][c])
        painter.rect(Rect::from_min_size({square.min.x + static_cast<float>(c + 4) * m,
                                          square.min.y + static_cast<float>(r + 4) * m},
                                         {m + 0.3f, m + 0.3f}),
                     0, Colour::rgb(0, 0, 0));
}

SignInAction sign_in_viewport_content(gui::Ui& ui, SignInForm& form,
                                      std::span<const BrandPicture> brand, TextTable texts) {
  bool enter = gui::key_pressed(gui::Key::Enter);
  SignInAction action = SignInAction::None;
  gui::Frame whole;
  whole.inner = {40, 40, 28, 28};
  whole.fill = palette_for(ui.dark()).bg;
  panel_content(ui, whole,
                [&](gui::Ui& in) { sign_in_window(in, form, brand, texts, enter, action); });
  // Escape and the close button are read after the content, so closing wins over a submission made
  // in the same frame.
  if (gui::key_pressed(gui::Key::Escape)) action = SignInAction::Close;
  if (close_requested(ui.context())) action = SignInAction::Close;
  return action;
}

void sign_in_window(gui::Ui& ui, SignInForm& form, std::span<const BrandPicture> brand, TextTable t,
                    bool enter, SignInAction& action) {
  const Palette& p = palette_for(ui.dark());
  ui.set_spacing_y(0);
  // The first picture is for the light look and the second for the dark one. Without a picture the
  // same height of 32 is left free, which keeps the text below in place.
  std::size_t which = ui.dark() ? 1 : 0;
  if (which < brand.size() && brand[which].texture) {
    Rect at = ui.allocate({32 * brand[which].aspect, 32});
    ui.painter().image(brand[which].texture, at);
  } else {
    ui.allocate({0, 32});
  }
  ui.add_space(18);
  TextId title = txt::kSignIn, subtitle = txt::kConnectOtherComputers;
  if (form.step == SignInStep::Code)
    title = txt::kVerificationCode, subtitle = txt::kTypeSixDigitCode;
  if (form.step == SignInStep::AuthenticatorSetup)
    title = txt::kProtectAccount, subtitle = txt::kScanThisCode;
  ui.label(styled_text(t[title], 22, Weight::Bold, p.text));
  ui.add_space(6);
  ui.label(styled_text(t[subtitle], 13, Weight::Regular, p.text_muted), true);
  ui.add_space(16);
  switch (form.step) {
    case SignInStep::Credentials:
      credentials_body(ui, form, t, p, enter, action);
      break;
    case SignInStep::AuthenticatorSetup:
      setup_body(ui, form, t, p);
      code_part(ui, form, t, p, enter, action);
      break;
    case SignInStep::Code:
      code_part(ui, form, t, p, enter, action);
      break;
  }
  if (form.busy) {
    ui.add_space(10);
    ui.spinner(18, p.focus);
  }
}

bool account_menu(gui::Ui& ui, const core::User& user, std::string_view sign_out_text) {
  const Palette& p = palette_for(ui.dark());
  // An item without height that asks for a width of at least 200; the button below then takes
  // whatever width is available.
  ui.allocate({std::max(200.0f, ui.available_size().x), 0});
  ui.label(styled_text(user.email, 12, Weight::Regular, p.text_muted));
  gui::separator(ui, {1, p.border});
  ButtonSetup b;
  b.icon = ICON_SIGN_OUT;
  b.text = std::string(sign_out_text);
  b.height = 36;
  b.width = ui.available_size().x;
  b.font_size = 13;
  b.kind = ButtonKind::Ghost;
  b.weight = Weight::Regular;
  return icon_text_button(ui, b).clicked;
}

}  // namespace tarvix::desktop::ui
