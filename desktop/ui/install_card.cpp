/*
 * Draws the home screen's cards for installing and for unattended access, and the dialogs that
 * grant or remove that access. Everything is redrawn each frame and reports clicks as return
 * values; the caller starts the work. An enrolment goes from enrol_dialog, which returns Submit
 * with the parsed code, to submit_enrolment, which marks the dialog busy, and ends in
 * apply_enrol_done, which closes it or shows the error. The busy flag ties these steps together:
 * while it is set, the dialogs can be neither confirmed nor closed.
 */
#include "desktop/ui/install_card.hpp"

#include "desktop/gui/overlay.hpp"
#include "desktop/ui/brand.hpp"
#include "desktop/ui/code_texts.hpp"
#include "proto/invitation.hpp"

namespace tarvix::desktop::ui {
namespace {

using gui::Colour;
using gui::Rect;

gui::Frame card_frame(const Palette& p) {
  gui::Frame f;
  f.fill = p.surface;
  f.radius = 12;
  f.inner = gui::Margins::same(14);
  return f;
}

ButtonSetup card_button(std::string_view text, bool enabled, float width) {
  ButtonSetup b;
  b.text = std::string(text);
  b.height = 32;
  b.width = width;
  b.font_size = 13;
  b.kind = ButtonKind::AccentOutline;
  b.weight = Weight::Semibold;
  b.enabled = enabled;
  return b;
}

// The shell both dialogs share: the modal area over its backdrop, a rounded frame with a soft
// shadow. True when it asks to be closed.
bool dialog_shell(gui::Ui& ui, std::string_view name,
                  const std::function<void(gui::Ui&)>& content) {
  const Palette& p = palette_for(ui.dark());
  gui::Frame f;
  f.fill = p.bg;
  f.stroke = {1, p.border};
  f.radius = 24;
  f.inner = gui::Margins::same(12);
  gui::ModalShadow shadow{{0, 12}, 32, Colour{0, 0, 0, 40}};
  return gui::modal(ui, gui::id_of_name(name), f, shadow, 480, [&](gui::Ui& in) {
    in.set_spacing_y(14);
    content(in);
  });
}

// Counts ASCII letters and digits alone, so dashes and spaces typed into a code don't make it look
// longer.
std::size_t ascii_alnum_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text)
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) ++n;
  return n;
}

// A dialog's job ended: success closes it; a failure shows under its fields.
template <class Dialog>
void apply_dialog_job(std::optional<Dialog>& dialog,
                      const std::expected<void, std::string>& outcome) {
  // The dialog may be gone by the time its job ends; the outcome is then dropped.
  if (!dialog) return;
  if (outcome) {
    dialog.reset();
    return;
  }
  // Clearing busy makes the buttons usable again. What the user typed is kept, so a failed try can
  // be corrected and sent once more.
  dialog->busy = false;
  dialog->error = outcome.error();
}

}  // namespace

EnrolDialog new_enrol_dialog(bool install_first) {
  EnrolDialog d;
  d.install_first = install_first;
  return d;
}

// While busy, both buttons are disabled and the explanation gives way to a waiting text, so a
// second installation can't be started from here.
InstallCardChoice install_card(gui::Ui& ui, TextTable t, const Palette& p, bool busy) {
  InstallCardChoice choice = InstallCardChoice::None;
  gui::Frame f = card_frame(p);
  ui.frame(f, false, [&](gui::Ui& in) {
    in.set_spacing_y(7);
    in.allocate({in.available_size().x, 0});  // as wide as the column
    in.scope(gui::Layout::left_to_right(), [&](gui::Ui& row) {
      row.set_spacing_x(8);
      paint_svg_icon(row.painter(), row.allocate({18, 18}), ICON_SHIELD_CHECK, p.focus, 1.6f);
      row.label(styled_text(t[txt::kInstallTarvixThis], 14, Weight::Semibold, p.text), true);
    });
    in.label(styled_text(t[busy ? txt::kOneMomentWindows : txt::kSoWhoeverHelps], 12,
                         Weight::Regular, p.text_muted),
             true);
    float w = in.available_size().x;
    gui::Response install = icon_text_button(in, card_button(t[txt::kInstall], !busy, w));
    with_tooltip_text(in, install, t[txt::kInstalledWhoeverHelps]);
    if (install.clicked) choice = InstallCardChoice::Install;
    if (icon_text_button(in, card_button(t[txt::kInstallUnattendedAccessItem], !busy, w)).clicked)
      choice = InstallCardChoice::InstallForUnattended;
  });
  return choice;
}

