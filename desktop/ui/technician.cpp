/*
 * Ties the technician's side of the main window to the jobs and pop-ups behind it. The functions
 * called on each frame draw their part, read the choice made there and act on MainWindow, the
 * state they all share. Network calls and installer commands go through start_job and come back as
 * a UiJobResult. The busy flags span that gap: they are set before a job starts and cleared when
 * its result is applied. The last function decides when this window gives way to an installed one.
 */
#include "desktop/ui/technician.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "desktop/installed_commands.hpp"
#include "desktop/ui/device_list.hpp"
#include "desktop/ui/install_card.hpp"
#include "desktop/ui/links.hpp"
#include "desktop/ui/main_window.hpp"
#include "desktop/ui/settings_menu.hpp"
#include "desktop/ui/sign_in.hpp"
#include "desktop/ui/update_hand_over.hpp"
#include "desktop/ui/updates_block.hpp"
#include "proto/text.hpp"

namespace tarvix::desktop::ui {
namespace {

using Clock = std::chrono::steady_clock;

// Opening and drawing a pop-up must use the same id, so both calls take it from here.
gui::Id settings_popup_id() {
  return gui::id_of_name("menu-ajustes");
}
gui::Id account_popup_id() {
  return gui::id_of_name("menu-cuenta");
}

gui::Frame menu_frame(const Palette& p) {
  gui::Frame f;
  f.fill = p.bg;
  f.stroke = {1, p.border};
  f.radius = 10;
  f.inner = gui::Margins::same(6);
  return f;
}

// How the installer and the enrolment commands are reached, and whether the service is there.
struct InstallerRoad {
  std::function<bool()> service_installed;
  CommandRunner runner = system_command_runner();
};

// Gives jobs a copy of their own, so they need not hold the window. Where the environment has no
// check for the service, the answer is that it is not installed.
InstallerRoad installer_road(const MainWindow& w) {
  InstallerRoad road;
  road.service_installed = w.env.service_installed ? w.env.service_installed
                                                   : std::function<bool()>([] { return false; });
  return road;
}

void show_install_failure(MainWindow& w, const std::string& text) {
  // With the enrolment dialog open the error belongs there, and clearing busy lets the user try
  // again; otherwise the settings message carries it.
  if (w.enrol_dialog) {
    w.enrol_dialog->busy = false;
    w.enrol_dialog->error = text;
  } else {
    w.settings_message = text;
  }
}

}  // namespace

void apply_install_done(MainWindow& w, const job_result::InstallDone& r) {
  w.install_busy = false;
  if (install_succeeded(r.done, w.service_installed, installer_road(w).service_installed))
    stop_hosting(w);
  else
    show_install_failure(w, r.done.outcome.error());
  // Must come after the failure branch, which clears the dialog's busy flag: a dialog still busy
  // here is one whose installation succeeded, while a failed one stays open with its error.
  if (w.service_installed && w.enrol_dialog && w.enrol_dialog->busy) w.enrol_dialog.reset();
}

// With Nothing neither branch runs, and the form simply waits for the user.
void after_sign_in_answer(MainWindow& w, SignInNext next) {
  if (next.kind == SignInNext::StartSetup) totp_setup_job(w, std::move(next.token));
  if (next.kind == SignInNext::SaveSession)
    save_technician_session(w, std::move(next.token), std::move(next.user));
}

// The job owns copies of the API settings and of its arguments and does not capture the window.
// The jobs below are built the same way.
void sign_in_job(MainWindow& w, std::string email, std::string password) {
  start_job(w, [api = w.api, email = std::move(email), password = std::move(password)] {
    return UiJobResult{job_result::SignedIn{core::api_login(api, email, password)}};
  });
}

void totp_setup_job(MainWindow& w, std::string token) {
  start_job(w, [api = w.api, token = std::move(token)] {
    return UiJobResult{job_result::TotpSetupReady{core::api_totp_setup(api, token)}};
  });
}

// The first code of a new authenticator turns it on, later ones only verify. Both answers come
// back as the same result, so one handler serves the two steps.
void code_check_job(MainWindow& w, std::string token, std::string code, bool enable) {
  start_job(w, [api = w.api, token = std::move(token), code = std::move(code), enable] {
    return UiJobResult{job_result::TotpChecked{enable ? core::api_totp_enable(api, token, code)
                                                      : core::api_totp_verify(api, token, code)}};
  });
}

void device_list_job(MainWindow& w, std::string token) {
  start_job(w, [api = w.api, token = std::move(token)] {
    // The answer carries the token it was asked with, so that whoever applies it can tell which
    // session it belongs to.
    return UiJobResult{job_result::DevicesFetched{token, core::api_devices(api, token)}};
  });
}

// Installs or removes the program; the code is only there when an installation should also enrol
// the computer. A mock-up returns before anything changes, so its busy flag stays unset.
void install_job(MainWindow& w, bool install, std::optional<std::string> code) {
  if (w.mock_up()) return;
  w.install_busy = true;
  w.settings_message.clear();
  InstallRequest request{w.options.data_folder, w.options.unsigned_install, std::move(code),
                         w.options.agent_args};
  start_job(w, [road = installer_road(w), request = std::move(request), install] {
    return UiJobResult{job_result::InstallDone{
        run_install_job(install, request, road.runner, road.service_installed)}};
  });
}

void enrol_job(MainWindow& w, std::string code) {
  start_job(w, [road = installer_road(w), code = std::move(code)] {
    // Whether the service is there is asked when the job runs, not when it is queued.
    return UiJobResult{
        job_result::EnrolDone{run_enrol_command(code, road.service_installed(), road.runner)}};
  });
}

void unenrol_job(MainWindow& w) {
  start_job(w, [road = installer_road(w)] {
    return UiJobResult{job_result::UnenrolDone{run_unenrol_command(road.runner)}};
  });
}

void sign_out(MainWindow& w) {
  // The goodbyes go out while the sessions still exist; after the clearing there would be none
  // left to tell.
  w.say_goodbye_to_sessions();
  w.sessions.clear();
  // The token is logged out with any that waited for the sessions to end.
  if (w.session_token && !w.mock_up()) w.logout_queue.push_back(*w.session_token);
  flush_pending_logouts(w);
  forget_session(w);
}

void sign_in_viewport_pass(MainWindow& w, gui::Context& context) {
  if (!w.sign_in) return;
  TextTable t = w.texts();
  gui::Id id = sign_in_viewport_id();
  bool setup = w.sign_in->step == SignInStep::AuthenticatorSetup;
  SignInAction action = SignInAction::None;
  // The content only records an action. It is carried out after the drawing, because closing
  // destroys the form that the content is using.
  context.show_viewport(id, sign_in_viewport(t[txt::kSignIn], w.app_icon, setup), [&](gui::Ui& ui) {
    action = sign_in_viewport_content(ui, *w.sign_in, w.brand_pictures, t);
  });
  if (context.close_requested(id)) action = SignInAction::Close;
  take_window_photo(w, context, PhotoTarget::SignIn, id);
  SignInForm& form = *w.sign_in;
  switch (action) {
    case SignInAction::SubmitCredentials:
      // Busy is set before the job starts, so the next frame already draws the button disabled.
      mark_busy(form);
      // The e-mail goes out trimmed and the password exactly as typed.
      if (!w.mock_up())
        sign_in_job(w, std::string(proto::trim_white_space(form.email)), form.password);
      break;
    case SignInAction::SubmitCode:
      mark_busy(form);
      // The step decides the kind of check: true, to enable, when a new authenticator is being set
      // up, and false when a known one is asked.
      if (!w.mock_up())
        code_check_job(w, form.pending_token, form.code,
                       form.step == SignInStep::AuthenticatorSetup);
      break;
    case SignInAction::Close:
      w.sign_in.reset();
      // Cleared together with the form, so that a later sign-in does not act on a request given up
      // here.
      w.connect_after_sign_in.reset();
      break;
    case SignInAction::None:
      break;
  }
}

void computers_tab(MainWindow& w, gui::Ui& ui, const Palette& p) {
  bool signed_in = w.user.has_value();
  auto now = Clock::now();
  if (device_list_due(w.device_list, now, signed_in, w.mock_up(), w.session_token.has_value())) {
    // Marked before the job starts, so that the frames drawn while it runs do not ask for the same
    // list again.
    mark_device_list_requested(w.device_list, now);
    device_list_job(w, *w.session_token);
  }
  // An idle window draws no frames, and the list is only checked in one: this wakes it for the
  // next refresh.
  if (signed_in) ui.context().request_repaint_after(std::chrono::seconds(kDeviceListRefreshSecs));
  ComputersListAction action =
      computers_list_body(ui, w.device_list, w.texts(), p, signed_in, w.utc_offset_secs);
  if (action.kind == ComputersListAction::Connect) connect_to_number(w, action.number);
  if (action.kind == ComputersListAction::SignIn) open_sign_in(w);
}

void settings_popup(MainWindow& w, gui::Ui& ui, const gui::Response& gear) {
  const Palette& p = palette_for(ui.dark());
  if (gear.clicked)
    ui.open_popup(settings_popup_id(), {gear.rect.max.x, gear.rect.max.y + 6}, true);
  // Stays None while the pop-up is closed or nothing is chosen. The choice is acted on after the
  // menu has been drawn.
  SettingsChoice choice;
  ui.popup(settings_popup_id(), 190, menu_frame(p), [&](gui::Ui& menu) {
    // The view borrows pointers to the window's own data and is built anew for each frame.
    SettingsMenuView view{&w.store.settings,
                          w.mock_up(),
                          w.service_installed,
                          w.install_busy,
                          w.host_role == HostRole::Agent,
                          w.online,
                          w.enrolment ? &*w.enrolment : nullptr};
    choice = settings_menu(menu, view, w.update_news, w.texts(), [&w] {
      // get_if gives null when the host link holds another type, and the pointer inside may be
      // empty too; the check is sent only when the agent serves this computer and the link exists.
      auto* link = std::get_if<std::unique_ptr<service::ServiceLink>>(&w.host_link);
      if (w.host_role == HostRole::Agent && link && *link) send_update_check(**link);
    });
  });
  switch (choice.kind) {
    case SettingsChoice::Language:
      w.language = choose_language(w.store, choice.value) == Language::English ? 1 : 0;
      break;
    case SettingsChoice::Look:
      ui.context().set_theme_preference(choose_look(w.store, choice.value));
      break;
    case SettingsChoice::RemoveAccess:
      // The organisation's name is copied into the dialog, which therefore does not depend on the
      // enrolment staying there.
      if (w.enrolment) w.unenrol_dialog = RemoveAccessDialog{w.enrolment->org_name, {}, false};
      break;
    case SettingsChoice::GiveAccess:
      w.enrol_dialog = new_enrol_dialog(false);
      break;
    case SettingsChoice::InstallOrRemove:
      // One menu entry does both: with the service installed it removes the program, otherwise it
      // installs it without an enrolment code.
      install_job(w, !w.service_installed, std::nullopt);
      break;
    case SettingsChoice::Licences:
      open_licences(w.options.data_folder);
      break;
    case SettingsChoice::None:
      break;
  }
}

void account_popup(MainWindow& w, gui::Ui& ui, const gui::Response& chip) {
  if (!w.user) return;
  if (chip.clicked) ui.open_popup(account_popup_id(), {chip.rect.max.x, chip.rect.max.y + 6}, true);
  // Signing out waits until the pop-up has been drawn, since the menu is still reading the user
  // that sign_out is about to forget.
  bool out = false;
  ui.popup(account_popup_id(), 200, menu_frame(palette_for(ui.dark())), [&](gui::Ui& menu) {
    if (account_menu(menu, *w.user, w.texts()[txt::kSignOut])) {
      out = true;
      menu.close_popup();
    }
  });
  if (out) sign_out(w);
}

void home_cards(MainWindow& w, gui::Ui& ui, const Palette& p) {
  HomeCardFacts facts{w.service_installed,
                      w.newer_version_url.has_value(),
                      w.update_required,
                      w.options.invented_activity.has_value(),
                      w.enrolment_refused.has_value(),
                      w.enrolment.has_value()};
  // At most one card is shown, chosen from these facts; without one not even the space above it is
  // added.
  HomeCard card = home_card(facts);
  if (card == HomeCard::None) return;
  ui.add_space(20);
  TextTable t = w.texts();
  if (card == HomeCard::Install) {
    switch (install_card(ui, t, p, w.install_busy)) {
      case InstallCardChoice::Install:
        install_job(w, true, std::nullopt);
        break;
      case InstallCardChoice::InstallForUnattended:
        // No job starts yet: the dialog asks for the code first, and its submission starts the
        // work.
        w.enrol_dialog = new_enrol_dialog(true);
        break;
      case InstallCardChoice::None:
        break;
    }
    return;
  }
  // The refusal is passed on only for the Refused card, so an old one does not show up on another
  // card.
  enrolment_card(ui, card == HomeCard::Refused ? w.enrolment_refused : std::nullopt,
                 w.enrolment ? &*w.enrolment : nullptr, t, p);
}

void unattended_dialogs(MainWindow& w, gui::Ui& root) {
  TextTable t = w.texts();
  if (w.enrol_dialog) {
    DialogOutcome outcome = enrol_dialog(root, *w.enrol_dialog, w.enrolment_refused, t);
    if (outcome.kind == DialogOutcome::Close) {
      w.enrol_dialog.reset();
    } else if (outcome.kind == DialogOutcome::Submit && !w.mock_up()) {
      submit_enrolment(*w.enrol_dialog, w.enrolment_refused);
      // With install_first a single job installs the program and takes the code along; otherwise
      // the code goes to the enrolment command alone.
      if (w.enrol_dialog->install_first)
        install_job(w, true, outcome.code);
      else
        enrol_job(w, outcome.code);
    }
  }
  if (w.unenrol_dialog) {
    DialogOutcome outcome = remove_access_dialog(root, *w.unenrol_dialog, t);
    if (outcome.kind == DialogOutcome::Close) {
      w.unenrol_dialog.reset();
    } else if (outcome.kind == DialogOutcome::Submit && !w.mock_up()) {
      // Set before the job starts, and the last error goes, so the dialog shows only the new
      // attempt.
      w.unenrol_dialog->busy = true;
      w.unenrol_dialog->error.clear();
      unenrol_job(w);
    }
  }
}

void update_hand_over(MainWindow& w, gui::Context& context) {
  HandOverFacts facts;
  facts.quitting = w.quitting;
  facts.installed = w.service_installed;
  facts.agent_road = w.host_role == HostRole::Agent;
  facts.agent_version = agent_version(w);
  facts.someone_inside = !w.technicians.empty() || w.prompt.has_value();
  facts.window_busy = !w.sessions.empty() || w.sign_in.has_value() || w.install_busy;
  facts.hidden = w.hidden;
  // The decision works on a copy of the state, of which only the reason is written back here; the
  // time of the check changes only after a failed relaunch.
  HandOverState state{w.handover_checked_at, w.handover_reason};
  HandOverStep step = hand_over_step(facts, state, Clock::now());
  w.handover_reason = state.reason;
  if (step == HandOverStep::Wait) {
    // Frames go on while the window sits in the tray, so that the check keeps running.
    context.request_repaint_after(std::chrono::seconds(5));
  } else if (step == HandOverStep::GiveWay) {
    // GiveWay has to come with a known agent version, which is read here and again for the
    // relaunch.
    core::log_line(
        fmt::format("Tarvix {} está instalado y esta ventana es la {}: deja paso a la nueva",
                    *facts.agent_version, core::program_version));
    remove_link_port_file(w.options.data_folder);
    // This window quits only once the relaunch reports success. After a failure it keeps running
    // and notes the time, which the next call hands to hand_over_step.
    if (relaunch_installed_window(true, *facts.agent_version)) {
      w.quitting = true;
      w.tray.reset();
      end_process_soon();
    } else {
      w.handover_checked_at = Clock::now();
    }
  }
}

}  // namespace tarvix::desktop::ui
