// Background jobs of the window: each runs on its own thread, sends one UiJobResult on the
// window's job channel, asks for a repaint and ends. The window applies the results in arrival
// order at its next frame.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/net/api.hpp"
#include "core/channel.hpp"
#include "desktop/installed_commands.hpp"

namespace tarvix::desktop::ui {

class MainWindow;

namespace job_result {
struct SessionChecked {
  core::ApiResult<core::Session> answer;
};
struct SignedIn {
  core::ApiResult<core::Login> answer;
};
struct TotpSetupReady {
  core::ApiResult<core::TotpSetup> answer;
};
struct TotpChecked {
  core::ApiResult<core::Session> answer;
};
struct InstallDone {
  InstallOutcome done;
};
struct DevicesFetched {
  std::string token;
  core::ApiResult<core::Devices> answer;
};
struct EnrolDone {
  std::expected<void, std::string> outcome;
};
struct UnenrolDone {
  std::expected<void, std::string> outcome;
};
struct PassRedeemed {
  core::ApiResult<core::PassLogin> answer;
};
struct LoggedOut {};
}  // namespace job_result

using UiJobResult =
    std::variant<job_result::SessionChecked, job_result::SignedIn, job_result::TotpSetupReady,
                 job_result::TotpChecked, job_result::InstallDone, job_result::DevicesFetched,
                 job_result::EnrolDone, job_result::UnenrolDone, job_result::PassRedeemed,
                 job_result::LoggedOut>;

using JobSender = core::Sender<UiJobResult>;
using JobReceiver = core::Receiver<UiJobResult>;

// Runs `work` on a new thread; its result goes on the window's channel, then a repaint.
// Nothing starts in a mock-up.
void start_job(MainWindow& w, std::function<UiJobResult()> work);

void check_session_job(MainWindow& w);
void link_pass_job(MainWindow& w, std::string pass);
void logout_job(MainWindow& w, std::vector<std::string> tokens);
void flush_pending_logouts(MainWindow& w);
void save_technician_session(MainWindow& w, std::string token, core::User user);
// Applies one result (the window's frame calls it for each in arrival order).
void apply_job_result(MainWindow& w, UiJobResult result);

}  // namespace tarvix::desktop::ui