// Draws nothing when there is neither a refusal nor an enrolment, so it can be called without
// checking first.
void enrolment_card(gui::Ui& ui, const std::optional<std::string>& refused,
                    const core::Enrolment* enrolled, TextTable t, const Palette& p) {
  Icon icon = ICON_CIRCLE_CHECK;
  Colour colour = p.focus;
  std::string title, body;
  if (refused) {
    icon = ICON_CIRCLE_ALERT;
    colour = p.warning;
    title = t[txt::kInstalledButWithout];
    RefusalText r = enrolment_refusal_text(t, *refused);
    body = r.message + " " + r.hint;
  } else if (enrolled) {
    title = t[txt::kInstalledUnattendedAccess];
    // An empty group selects the sentence that names just the organisation, which avoids a gap
    // where the group would stand.
    body = enrolled->group.empty()
               ? fill_placeholders(t[txt::kTechniciansWhoMayLook], "{org}", enrolled->org_name)
               : fill_placeholders(t[txt::kTechniciansWhoMay],
                                   {{"{org}", enrolled->org_name}, {"{group}", enrolled->group}});
  } else {
    return;
  }
  ui.frame(card_frame(p), false, [&](gui::Ui& in) {
    in.set_spacing_y(0);
    // A strip of no height but full width, which stretches the card to the column even when its
    // text is short.
    in.allocate({in.available_size().x, 0});
    in.scope(gui::Layout::left_to_right(), [&](gui::Ui& row) {
      row.set_spacing_x(10);
      paint_svg_icon(row.painter(), row.allocate({18, 18}), icon, colour, 1.8f);
      row.scope(gui::Layout::top_down(), [&](gui::Ui& column) {
        column.set_spacing_y(3);
        column.label(styled_text(title, 13, Weight::Semibold, p.text), true);
        column.label(styled_text(body, 12, Weight::Regular, p.text_muted), true);
      });
    });
  });
}

// Picks at most one card, and the order of the tests is the priority. A required update hides them
// all, and an offered version hides both the install card and the enrolment ones. An enrolled
// computer with a refusal on record gets Enrolled, because a refusal counts only while there is no
// enrolment.
HomeCard home_card(const HomeCardFacts& f) {
  if (f.update_required) return HomeCard::None;
  if (!f.installed) {
    return !f.newer_version_offered && !f.invented_desktop ? HomeCard::Install : HomeCard::None;
  }
  if (f.newer_version_offered) return HomeCard::None;
  if (f.refused && !f.enrolled) return HomeCard::Refused;
  return f.enrolled ? HomeCard::Enrolled : HomeCard::None;
}

void dialog_title(gui::Ui& ui, std::string_view text, const Palette& p) {
  ui.label(styled_text(text, 18, Weight::Bold, p.text), true);
}

