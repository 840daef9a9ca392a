/*
 * Moves the technician's session work off the window's thread and brings the answers back into the
 * MainWindow. Each job captures its own copies of the API handle and the tokens or pass it needs,
 * so its thread does not touch the window, and apply_job_result later changes the window's state
 * by the type of the result. A redeemed pass goes through apply_pass and save_technician_session,
 * which replace the stored token and user before a connection starts. Tokens that are no longer
 * needed wait in logout_queue until no session is open.
 */
#include "desktop/ui/jobs.hpp"

#include <thread>

#include <fmt/format.h>

#include "core/data/device_key.hpp"
#include "core/log.hpp"
#include "desktop/ui/device_list.hpp"
#include "desktop/ui/install_card.hpp"
#include "desktop/ui/main_window.hpp"
#include "desktop/ui/sign_in.hpp"
#include "desktop/ui/technician.hpp"
#include "proto/exhaustive.hpp"
#include "proto/invitation.hpp"

namespace tarvix::desktop::ui {
namespace {

using Clock = std::chrono::steady_clock;

// A link whose pass belongs to another technician than the one signed in here: the window
// does not change technician behind the person's back.
constexpr std::string_view kOtherTechnicianEs =
    "Este enlace es de otro técnico ({}). Cierra la sesión de {} y vuelve a pulsar «Conectar».";
// Both texts name the link's technician first and the one signed in here second. apply_pass fills
// the marks by position, so each text needs two of them in that order.
constexpr std::string_view kOtherTechnicianEn =
    "This link belongs to another technician ({}). Sign {} out and press «Connect» again.";

// Takes over the session that a link's pass opened, or turns it down when another technician is
// signed in. With no known user there is nobody to compare with, and the pass is accepted.
void apply_pass(MainWindow& w, core::ApiResult<core::PassLogin> answer) {
  if (!answer) {
    core::log_line(fmt::format("el pase del enlace no vale: {}", answer.error().text()));
    // Only bad_pass speaks of the link itself; any other failure is shown as a connection that
    // could not be made.
    w.link_message = ShownText::entry(answer.error().code == "bad_pass" ? txt::kLinkNoLonger
                                                                        : txt::kCouldNotConnect);
    return;
  }
  core::PassLogin& pass = *answer;
  if (w.user && w.user->email != pass.user.email) {
    core::log_line(fmt::format("enlace de {} rechazado: hay otro técnico en esta ventana ({})",
                               pass.user.email, w.user->email));
    if (!w.sessions.empty()) {
      w.link_message = ShownText::entry(txt::kThereSessionsOpen);
    } else {
      // One pass over the entry: what the e-mails bring in is never read again.
      auto filled = [&](std::string_view entry) {
        std::string text;
        std::size_t from = 0;
        const std::string* values[] = {&pass.user.email, &w.user->email};
        for (const std::string* value : values) {
          std::size_t at = entry.find("{}", from);
          // Copies the text up to the next mark, then the value. "a {} b {} c" gives "a ", the
          // first e-mail, " b " and the second; the " c" is added after the loop.
          text += entry.substr(from, at - from);
          text += *value;
          from = at + 2;
        }
        text += entry.substr(from);
        return text;
      };
      w.link_message = ShownText::both(filled(kOtherTechnicianEs), filled(kOtherTechnicianEn));
    }
    // The pass was already exchanged for a token that this window will not use, so that session is
    // closed again.
    logout_job(w, {pass.token});
    return;
  }
  // The old token has to be queued before save_technician_session overwrites it. An equal token is
  // left alone, as logging it out would end the session just received. While sessions are open the
  // flush sends nothing and the token stays queued.
  if (w.session_token && !w.session_token->empty() && *w.session_token != pass.token) {
    w.logout_queue.push_back(*w.session_token);
    flush_pending_logouts(w);
  }
  core::log_line(fmt::format("sesión abierta con un enlace: {}, para conectar a {}",
                             pass.user.email, proto::format_device_id(pass.device)));
  std::uint32_t device = pass.device;
  save_technician_session(w, std::move(pass.token), std::move(pass.user));
  // The new token and user are in place by now. If a number was waiting in connect_after_sign_in,
  // the save has already connected to it before this one.
  connect_to_number(w, device);
}

}  // namespace

void start_job(MainWindow& w, std::function<UiJobResult()> work) {
  if (w.mock_up()) return;
  // The thread is detached and may outlive the window, so it owns the work, the sender and the
  // repaint handle instead of a reference to w. The result is sent before the repaint is asked
  // for, so that the new frame finds it.
  std::thread([work = std::move(work), tx = w.job_sender, repaint = w.repaint] {
    tx.send(work());
    repaint.request_repaint();
  }).detach();
}

void check_session_job(MainWindow& w) {
  // Cleared before the checks below, so a due recheck is used up even when no job starts.
  w.session_recheck_at.reset();
  if (!w.session_token || w.user || w.mock_up()) return;
  start_job(w, [api = w.api, token = *w.session_token] {
    return UiJobResult{job_result::SessionChecked{core::api_me(api, token)}};
  });
}

void link_pass_job(MainWindow& w, std::string pass) {
  // The message of an earlier link goes away while this one is being redeemed.
  w.link_message.clear();
  start_job(w, [api = w.api, pass = std::move(pass)] {
    return UiJobResult{job_result::PassRedeemed{core::api_pass_login(api, pass)}};
  });
}

void logout_job(MainWindow& w, std::vector<std::string> tokens) {
  start_job(w, [api = w.api, tokens = std::move(tokens)] {
    // One thread sends the logouts one after another, and a failed one does not stop the rest.
    for (const std::string& token : tokens) (void)core::api_logout(api, token);
    return UiJobResult{job_result::LoggedOut{}};
  });
}

void flush_pending_logouts(MainWindow& w) {
  if (!w.sessions.empty() || w.logout_queue.empty()) return;
  // The exchange leaves the queue empty, so a second flush does not send the same tokens again.
  logout_job(w, std::exchange(w.logout_queue, {}));
}

void save_technician_session(MainWindow& w, std::string token, core::User user) {
  // A token that cannot be written to disk is only logged: the technician stays signed in in this
  // window.
  if (auto saved = core::save_session_token(w.options.data_folder, token); !saved)
    core::log_line(fmt::format("la sesión del técnico no se ha podido guardar: {}", saved.error()));
  w.store.settings.email = user.email;
  (void)save_settings(w.store);
  // A session that reconnects does so with the new token.
  for (const SessionHandle& s : w.sessions) {
    std::lock_guard lock(s->mutex);
    s->window.config.token = token;
  }
  // Moved only now, because the sessions above have taken their copies of the token.
  w.session_token = std::move(token);
  w.user = std::move(user);
  w.sign_in.reset();
  // The number is taken out before connecting, so one sign-in uses it once.
  if (auto number = std::exchange(w.connect_after_sign_in, std::nullopt))
    connect_to_number(w, *number);
}

void apply_job_result(MainWindow& w, UiJobResult result) {
  TextTable t = w.texts();
  // The visitor handles each alternative in its own branch. A new result type without a branch
  // reaches the static_assert and does not compile.
  std::visit(
      [&](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, job_result::SessionChecked>) {
          if (r.answer) {
            // A session in any state but Full is forgotten, even though the service answered.
            if (r.answer->state == core::SignInState::Full)
              w.user = r.answer->user;
            else
              forget_session(w);
          } else if (r.answer.error().code == "unauthorized") {
            forget_session(w);
          } else {
            // Any other error, such as a failed connection, says nothing about the token: it is
            // kept, and a new check falls due in 15 seconds.
            w.session_recheck_at = Clock::now() + std::chrono::seconds(15);
          }
        } else if constexpr (std::is_same_v<R, job_result::SignedIn>) {
          // A sign-in window closed in the meantime takes no answer, and starts no set-up.
          if (w.sign_in) after_sign_in_answer(w, apply_sign_in_answer(*w.sign_in, r.answer, t));
        } else if constexpr (std::is_same_v<R, job_result::TotpSetupReady>) {
          if (w.sign_in) apply_setup_answer(*w.sign_in, r.answer, t);
        } else if constexpr (std::is_same_v<R, job_result::TotpChecked>) {
          if (w.sign_in) after_sign_in_answer(w, apply_code_answer(*w.sign_in, r.answer, t));
        } else if constexpr (std::is_same_v<R, job_result::DevicesFetched>) {
          // A list fetched for a token that is no longer the session's is dropped.
          if (!w.session_token || *w.session_token != r.token) return;
          // The token was compared just above, so this refusal concerns the current session and
          // not an earlier one.
          if (!r.answer && r.answer.error().code == "unauthorized")
            forget_session(w);
          else
            apply_device_list_result(w.device_list, r.answer, unix_now_secs());
        } else if constexpr (std::is_same_v<R, job_result::InstallDone>) {
          apply_install_done(w, r);
        } else if constexpr (std::is_same_v<R, job_result::EnrolDone>) {
          apply_enrol_done(w.enrol_dialog, r.outcome);
        } else if constexpr (std::is_same_v<R, job_result::UnenrolDone>) {
          apply_unenrol_done(w.unenrol_dialog, r.outcome);
        } else if constexpr (std::is_same_v<R, job_result::PassRedeemed>) {
          // Handed over by move, since apply_pass moves the token and the user out of the answer.
          apply_pass(w, std::move(r.answer));
        } else if constexpr (std::is_same_v<R, job_result::LoggedOut>) {
          // Logouts are sent and forgotten: their answers change nothing here.
        } else {
          static_assert(proto::always_false<R>);
        }
      },
      result);
}

}  // namespace tarvix::desktop::ui
