// Unattended access on the window's side: the home screen's install card and enrolment card,
// the dialog where the enrolment code is typed and the confirmation that removes the access,
// with what their answers and their jobs' results do to them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/data/enrolment.hpp"
#include "desktop/gui/ui.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/texts.hpp"
#include "desktop/ui/widgets.hpp"

namespace tarvix::desktop::ui {

struct EnrolDialog {
  bool install_first = false;  // opened from the install card: install, then enrol
  std::string code;
  std::string error;  // the last job's failure text
  bool busy = false;
  bool focus_pending = true;  // the code field takes the focus at the next frame
};

struct RemoveAccessDialog {
  std::string org_name;
  std::string error;
  bool busy = false;
};

// A fresh dialog: empty code, no error, the focus on the field.
EnrolDialog new_enrol_dialog(bool install_first);

enum class InstallCardChoice : std::uint8_t { None, Install, InstallForUnattended };
InstallCardChoice install_card(gui::Ui& ui, TextTable texts, const Palette& palette, bool busy);
// The enrolled card, or the refused one when a refusal is given.
void enrolment_card(gui::Ui& ui, const std::optional<std::string>& refused,
                    const core::Enrolment* enrolled, TextTable texts, const Palette& palette);

// Which card the home screen shows under the number card.
enum class HomeCard : std::uint8_t { None, Install, Refused, Enrolled };
struct HomeCardFacts {
  bool installed = false;
  bool newer_version_offered = false;
  bool update_required = false;
  bool invented_desktop = false;
  bool refused = false;
  bool enrolled = false;
};
HomeCard home_card(const HomeCardFacts& facts);

enum class DialogChoice : std::uint8_t { Cancel, Confirm, None };
void dialog_title(gui::Ui& ui, std::string_view text, const Palette& palette);
DialogChoice dialog_buttons(gui::Ui& ui, std::string_view confirm, ButtonKind kind, bool enabled,
                            TextTable texts, const Palette& palette);
gui::Response enrolment_code_field(gui::Ui& ui, std::string& code, const Palette& palette,
                                   bool take_focus);

// The line under the code field: a refusal, the job's error, or how a code looks; none
// gives room to the hint.
std::optional<std::string> enrol_dialog_message(const EnrolDialog& dialog,
                                                const std::optional<std::string>& refused,
                                                TextTable texts);

// What a dialog's frame asks: close it, submit (the enrolment dialog's normalised code), or
// nothing.
struct DialogOutcome {
  enum Kind : std::uint8_t { Nothing, Close, Submit } kind = Nothing;
  std::string code;
};
DialogOutcome enrol_dialog(gui::Ui& ui, EnrolDialog& dialog,
                           const std::optional<std::string>& refused, TextTable texts);
DialogOutcome remove_access_dialog(gui::Ui& ui, RemoveAccessDialog& dialog, TextTable texts);

// A code goes out: the dialog waits, and the refusal of an earlier code is forgotten.
void submit_enrolment(EnrolDialog& dialog, std::optional<std::string>& refused);
// The enrol job's and the removal job's results: success closes the dialog, a failure shows.
void apply_enrol_done(std::optional<EnrolDialog>& dialog,
                      const std::expected<void, std::string>& outcome);
void apply_unenrol_done(std::optional<RemoveAccessDialog>& dialog,
                        const std::expected<void, std::string>& outcome);

}  // namespace tarvix::desktop::ui