// Confirm and Cancel share one row with the notice about Windows asking for an administrator, so
// it suits actions that need that permission. Returns None on frames without a click.
DialogChoice dialog_buttons(gui::Ui& ui, std::string_view confirm, ButtonKind kind, bool enabled,
                            TextTable t, const Palette& p) {
  DialogChoice choice = DialogChoice::None;
  ui.add_space(4);
  // Laid out from the right, so Confirm, added first, sits at the right edge, Cancel to its left,
  // and the notice takes what remains.
  ui.scope(gui::Layout::right_to_left(gui::Align::Center), [&](gui::Ui& row) {
    row.set_spacing_x(8);
    ButtonSetup ok;
    ok.text = std::string(confirm);
    ok.height = 40;
    ok.font_size = 14;
    ok.padding = 20;
    ok.kind = kind;
    ok.weight = Weight::Semibold;
    ok.enabled = enabled;
    if (icon_text_button(row, ok).clicked) choice = DialogChoice::Confirm;
    // Copies the confirm button for its height and font, so whatever must differ, enabled
    // included, has to be set again below.
    ButtonSetup cancel = ok;
    cancel.text = std::string(t[txt::kCancel]);
    cancel.padding = 16;
    cancel.kind = ButtonKind::Outline;
    cancel.weight = Weight::Medium;
    // The waiting text doubles as the busy signal: Cancel is disabled just when confirm holds that
    // text. A caller with a job running must pass exactly t[kOneMoment]. Confirm being disabled
    // isn't enough, so with an incomplete code the user can still cancel.
    cancel.enabled = confirm != t[txt::kOneMoment];
    if (icon_text_button(row, cancel).clicked) choice = DialogChoice::Cancel;
    row.scope(gui::Layout::left_to_right(gui::Align::Center), [&](gui::Ui& notice) {
      notice.set_spacing_x(6);
      paint_svg_icon(notice.painter(), notice.allocate({15, 15}), ICON_SHIELD_CHECK, p.text_muted,
                     1.6f);
      notice.label(
          styled_text(t[txt::kWindowsAskAdministrator], 12, Weight::Regular, p.text_muted));
    });
  });
  return choice;
}

// Draws its own outline around a smaller edit area and returns the editor's response, from which
// the caller learns of a submit.
gui::Response enrolment_code_field(gui::Ui& ui, std::string& code, const Palette& p,
                                   bool take_focus) {
  Rect rect = ui.allocate({ui.available_size().x, 44});
  gui::Response box = ui.interact(rect, ui.next_id(), gui::Sense::Hover);
  float mid = rect.center().y;
  Rect edit{{rect.min.x + 14, mid - 12}, {rect.max.x - 14, mid + 12}};
  gui::TextEditSetup setup;
  setup.font = font_id(17, Weight::Semibold);
  setup.text_colour = p.text;
  setup.hint_colour = p.text_muted;
  // Matches the edit area, which is inset by 14 on each side: a field 300 wide leaves 272 for
  // text.
  setup.desired_width = rect.width() - 28;
  setup.max_chars = 20;
  // A click on the border area outside the text also focuses the field. Clicks inside the edit
  // area are left to the editor itself.
  setup.take_focus = take_focus || (gui::clicked_on(box) && !edit.contains(ui.pointer()));
  gui::Response r = ui.text_edit(edit, code, setup);
  gui::Stroke outline = r.has_focus ? gui::Stroke{1.5f, p.focus} : gui::Stroke{1, p.border_strong};
  ui.painter().rect(rect, 8, Colour::transparent(), outline, gui::StrokeKind::Inside);
  return r;
}

// The order matters: a refusal's own text comes before the general error, and both come before the
// complaint about shape. No value means there is nothing wrong to report, and the dialog shows its
// usual hint.
std::optional<std::string> enrol_dialog_message(const EnrolDialog& d,
                                                const std::optional<std::string>& refused,
                                                TextTable t) {
  // A refusal left from before this dialog was opened stays hidden: it shows just while a job runs
  // or after one has failed.
  if (refused && (d.busy || !d.error.empty())) return enrolment_refusal_text(t, *refused).message;
  if (!d.error.empty()) return d.error;
  // Complains about the shape from 12 letters and digits on, so someone still typing isn't
  // corrected too early. "ABCD-1234" counts 8 and brings no message.
  if (!proto::parse_enrolment_code(d.code) && ascii_alnum_count(d.code) >= 12)
    return std::string(t[txt::kEnrolmentCodeShape]);
  return std::nullopt;
}

