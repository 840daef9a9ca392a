// The main window's technician side and what speaks to the installed service: the jobs of the
// sign-in, the organisation's computers, installing and enrolling, with what their results do;
// the sign-in viewport, the "Equipos" tab, the settings and account pop-ups, the home screen's
// cards, the two unattended-access dialogs and the update hand-over, each drawn for one frame.
#pragma once

#include <optional>
#include <string>

#include "desktop/gui/ui.hpp"
#include "desktop/ui/fonts.hpp"
#include "desktop/ui/jobs.hpp"
#include "desktop/ui/sign_in.hpp"

namespace tarvix::desktop::ui {

class MainWindow;

// The jobs (nothing starts in a mock-up).
void sign_in_job(MainWindow& w, std::string email, std::string password);
void totp_setup_job(MainWindow& w, std::string token);
void code_check_job(MainWindow& w, std::string token, std::string code, bool enable);
void device_list_job(MainWindow& w, std::string token);
// Installs (with the enrolment code when given) or removes the program.
void install_job(MainWindow& w, bool install, std::optional<std::string> code);
void enrol_job(MainWindow& w, std::string code);
void unenrol_job(MainWindow& w);

// What the install and the sign-in answers do (the one dispatch of the job results is
// apply_job_result).
void apply_install_done(MainWindow& w, const job_result::InstallDone& r);
void after_sign_in_answer(MainWindow& w, SignInNext next);

// The account menu's sign-out: sessions closed with their goodbye, the token logged out.
void sign_out(MainWindow& w);

// One frame of each screen.
void sign_in_viewport_pass(MainWindow& w, gui::Context& context);
void computers_tab(MainWindow& w, gui::Ui& ui, const Palette& palette);
// Each opens below its control when that is clicked.
void settings_popup(MainWindow& w, gui::Ui& ui, const gui::Response& gear);
void account_popup(MainWindow& w, gui::Ui& ui, const gui::Response& chip);
// The install or enrolment card under the number card, when one applies.
void home_cards(MainWindow& w, gui::Ui& ui, const Palette& palette);
void unattended_dialogs(MainWindow& w, gui::Ui& root);
// The update hand-over step of the frame.
void update_hand_over(MainWindow& w, gui::Context& context);

}  // namespace tarvix::desktop::ui