// Edits d.code in place but doesn't set busy; after a Submit the caller does that through
// submit_enrolment. The outcome carries the parsed code, not the raw text.
DialogOutcome enrol_dialog(gui::Ui& ui, EnrolDialog& d, const std::optional<std::string>& refused,
                           TextTable t) {
  const Palette& p = palette_for(ui.dark());
  DialogOutcome outcome;
  bool wants_close = dialog_shell(ui, "dialogo-alta", [&](gui::Ui& in) {
    dialog_title(
        in, t[d.install_first ? txt::kInstallUnattendedAccess : txt::kGiveUnattendedAccess], p);
    in.label(styled_text(t[txt::kTechniciansSupportCompany], 13, Weight::Regular, p.text_muted),
             true);
    in.add_space(4);
    in.label(styled_text(t[txt::kEnrolmentCode], 13, Weight::Semibold, p.text));
    in.add_space(-6);
    gui::Response field =
        enrolment_code_field(in, d.code, p, std::exchange(d.focus_pending, false));
    // Parsed after the field is drawn, so the message and the confirm button follow what was typed
    // in this very frame.
    std::optional<std::string> code = proto::parse_enrolment_code(d.code);
    std::optional<std::string> message = enrol_dialog_message(d, refused, t);
    in.add_space(-6);
    if (message)
      in.label(styled_text(*message, 12, Weight::Medium, p.danger), true);
    else
      in.label(styled_text(t[txt::kTechnicianGivesLasts], 12, Weight::Regular, p.text_muted), true);
    std::string_view confirm =
        d.busy ? t[txt::kOneMoment] : t[d.install_first ? txt::kInstall : txt::kGiveAccess];
    DialogChoice choice =
        dialog_buttons(in, confirm, ButtonKind::Primary, code.has_value() && !d.busy, t, p);
    if (choice == DialogChoice::Cancel) outcome.kind = DialogOutcome::Close;
    // Enter in the field works like the confirm button but doesn't pass through its enabled state,
    // so busy is checked here and the code below.
    bool submit = choice == DialogChoice::Confirm || (field.submitted && !d.busy);
    if (submit && code) outcome = {DialogOutcome::Submit, *code};
  });
  // A request to close, from the shell, is ignored during a job, so the dialog is still there to
  // show a failure.
  if (wants_close && !d.busy) outcome = {DialogOutcome::Close, {}};
  return outcome;
}

// Follows the same busy and closing rules as enrol_dialog, but has no field to check: Confirm
// needs just that no job is running, and Submit carries no code.
DialogOutcome remove_access_dialog(gui::Ui& ui, RemoveAccessDialog& d, TextTable t) {
  const Palette& p = palette_for(ui.dark());
  DialogOutcome outcome;
  bool wants_close = dialog_shell(ui, "dialogo-quitar-alta", [&](gui::Ui& in) {
    dialog_title(in, t[txt::kRemoveUnattendedAccessQuestion], p);
    in.label(styled_text_owned(fill_placeholders(t[txt::kTechniciansNoLonger], "{org}", d.org_name),
                               13, Weight::Regular, p.text_muted),
             true);
    if (!d.error.empty()) in.label(styled_text(d.error, 12, Weight::Medium, p.danger), true);
    DialogChoice choice = dialog_buttons(in, d.busy ? t[txt::kOneMoment] : t[txt::kRemove],
                                         ButtonKind::Danger, !d.busy, t, p);
    if (choice == DialogChoice::Cancel) outcome.kind = DialogOutcome::Close;
    if (choice == DialogChoice::Confirm) outcome.kind = DialogOutcome::Submit;
  });
  if (wants_close && !d.busy) outcome = {DialogOutcome::Close, {}};
  return outcome;
}

// To be called when the job starts. It clears the previous error and refusal together; otherwise
// enrol_dialog_message would show the old refusal while the new try is still running.
void submit_enrolment(EnrolDialog& d, std::optional<std::string>& refused) {
  d.busy = true;
  d.error.clear();
  refused.reset();
}

void apply_enrol_done(std::optional<EnrolDialog>& dialog,
                      const std::expected<void, std::string>& outcome) {
  apply_dialog_job(dialog, outcome);
}

void apply_unenrol_done(std::optional<RemoveAccessDialog>& dialog,
                        const std::expected<void, std::string>& outcome) {
  apply_dialog_job(dialog, outcome);
}

}  // namespace tarvix::desktop::ui
